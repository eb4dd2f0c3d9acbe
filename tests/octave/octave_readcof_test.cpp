// The Octave reader of the coefficient file (tools/octave/readcof.m), on files
// that the C++ writer made, and on the same hostile files that coftool refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "testsupport.h"

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

// Tests readcof by running GNU Octave as a child process and reading what its script prints. Each
// test writes files into a temporary folder, puts their paths into a one-line script and matches
// the printed lines, in order, with the data or messages it expects. A test needs octave-cli on
// the PATH and asks for it before doing anything else.
bool HaveOctave() {
    return testsupport::HaveProgram("octave-cli");
}

ProcessResult Octave(const std::string& script) {
    return testsupport::Run(
        {"octave-cli", "--no-gui", "--no-window-system", "--norc", "--quiet", "--eval",
         "addpath('" + testsupport::SourceDir() + "/tools/octave'); " + script});
}

TEST(OctaveReader, ReadsWhatTheWriterWroteAsRowsByColumnsByOrder) {
    REQUIRE_TOOL(HaveOctave(), "octave-cli");
    TempDir dir;
    const int order = 3, w = 5, h = 4;
    coftest::ExactTable t = coftest::MakeExactTable(order, w, h);
    coftest::WriteExactCof(dir.File("t.cof"), t);
    // Header bytes with no data after them: the script's last line expects readcof to give an
    // array of no elements, not an error.
    testsupport::WriteFile(dir.File("e.cof"), coftest::HeaderBytes(1, 0, 0, 0, 4));
    ProcessResult r = Octave(
        "[M, hdr] = readcof('" + dir.File("t.cof") +
        "');"
        "printf('%s %d %d %d | %d %d %d %d\\n', class(M), size(M, 1), size(M, 2), size(M, 3),"
        "       hdr.version, hdr.matrixCount, hdr.width, hdr.height);"
        "for k = 1:size(M, 3), for r = 1:size(M, 1), printf('%.9g ', M(r, :, k)); end, end;"
        "printf('\\n');"
        "E = readcof('" +
        dir.File("e.cof") + "'); printf('%d\\n', numel(E));");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines = coftest::Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // The array's size is height first (4 5 3), while the header fields print width first (5 4),
    // so swapped dimensions show up here.
    EXPECT_EQ(lines[0], "single 4 5 3 | 1 3 5 4");
    std::vector<double> values = coftest::Numbers(lines[1]);
    // Checked before the loop, which uses one index for both arrays.
    ASSERT_EQ(values.size(), t.values.size());
    // Printed row by row of each matrix: the file's own order.
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(values[i], t.values[i]) << i;
    EXPECT_EQ(lines[2], "0");
}

TEST(OctaveReader, RefusesTheHostileFiles) {
    REQUIRE_TOOL(HaveOctave(), "octave-cli");
    TempDir dir;
    std::vector<coftest::HostileCase> cases = coftest::HostileFiles();
    std::string names;
    // One Octave process reads all the files, so output line i has to belong to case i.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string path = dir.File("bad" + std::to_string(i) + ".cof");
        testsupport::WriteFile(path, cases[i].bytes);
        names += (i ? ", '" : "'") + path + "'";
    }
    ProcessResult r = Octave("names = {" + names +
                             "};"
                             "for i = 1:numel(names),"
                             "  try, readcof(names{i}); printf('accepted\\n');"
                             "  catch err, printf('%s\\n', err.message); end,"
                             "end");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines = coftest::Lines(r.out);
    // An accepted file also prints a line, which keeps the lines in step with the cases.
    ASSERT_EQ(lines.size(), cases.size()) << r.out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_NE(lines[i].find(cases[i].message), std::string::npos)
            << cases[i].name << ": " << lines[i];
    }
}

}  // namespace
