// Loading code only where other users cannot change it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "codelibrary.h"
#include "testsupport.h"

namespace {

using testsupport::TempDir;

// Opens path and calls its function: 42, or -1 with the reason.
int Answer(const std::string& path, std::string* why) {
    void* library = codelibrary::Open(path, why);
    if (library == nullptr)
        return -1;
    auto answer = reinterpret_cast<int (*)()>(codelibrary::Find(library, "codelibrary_test_answer"));
    const int value = answer ? answer() : -2;
    codelibrary::Close(library);
    return value;
}

TEST(CodeLibrary, CodeThatOtherUsersCouldChangeIsNotLoaded) {
    TempDir dir;
    const std::string folder = dir.File("lib");
    const std::string module = folder + "/module.so";
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(CALIB_TEST_MODULE, module);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(chmod(module.c_str(), 0755), 0);
    std::string why;
    EXPECT_EQ(Answer(module, &why), 42) << why;

    struct Case {
        const char* name;
        std::string path, mode;  // what is open to others, and its mode
        mode_t set;
    } cases[] = {
        {"the module", module, "0757", 0757},
        {"its folder", folder, "0777", 0777},
        {"a folder above it", dir.Path(), "0757", 0757},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat before;
        ASSERT_EQ(stat(c.path.c_str(), &before), 0);
        ASSERT_EQ(chmod(c.path.c_str(), c.set), 0);
        EXPECT_EQ(Answer(module, &why), -1);
        EXPECT_EQ(why, std::string(c.path == module ? "the file " : "the folder ") + c.path +
                           " may be written by other users (mode " + c.mode +
                           "): no code is loaded from it");
        ASSERT_EQ(chmod(c.path.c_str(), before.st_mode & 07777), 0);
    }

    // A folder with the sticky bit (as /tmp): others may add files but not
    // replace the module.
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    EXPECT_EQ(Answer(module, &why), 42) << why;
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);

    // A link in a safe folder to the module in an open one, and a link in an
    // open folder to the module in a safe one.
    const std::string open = dir.File("open");
    std::filesystem::create_directory(open);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    std::filesystem::copy_file(module, open + "/module.so");
    ASSERT_EQ(symlink((open + "/module.so").c_str(), (folder + "/to-open.so").c_str()), 0);
    EXPECT_EQ(Answer(folder + "/to-open.so", &why), -1);
    EXPECT_NE(why.find("the folder " + open + " may be written by other users"),
              std::string::npos)
        << why;
    ASSERT_EQ(symlink(module.c_str(), (open + "/to-safe.so").c_str()), 0);
    EXPECT_EQ(Answer(open + "/to-safe.so", &why), -1);
    EXPECT_NE(why.find("the folder " + open + " may be written by other users"),
              std::string::npos)
        << why;
}

}  // namespace
