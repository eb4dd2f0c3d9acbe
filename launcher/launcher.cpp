#include "launcher.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "componentkeys.h"
#include "programfolder.h"
#include "sessionkey.h"

HMCRINSTANCE componentInstance = nullptr;

namespace {

constexpr int kComponentPathSize = 521;

// The session key as read from its file; held only while the instance lives.
SessionKey sessionKey;

void ForgetSessionKey() {
    sessionKey.Forget();
    ComponentRecord.sessionKey = nullptr;
}

// Reads the session key from its file beside the program's real file (never
// from where argv[0] points).  A key file that cannot be used is refused with
// the reason on the error stream.
bool LoadSessionKey() {
    ForgetSessionKey();
    std::string why;
    const std::string folder = programfolder::RealProgramFolder(&why);
    if (folder.empty()) {
        ErrorHandler(("Torvane: cannot find the session key: the folder of the running program "
                      "cannot be found (" +
                      why + ")")
                         .c_str());
        return false;
    }
    const std::string path = programfolder::Join(folder, TORVANE_SESSION_KEY_FILE);
    if (!sessionKey.Load(path, &why)) {
        ErrorHandler(("Torvane: the session key file " + path + " is refused: " + why).c_str());
        return false;
    }
    ComponentRecord.sessionKey = sessionKey.Text();
    return true;
}

}  // namespace

int RunMain(int argc, const char** argv) {
    char componentPath[kComponentPathSize];
    separatePathName(argc > 0 ? argv[0] : nullptr, componentPath, kComponentPathSize);
    ComponentRecord.componentPath = componentPath;

    if (componentInstance == nullptr) {
        bool created = false;
        if (mclmcrInitialize() && LoadSessionKey()) {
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

// Both handlers flush what they write, so that a write that fails (a full disk,
// a closed pipe) shows in the count they return, and the component can tell.
int PrintHandler(const char* text) {
    if (text == nullptr)
        return 0;
    std::size_t written = std::fwrite(text, 1, std::strlen(text), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        written = 0;
    return static_cast<int>(written);
}

int ErrorHandler(const char* text) {
    if (text == nullptr)
        return 0;
    const std::size_t length = std::strlen(text);
    std::size_t written = std::fwrite(text, 1, length, stderr);
    if (length > 0 && text[length - 1] != '\n') {
        written += std::fwrite("\n", 1, 1, stderr);
    }
    if (std::fflush(stderr) != 0 || std::ferror(stderr))
        written = 0;
    return static_cast<int>(written);
}
