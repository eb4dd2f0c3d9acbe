// The plug-in's thread setting: whole numbers of at least 1 are used (up to
// the pixel loop's limit), anything else gives every core and is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "pixelloop.h"
#include "threadsetting.h"

using namespace tablebuilder;

namespace {

int Cores() {
    const unsigned int hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<int>(std::min(hardware, 256u));
}

TEST(ThreadSetting, WholeNumbersAreUsedAndAnythingElseGivesEveryCore) {
    const int cores = Cores();
    const struct {
        const char* value;  // null: unset
        int threads;
        bool invalid;
    } cases[] = {
        {nullptr, cores, false}, {"", cores, false},     {"1", 1, false},
        {"3", 3, false},         {"100000", 256, false}, {"0", cores, true},
        {"-2", cores, true},     {"4x", cores, true},    {"many", cores, true},
    };
    for (const auto& c : cases) {
        bool invalid = !c.invalid;
        EXPECT_EQ(threadsetting::Parse(c.value, &invalid), c.threads)
            << (c.value ? c.value : "unset");
        EXPECT_EQ(invalid, c.invalid) << (c.value ? c.value : "unset");
    }
}

TEST(ThreadSetting, ReadsTheEnvironment) {
    // Sets the variable, or removes it for null.  (Windows removes a variable
    // set to the empty text, which reads the same as unset here.)
    const auto set = [](const char* value) {
#if defined(_WIN32)
        _putenv_s(threadsetting::kName, value != nullptr ? value : "");
#else
        if (value == nullptr) {
            unsetenv(threadsetting::kName);
        } else {
            setenv(threadsetting::kName, value, 1);
        }
#endif
    };
    bool invalid = true;
    set("5");
    EXPECT_EQ(threadsetting::Read(&invalid), 5);
    EXPECT_FALSE(invalid);
    set("lots");
    EXPECT_EQ(threadsetting::Read(&invalid), Cores());
    EXPECT_TRUE(invalid);
    set(nullptr);
    EXPECT_EQ(threadsetting::Read(&invalid), Cores());
    EXPECT_FALSE(invalid);
}

}  // namespace
