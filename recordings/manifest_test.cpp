// The manifest grammar, the recordings manifest's rules, and the files a
// manifest may name.
#include "manifest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "recordingset.h"
#include "testsupport.h"

namespace {

using recordings::Manifest;

const char kHeader[] = "fringecal-recordings 1\n";

TEST(Manifest, ReadsEntriesCommentsBlankLinesAndPathsWithSpaces) {
    // By line: 1 header, 2 comment, 3 empty, 4 an entry ending in CR LF, 5 only blanks, 6 an entry
    // with a tab and a space inside its path, 7 an absolute path.
    const std::string text = std::string(kHeader) +
                             "# heights in mm\n"
                             "\n"
                             "0 1 p0/f1.hxf\r\n"
                             "  \t\n"
                             "0\t8  p0/f 8.hxf  \n"
                             "5.5 1 /abs/f1.hxf\n";
    Manifest m;
    std::string error;
    ASSERT_TRUE(recordings::ParseManifest(text, recordings::RecordingsSchema(), "m.txt", "dir", &m, &error))
        << error;
    // The header names no form, so the first form of the schema applies.
    EXPECT_EQ(m.form, "plain");
    ASSERT_EQ(m.entries.size(), 3u);
    EXPECT_EQ(m.entries[0].line, 4);
    EXPECT_EQ(m.entries[0].numbers, (std::vector<double>{0, 1}));
    // The CR must be gone, or it would end up as the last character of the file name.
    EXPECT_EQ(m.entries[0].resolved, "dir/p0/f1.hxf");
    EXPECT_EQ(m.entries[1].line, 6);
    // The two spaces on either side of the path are dropped, the one inside it stays.
    EXPECT_EQ(m.entries[1].path, "p0/f 8.hxf");
    EXPECT_EQ(m.entries[2].numbers, (std::vector<double>{5.5, 1}));
    // An absolute path ignores the folder "dir".
    EXPECT_EQ(m.entries[2].resolved, "/abs/f1.hxf");
}

// Another kind over the same grammar: its own header and columns.
TEST(Manifest, IsGenericOverItsColumns) {
    // The version stays at its default of 1 and the list of forms stays empty, which is what makes
    // the third header word below an error.
    recordings::ManifestSchema board;
    board.kind = "board";
    board.columns = {{"HEIGHT", recordings::ColumnKind::Number}, {"FILE", recordings::ColumnKind::Path}};
    Manifest m;
    std::string error;
    ASSERT_TRUE(recordings::ParseManifest("fringecal-board 1\n-2.5 b.hxf\n", board, "b.txt", "", &m, &error))
        << error;
    ASSERT_EQ(m.entries.size(), 1u);
    EXPECT_EQ(m.entries[0].numbers, (std::vector<double>{-2.5}));
    // With an empty folder the name is left as written, without a slash in front.
    EXPECT_EQ(m.entries[0].resolved, "b.hxf");
    EXPECT_FALSE(recordings::ParseManifest("fringecal-board 1 plain\n0 b.hxf\n", board, "b.txt", "", &m, &error));
    EXPECT_FALSE(recordings::ParseManifest(std::string(kHeader) + "0 b.hxf\n", board, "b.txt", "", &m, &error));
    // The first word already differs, so the header is refused before the entry is looked at.
    EXPECT_EQ(error, "b.txt:1: the first line must be 'fringecal-board 1', not 'fringecal-recordings 1'");
}

// Each case pairs a text with its exact message, so a change of wording in the parser or in the
// recordings rules has to be made here as well.
TEST(Manifest, ProblemsNameTheLineAndTheReason) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string h = kHeader;
    // The limits are tried just outside: 0 and 1000001 for a count, 1e999 for a number. The
    // heterodyne counts 50, 56, 64 have the beats 6 and 8, which beat to 2 instead of 1. The text
    // with a NUL byte is given its length, 11, because a string made from the bare literal would
    // end at the NUL.
    const std::vector<Case> cases = {
        {"", "m.txt:1: the first line must be 'fringecal-recordings 1', not empty"},
        {"0 1 a.hxf\n", "m.txt:1: the first line must be 'fringecal-recordings 1', not '0 1 a.hxf'"},
        {"fringecal-recordings\n0 1 a.hxf\n", "m.txt:1: the first line must be 'fringecal-recordings 1': the version is missing"},
        {"fringecal-recordings 2\n0 1 a.hxf\n",
         "m.txt:1: version '2' of fringecal-recordings is not known (this program reads version 1)"},
        {"fringecal-recordings 1 spiral\n0 1 a.hxf\n",
         "m.txt:1: form 'spiral' is not known (known forms: plain, heterodyne)"},
        {"fringecal-recordings 1 heterodyne\n0 50 a.hxf\n0 56 b.hxf\n0 64 c.hxf\n",
         "m.txt:2: height 0: the beats of the fringe counts end in 2 fringes, but a heterodyne set's must end in a "
         "single fringe"},
        {h, "m.txt: the manifest names no file"},
        {h + "# only a comment\n", "m.txt: the manifest names no file"},
        {h + "0 1\n", "m.txt:2: FILE is missing (a line is 'HEIGHT FRINGES FILE')"},
        {h + "\n0\n", "m.txt:3: FRINGES is missing (a line is 'HEIGHT FRINGES FILE')"},
        {h + "zero 1 a.hxf\n", "m.txt:2: HEIGHT must be a finite number, not 'zero'"},
        {h + "nan 1 a.hxf\n", "m.txt:2: HEIGHT must be a finite number, not 'nan'"},
        {h + "1e999 1 a.hxf\n", "m.txt:2: HEIGHT must be a finite number, not '1e999'"},
        {h + "0 8.5 a.hxf\n", "m.txt:2: FRINGES must be a whole number from 1 to 1000000, not '8.5'"},
        {h + "0 0 a.hxf\n", "m.txt:2: FRINGES must be a whole number from 1 to 1000000, not '0'"},
        {h + "0 -1 a.hxf\n", "m.txt:2: FRINGES must be a whole number from 1 to 1000000, not '-1'"},
        {h + "0 1000001 a.hxf\n", "m.txt:2: FRINGES must be a whole number from 1 to 1000000, not '1000001'"},
        {h + "0 1 a.hxf\n" + std::string("0 1 b\0.hxf\n", 11), "m.txt:3: the line holds a NUL byte"},
        // The recordings manifest's own rules.
        {h + "0 1 a.hxf\n0 8 b.hxf\n0 1 c.hxf\n", "m.txt:4: height 0 has fringe count 1 already on line 2"},
        {h + "0 8 a.hxf\n0 64 b.hxf\n",
         "m.txt:2: height 0: the coarsest fringe count is 8, but it must be 1 (a single fringe across the "
         "projector), whose phase needs no unwrapping"},
        {h + "0 1 a.hxf\n0 8 b.hxf\n5 1 c.hxf\n",
         "m.txt:4: height 5 has the fringe counts 1, but height 0 (line 2) has 1,8: every position needs the "
         "same counts"},
        {h + "0 1 a.hxf\n0 8 b.hxf\n5 8 c.hxf\n5 16 d.hxf\n",
         "m.txt:4: height 5 has the fringe counts 8,16, but height 0 (line 2) has 1,8: every position needs "
         "the same counts"},
    };
    for (const Case& c : cases) {
        Manifest m;
        std::string error;
        bool ok = recordings::ParseManifest(c.text, recordings::RecordingsSchema(), "m.txt", "", &m, &error);
        // The table covers two steps. Faults of the grammar stop in ParseManifest; the texts that
        // pass it must fail in RecordingSetFromManifest, which checks heights and fringe counts.
        if (ok) {
            // ParseManifest leaves the path empty and ReadManifest is not used here, so the name
            // that the second step's messages start with is set by hand.
            m.path = "m.txt";
            recordings::RecordingSet set;
            ok = recordings::RecordingSetFromManifest(m, &set, &error);
        }
        EXPECT_FALSE(ok) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(RecordingSet, NamesItsForm) {
    Manifest m;
    std::string error;
    // The lines give the counts as 49, 64, 56, and the position must hold them rising. This set is
    // accepted because its beats 7 and 8 beat to 1.
    ASSERT_TRUE(recordings::ParseManifest("fringecal-recordings 1 heterodyne\n0 49 a\n0 64 c\n0 56 b\n",
                                          recordings::RecordingsSchema(), "m.txt", "", &m, &error));
    recordings::RecordingSet set;
    ASSERT_TRUE(recordings::RecordingSetFromManifest(m, &set, &error)) << error;
    EXPECT_EQ(set.form, "heterodyne");
    EXPECT_EQ(set.positions[0].fringes, (std::vector<int>{49, 56, 64}));
    ASSERT_TRUE(recordings::ParseManifest("fringecal-recordings 1 plain\n0 1 a\n", recordings::RecordingsSchema(),
                                          "m.txt", "", &m, &error));
    // Naming the default form outright gives the same result as leaving it out. The successful
    // parse has replaced the heterodyne manifest that m held before.
    EXPECT_EQ(m.form, "plain");
}

TEST(RecordingSet, GroupsLinesOfEqualHeightInTheOrderOfTheirFirstLine) {
    // The two heights alternate and their counts are out of order. Height 5 is also written as
    // 5.0, which must join the same group, since heights are compared as numbers and not as text.
    const std::string text = std::string(kHeader) +
                             "5 8 b8.hxf\n"
                             "0 1 a1.hxf\n"
                             "5 1 b1.hxf\n"
                             "0 8 a8.hxf\n"
                             "5.0 64 b64.hxf\n"
                             "0 64 a64.hxf\n";
    Manifest m;
    std::string error;
    ASSERT_TRUE(recordings::ParseManifest(text, recordings::RecordingsSchema(), "m.txt", "d", &m, &error));
    recordings::RecordingSet set;
    ASSERT_TRUE(recordings::RecordingSetFromManifest(m, &set, &error)) << error;
    ASSERT_EQ(set.positions.size(), 2u);
    EXPECT_EQ(set.positions[0].height, 5.0);
    EXPECT_EQ(set.positions[0].fringes, (std::vector<int>{1, 8, 64}));
    EXPECT_EQ(set.positions[0].files, (std::vector<std::string>{"d/b1.hxf", "d/b8.hxf", "d/b64.hxf"}));
    EXPECT_EQ(set.positions[0].lines, (std::vector<int>{4, 2, 6}));
    EXPECT_EQ(set.positions[1].height, 0.0);
    EXPECT_EQ(set.positions[1].files, (std::vector<std::string>{"d/a1.hxf", "d/a8.hxf", "d/a64.hxf"}));
}

// Every named file is opened without blocking and must be a regular file;
// relative names are taken from the manifest's folder, not the current one.
TEST(Manifest, NamedFilesMustBeRegularFilesInTheManifestsFolder) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.File("f1.hxf"), "x");
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    // The link is judged by its target: the expected reason speaks of a device, not of a link.
    ASSERT_EQ(symlink("/dev/zero", dir.File("zero").c_str()), 0);
    ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
    struct Case {
        std::string name;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"fifo", "is a FIFO, not a regular file"},
        {"zero", "is a device, not a regular file"},
        {"folder", "is a folder, not a file"},
        {"missing", "no such file"},
    };
    const std::string manifest = dir.File("m.txt");
    for (const Case& c : cases) {
        testsupport::WriteFile(manifest, std::string(kHeader) + "0 1 " + c.name + "\n0 8 f1.hxf\n");
        Manifest m;
        std::string error;
        // The check of the files has to be on: the same text parses without error, as
        // ParseManifest does not touch the disk.
        EXPECT_FALSE(recordings::ReadManifest(manifest, recordings::RecordingsSchema(), true, &m, &error));
        EXPECT_EQ(error, manifest + ":2: " + dir.File(c.name) + ": " + c.reason);
    }
    testsupport::WriteFile(manifest, std::string(kHeader) + "0 1 f1.hxf\n");
    Manifest m;
    std::string error;
    ASSERT_TRUE(recordings::ReadManifest(manifest, recordings::RecordingsSchema(), true, &m, &error)) << error;
    // The name in the manifest is bare, so this path can only come from the folder part of the
    // manifest's own path.
    EXPECT_EQ(m.entries[0].resolved, dir.File("f1.hxf"));
    // The manifest itself follows the same rule.
    EXPECT_FALSE(recordings::ReadManifest(dir.File("fifo"), recordings::RecordingsSchema(), true, &m, &error));
    // The manifest could not be read at all, so the message has its path but no line number.
    EXPECT_EQ(error, dir.File("fifo") + ": is a FIFO, not a regular file");
    // A read of /dev/zero has no end, so the manifest must be refused by its type and not by
    // reading up to the size limit.
    EXPECT_FALSE(recordings::ReadManifest(dir.File("zero"), recordings::RecordingsSchema(), true, &m, &error));
}

TEST(Manifest, PathsResolveAgainstTheFolder) {
    EXPECT_EQ(recordings::FolderOf("a/b/m.txt"), "a/b");
    EXPECT_EQ(recordings::FolderOf("m.txt"), "");
    // The root keeps its slash; an empty result would mean the current folder.
    EXPECT_EQ(recordings::FolderOf("/m.txt"), "/");
    EXPECT_EQ(recordings::ResolvePath("/", "x.hxf"), "/x.hxf");
    EXPECT_EQ(recordings::ResolvePath("", "x.hxf"), "x.hxf");
    // The parts are only joined: ".." stays in the path and is left to the file system.
    EXPECT_EQ(recordings::ResolvePath("a", "../x.hxf"), "a/../x.hxf");
}

}  // namespace
