// The component record built into Torvane, and the keys of this build.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "launcher.h"
#include "launchertest.h"
#include "testsupport.h"

namespace {

// Checks the launcher's built-in ComponentRecord field by field against values written out again
// here, so a change to the record has to be made in both places. Lists are compared by count first
// and then by entry. IsUpperHex supports the tests of the preferences directory and both keys. The
// public key is turned into DER and handed to openssl, while the session key is read from its own
// file and then searched for in the built binaries. The tests read the record without changing it
// and need no particular order.
const char* const kMatlabPath[] = {
    "Torvane/",
    "toolbox/compiler/deploy/",
    "winDOWS/system32/",
    "Program Files/camvendor/camera/matlab/camera/",
    "$TOOLBOXMATLABDIR/general/",
    "$TOOLBOXMATLABDIR/ops/",
    "$TOOLBOXMATLABDIR/lang/",
    "$TOOLBOXMATLABDIR/elmat/",
    "$TOOLBOXMATLABDIR/elfun/",
    "$TOOLBOXMATLABDIR/specfun/",
    "$TOOLBOXMATLABDIR/matfun/",
    "$TOOLBOXMATLABDIR/datafun/",
    "$TOOLBOXMATLABDIR/polyfun/",
    "$TOOLBOXMATLABDIR/funfun/",
    "$TOOLBOXMATLABDIR/sparfun/",
    "$TOOLBOXMATLABDIR/scribe/",
    "$TOOLBOXMATLABDIR/graph2d/",
    "$TOOLBOXMATLABDIR/graph3d/",
    "$TOOLBOXMATLABDIR/specgraph/",
    "$TOOLBOXMATLABDIR/graphics/",
    "$TOOLBOXMATLABDIR/uitools/",
    "$TOOLBOXMATLABDIR/strfun/",
    "$TOOLBOXMATLABDIR/imagesci/",
    "$TOOLBOXMATLABDIR/iofun/",
    "$TOOLBOXMATLABDIR/audiovideo/",
    "$TOOLBOXMATLABDIR/timefun/",
    "$TOOLBOXMATLABDIR/datatypes/",
    "$TOOLBOXMATLABDIR/verctrl/",
    "$TOOLBOXMATLABDIR/codetools/",
    "$TOOLBOXMATLABDIR/helptools/",
    "$TOOLBOXMATLABDIR/winfun/",
    "$TOOLBOXMATLABDIR/demos/",
    "$TOOLBOXMATLABDIR/timeseries/",
    "$TOOLBOXMATLABDIR/hds/",
    "toolbox/local/",
    "toolbox/compiler/",
    "toolbox/database/database/",
    "toolbox/images/images/",
    "toolbox/images/imuitools/",
    "toolbox/images/iptutils/",
    "toolbox/shared/imageslib/",
    "toolbox/images/medformats/",
};

// An empty string passes, so the callers check the length as well.
bool IsUpperHex(const std::string& text) {
    for (char c : text) {
        // isdigit is undefined for negative values, which a plain char above 127 can be, hence the
        // cast.
        if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F'))
            return false;
    }
    return true;
}

std::string SessionKeyFile() {
    return testsupport::BinDir() + "/" + launchertest::kSessionKeyFile;
}

TEST(ComponentRecord, NamesTheComponent) {
    EXPECT_STREQ(ComponentRecord.componentName, "Torvane");
    EXPECT_STREQ(ComponentRecord.componentRoot, "");
    EXPECT_EQ(ComponentRecord.componentPath, nullptr);
}

TEST(ComponentRecord, MatlabPathEntryByEntry) {
    ASSERT_EQ(ComponentRecord.matlabPathCount, 42);
    // Both counts are asserted, not just expected, because the loop below indexes both arrays up
    // to 41.
    ASSERT_EQ(sizeof kMatlabPath / sizeof kMatlabPath[0], 42u);
    for (int k = 0; k < 42; ++k) {
        EXPECT_STREQ(ComponentRecord.matlabPath[k], kMatlabPath[k]) << "entry " << k + 1;
    }
}

TEST(ComponentRecord, ClassPathEntryByEntry) {
    ASSERT_EQ(ComponentRecord.classPathCount, 2);
    EXPECT_STREQ(ComponentRecord.classPath[0], "java/jar/toolbox/database.jar");
    EXPECT_STREQ(ComponentRecord.classPath[1], "java/jar/toolbox/images.jar");
}

// An empty list is a real array whose first entry is the empty string; it is not a null pointer.
TEST(ComponentRecord, FourSeparateEmptyListsWithCountZero) {
    const char** lists[] = {ComponentRecord.reservedList1, ComponentRecord.reservedList2,
                            ComponentRecord.applicationOptions, ComponentRecord.reservedList3};
    const int counts[] = {ComponentRecord.reservedCount1, ComponentRecord.reservedCount2,
                          ComponentRecord.applicationOptionCount, ComponentRecord.reservedCount3};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(counts[k], 0);
        // Stops here on null, because the next line reads through the pointer.
        ASSERT_NE(lists[k], nullptr);
        EXPECT_STREQ(lists[k][0], "");
        // Compares each list with the ones before it, which covers all six pairs of the four
        // lists.
        for (int other = 0; other < k; ++other)
            EXPECT_NE(lists[k], lists[other]);
    }
}

