#include "launcher.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "componentkeys.h"

HMCRINSTANCE componentInstance = nullptr;

namespace {

constexpr int kComponentPathSize = 521;

// The session key as read from its file; it lives only while the instance does.
char sessionKey[512];

void ForgetSessionKey() {
    volatile char* p = sessionKey;
    for (std::size_t k = 0; k < sizeof sessionKey; ++k)
        p[k] = 0;
    ComponentRecord.sessionKey = nullptr;
}

// Reads the session key from its file beside the program.  A missing or
// unreadable file leaves the key unset, and the runtime refuses the record.
void LoadSessionKey(const char* programDirectory) {
    ForgetSessionKey();
    if (programDirectory[0] == '\0')
        return;
    const std::string path = std::string(programDirectory) + "/" + TORVANE_SESSION_KEY_FILE;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return;
    std::size_t length = std::fread(sessionKey, 1, sizeof sessionKey - 1, file);
    std::fclose(file);
    while (length > 0 && (sessionKey[length - 1] == '\n' || sessionKey[length - 1] == '\r' ||
                          sessionKey[length - 1] == ' ')) {
        --length;
    }
    sessionKey[length] = '\0';
    if (length > 0)
        ComponentRecord.sessionKey = sessionKey;
}

}  // namespace

int RunMain(int argc, const char** argv) {
    char componentPath[kComponentPathSize];
    separatePathName(argc > 0 ? argv[0] : nullptr, componentPath, kComponentPathSize);
    ComponentRecord.componentPath = componentPath;

    if (componentInstance == nullptr) {
        bool created = false;
        if (mclmcrInitialize()) {
            LoadSessionKey(componentPath);
            created = mclInitializeComponentInstance(&componentInstance, &ComponentRecord,
                                                     MCL_STANDALONE_INSTANCE, 0, 0, ErrorHandler,
                                                     PrintHandler);
        }
        if (!created) {
            ForgetSessionKey();
            ComponentRecord.componentPath = nullptr;  // the buffer ends with this call
            return -1;
        }
    }

    const int result = mclMain(componentInstance, argc, argv, "Torvane", 0);
    if (result == 0) {
        mclWaitForFiguresToDie(nullptr);
    }
    if (componentInstance != nullptr) {
        mclTerminateInstance(&componentInstance);
    }
    ForgetSessionKey();
    mclTerminateApplication();
    ComponentRecord.componentPath = nullptr;
    return result;
}

int PrintHandler(const char* text) {
    if (text == nullptr)
        return 0;
    return static_cast<int>(std::fwrite(text, 1, std::strlen(text), stdout));
}

int ErrorHandler(const char* text) {
    if (text == nullptr)
        return 0;
    const std::size_t length = std::strlen(text);
    std::size_t written = std::fwrite(text, 1, length, stderr);
    if (length > 0 && text[length - 1] != '\n') {
        written += std::fwrite("\n", 1, 1, stderr);
    }
    return static_cast<int>(written);
}
