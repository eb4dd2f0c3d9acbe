/*
 * Tests the opening and reading of regular files against real files in a temporary folder. One
 * test runs a table of paths that must be refused through ReadWhole, Open and Refused in turn; the
 * other reads acceptable files whole, then inspects an open descriptor and reads from it.
 */
#include "regularinput.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport.h"

namespace {

using regularinput::Refusal;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(RegularInput, RefusesWhatIsNotARegularFileOfTheBound) {
    TempDir dir;
    WriteFile(dir.File("good"), "0123456789");
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);  // no writer: an open would block
    // The open follows the link, so the type seen is the character device's and not the link's.
    ASSERT_EQ(symlink("/dev/zero", dir.File("zero").c_str()), 0);
    struct Case {
        std::string path;
        std::uint64_t most;
        Refusal refusal;
        unsigned type;  // S_IFMT of a file that is not regular
    };
    // The last row sets a 10-byte file against a bound of 9, one byte too long; the other rows
    // have a bound of 100, so their refusals do not come from the length.
    const Case cases[] = {
        {dir.File("missing"), 100, Refusal::kCannotOpen, 0},
        {dir.Path(), 100, Refusal::kNotRegular, S_IFDIR},
        {dir.File("fifo"), 100, Refusal::kNotRegular, S_IFIFO},
        {dir.File("zero"), 100, Refusal::kNotRegular, S_IFCHR},
        {dir.File("good"), 9, Refusal::kTooLarge, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A refused ReadWhole must leave the caller's text as it was, so it starts with content
        // that a stray assign would destroy.
        std::string text = "untouched";
        const regularinput::Status read = regularinput::ReadWhole(c.path, c.most, &text);
        EXPECT_EQ(read.refusal, c.refusal);
        EXPECT_EQ(text, "untouched");
        regularinput::Status opened;
        EXPECT_EQ(regularinput::Open(c.path, c.most, &opened), -1);
        EXPECT_EQ(opened.refusal, c.refusal);
        if (c.refusal == Refusal::kCannotOpen) {
            EXPECT_EQ(opened.error, ENOENT);
        }
        if (c.refusal == Refusal::kNotRegular) {
            EXPECT_EQ(opened.mode & S_IFMT, c.type);
        }
        if (c.refusal == Refusal::kTooLarge) {
            EXPECT_EQ(opened.size, 10u);
        }
        const std::string words = regularinput::Refused(opened, c.path, "too large");
        EXPECT_EQ(words, c.refusal == Refusal::kCannotOpen
                             ? "cannot open " + c.path + ": No such file or directory"
                         : c.refusal == Refusal::kTooLarge ? std::string("too large")
                                                           : c.path + " is not a regular file");
    }
}

TEST(RegularInput, ReadsAGoodFileWholeAndOpensItBlocking) {
    TempDir dir;
    // The length is given because the text holds a NUL: without it the string would end after
    // "ab". The 8 bytes also equal the bound used below, which must be accepted.
    const std::string bytes("ab\0cd\nef", 8);
    WriteFile(dir.File("good"), bytes);
    WriteFile(dir.File("empty"), "");
    std::string text;
    regularinput::Status read = regularinput::ReadWhole(dir.File("good"), 8, &text);
    EXPECT_EQ(read.refusal, Refusal::kNone);
    EXPECT_TRUE(read.complete);
    EXPECT_EQ(read.size, 8u);
    EXPECT_EQ(text, bytes);
    // An empty file passes even a bound of 0, and text still holds the 8 bytes of the read before,
    // so this also shows that old content is cleared.
    read = regularinput::ReadWhole(dir.File("empty"), 0, &text);
    EXPECT_EQ(read.refusal, Refusal::kNone);
    EXPECT_EQ(text, "");

    regularinput::Status opened;
    const int fd = regularinput::Open(dir.File("good"), 8, &opened);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    struct stat info;
    ASSERT_EQ(fstat(fd, &info), 0);
    // The Status must describe the very file behind the descriptor.
    EXPECT_EQ(opened.inode, static_cast<std::uint64_t>(info.st_ino));
    char buffer[9];
    EXPECT_TRUE(regularinput::ReadFully(fd, buffer, 8));
    EXPECT_EQ(std::string(buffer, 8), bytes);
    // Reading goes on from where the 8 bytes above ended, so even one more byte is too many.
    EXPECT_FALSE(regularinput::ReadFully(fd, buffer, 1));  // the file has ended
    close(fd);
}

}  // namespace
