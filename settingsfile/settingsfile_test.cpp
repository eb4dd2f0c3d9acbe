/*
 * Tests the settings files from three sides: text that is parsed, formatted and parsed again,
 * texts that must be refused with an exact line and reason, and real files on disk. The first two
 * work on strings alone; the last creates its files in a temporary folder and goes through Read.
 */
#include "settingsfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "testsupport.h"

namespace {

using settingsfile::Settings;

TEST(SettingsFile, ReadsEveryKeyAndGivesBackWhatItFormats) {
    Settings s;
    std::string error;
    // The text mixes what Parse tolerates: a CRLF ending, a comment, an empty line, an indented
    // key, a tab as separator and values with spaces inside.
    ASSERT_TRUE(settingsfile::Parse("fringecal-settings 1\r\n# a note\n\n  width 2448\n"
                                    "height\t2048\norder 10\nintp_order 36\n"
                                    "table my table.cof\nfolder /data/planes day 1\n",
                                    "s", &s, &error))
        << error;
    EXPECT_EQ(s.width, 2448);
    EXPECT_EQ(s.height, 2048);
    EXPECT_EQ(s.order, 10);
    EXPECT_EQ(s.intpOrder, 36);
    EXPECT_EQ(s.table, "my table.cof");
    EXPECT_EQ(s.folder, "/data/planes day 1");
    Settings back;
    ASSERT_TRUE(settingsfile::Parse(settingsfile::Format(s), "f", &back, &error)) << error;
    // Settings has no comparison operator, so the two are compared by their formatted text.
    EXPECT_EQ(settingsfile::Format(back), settingsfile::Format(s));
    EXPECT_EQ(settingsfile::Format(s),
              "fringecal-settings 1\nfolder /data/planes day 1\nwidth 2448\nheight 2048\n"
              "order 10\nintp_order 36\ntable my table.cof\n");
    // Keys left out stay unset.
    ASSERT_TRUE(settingsfile::Parse("fringecal-settings 1\norder 3\n", "s", &s, &error));
    EXPECT_EQ(s.order, 3);
    // s still held 2448 from the first parse; the 0 shows that a successful Parse replaces the
    // whole struct instead of merging into it.
    EXPECT_EQ(s.width, 0);
    EXPECT_TRUE(s.table.empty());
}

TEST(SettingsFile, RefusesWithTheLineAndTheReason) {
    // Each error is only the beginning of the expected message, so long reasons may be cut short
    // here.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "s, line 1: not a settings file"},
        {"width 3\n", "s, line 1: not a settings file"},
        {"fringecal-settings 2\n", "s, line 1: settings version 2; version 1 is read"},
        {"fringecal-plan 1\n", "s, line 1: a fringecal-plan file, not settings"},
        {"fringecal-settings 1\nsystem rm -rf /\n", "s, line 2: unknown setting \"system\""},
        {"fringecal-settings 1\norder 3\norder 4\n", "s, line 3: order is given twice"},
        {"fringecal-settings 1\norder 0\n", "s, line 2: order must be a whole number from 1 to 1000"},
        {"fringecal-settings 1\norder 1001\n", "s, line 2: order must be"},
        {"fringecal-settings 1\norder 2147483648\n", "s, line 2: order must be"},
        {"fringecal-settings 1\norder -3\n", "s, line 2: order must be"},
        {"fringecal-settings 1\norder 3.5\n", "s, line 2: order must be"},
        {"fringecal-settings 1\nwidth 1048577\n", "s, line 2: width must be a whole number from 1 to 1048576"},
        {"fringecal-settings 1\nwidth\n", "s, line 2: expected \"KEY VALUE\""},
        {"fringecal-settings 1\ntable   \n", "s, line 2: expected \"KEY VALUE\""},
        {"fringecal-settings 1\ntable a\x1b[2Jb\n", "s, line 2: a control character"},
        {"fringecal-settings 1\ntable a\0b\n", "s, line 2: a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Settings s;
        // A value that none of the texts gives, so that any change to s would show.
        s.order = 7;
        std::string error;
        // A C string ends at its first NUL, so the case with one inside has to be rebuilt with an
        // explicit length. The 29 characters are 21 for the header line, 7 for "table a" and the
        // NUL itself.
        const std::string text = c.text == std::string("fringecal-settings 1\ntable a\0b\n")
                                     ? std::string("fringecal-settings 1\ntable a\0b\n", 29)
                                     : std::string(c.text);
        EXPECT_FALSE(settingsfile::Parse(text, "s", &s, &error));
        // rfind with position 0 tries only the start of the string, which makes this a prefix
        // test.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(s.order, 7);  // nothing of a refused file is taken
    }
}

TEST(SettingsFile, ReadsOnlyRegularFilesOfBoundedSize) {
    testsupport::TempDir dir;
    Settings s;
    std::string error;
    testsupport::WriteFile(dir.File("good"), "fringecal-settings 1\nintp_order 15\n");
    ASSERT_TRUE(settingsfile::Read(dir.File("good"), &s, &error)) << error;
    EXPECT_EQ(s.intpOrder, 15);
    // 21 + 70000 = 70021 bytes, above the limit of 65536. The second line is a valid comment, so
    // only the size can be the reason for refusing the file.
    testsupport::WriteFile(dir.File("long"), "fringecal-settings 1\n" + std::string(70000, '#'));
    struct Case {
        const char* name;
        const char* error;
    };
    std::vector<Case> cases = {{"missing", "cannot read "},
                               {"long", ", line 1: longer than a settings file can be"}};
#ifndef _WIN32
    // Pipes, devices and folders are POSIX's to make here.
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.File("zero").c_str()), 0);
    // Nothing ever opens the pipe for writing, so an open that blocks would hang the test here
    // instead of failing it.
    cases.push_back({"fifo", " is not a regular file"});
    cases.push_back({"zero", " is not a regular file"});
    // POSIX lets a folder be opened for reading, so this refusal has to come from the check of the
    // file type and not from open.
    cases.push_back({".", " is not a regular file"});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(settingsfile::Read(dir.File(c.name), &s, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Whatever the reason, the message must name the file by the path that was given to Read.
        EXPECT_NE(error.find(dir.File(c.name)), std::string::npos) << error;
    }
}

}  // namespace