TEST(ComponentRecord, PreferencesDirectoryNamesTheBuild) {
    const std::string name = ComponentRecord.preferencesDirectory;
    // Eight characters of "Torvane_" and 32 hex digits; the substr calls below rely on this
    // length.
    ASSERT_EQ(name.size(), 8u + 32u) << name;
    EXPECT_EQ(name.substr(0, 8), "Torvane_");
    EXPECT_TRUE(IsUpperHex(name.substr(8))) << name;
}

TEST(ComponentRecord, PublicKeyIsAnRsa1024SubjectPublicKeyInfo) {
    const std::string hex = ComponentRecord.publicKey;
    // 320 digits are 160 bytes, and the even length lets the loop below take whole pairs.
    ASSERT_EQ(hex.size(), 320u);
    // std::stoi throws on a pair that does not start with a digit, so the test stops here on other
    // characters.
    ASSERT_TRUE(IsUpperHex(hex));
    // The checks above need no external program, so they come first.
    REQUIRE_TOOL(testsupport::HaveProgram("openssl"), "openssl");
    testsupport::TempDir dir;
    std::string der;
    for (std::size_t k = 0; k < hex.size(); k += 2) {
        // Each pair becomes one byte: "30" gives 0x30.
        der += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    }
    testsupport::WriteFile(dir.File("key.der"), der);
    auto result = testsupport::Run({"openssl", "pkey", "-pubin", "-inform", "DER", "-in",
                                    dir.File("key.der"), "-noout", "-text"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("Public-Key: (1024 bit)"), std::string::npos) << result.out;
}

// The session key is not in the program image: the program reads it from a
// private file beside itself.
TEST(ComponentRecord, SessionKeyLivesInAPrivateFileOnly) {
    EXPECT_EQ(ComponentRecord.sessionKey, nullptr);
    std::string key = testsupport::ReadFile(SessionKeyFile());
    // back() and pop_back() below need a non-empty string.
    ASSERT_FALSE(key.empty()) << SessionKeyFile();
    EXPECT_EQ(key.back(), '\n');
    key.pop_back();
    // The file holds 256 digits and one newline, which was removed above.
    ASSERT_EQ(key.size(), 256u);
    EXPECT_TRUE(IsUpperHex(key));
#if !defined(_WIN32)
    struct stat info;
    ASSERT_EQ(stat(SessionKeyFile().c_str(), &info), 0);
    // The mask keeps the permission bits alone; 0600 lets only the owner read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
    for (const std::string& image :
         {testsupport::BinDir() + "/" + launchertest::ProgramFileName(),
          std::string(TORVANE_COMPONENT), std::string(TORVANE_RUNTIME)}) {
        const std::string bytes = testsupport::ReadFile(image);
        // A search in an empty string finds nothing, so an image that yielded no bytes would
        // otherwise pass.
        ASSERT_FALSE(bytes.empty()) << image;
        // The first 32 digits are enough to recognise the key, and the failure message names the
        // image without printing them.
        EXPECT_EQ(bytes.find(key.substr(0, 32)), std::string::npos) << image;
    }
    // CMake stores cache variables there as plain text, so a key handed over as one would show up.
    const std::string cache = testsupport::ReadFile(testsupport::BinDir() + "/../CMakeCache.txt");
    EXPECT_EQ(cache.find(key.substr(0, 32)), std::string::npos);
}

}  // namespace
