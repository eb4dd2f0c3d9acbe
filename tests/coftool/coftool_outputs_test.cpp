// No coftool command replaces one of its inputs or writes two outputs to one
// file: the same file by name, through a symbolic link or a hard link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "testsupport.h"

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

// Maps are written with the shape {kHeight, kWidth}, rows first, while MakeExactTable takes the
// width first. The table and both maps must share this one size to belong together.
constexpr int kWidth = 4, kHeight = 3;

class CoftoolOutputs : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running, so no case starts on a half-made
    // folder. All the links are made before any command runs.
    void SetUp() override {
        coftest::WriteExactCof(dir.File("t.cof"), coftest::MakeExactTable(2, kWidth, kHeight));
        const std::vector<double> phases = coftest::ExactPhases(kWidth, kHeight);
        coftest::WriteNpy(dir.File("phase.npy"), {kHeight, kWidth}, phases);
        // The truth map holds the same values as the phase map but is a file of its own, so a
        // refusal that names the right input must rest on which file it is, not on its content.
        coftest::WriteNpy(dir.File("truth.npy"), {kHeight, kWidth}, phases);
        ASSERT_EQ(mkdir(dir.File("planes").c_str(), 0700), 0);
        ProcessResult r = testsupport::Run({testsupport::BinDir() + "/planegen", "--size", "32x24",
                                            "--planes", "4", "--spacing", "8", "--out",
                                            dir.File("planes")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The target of a symbolic link is resolved from the link's own folder, so the bare name
        // is enough here, whereas link() below needs the full path of both names.
        ASSERT_EQ(symlink("phase.npy", dir.File("phase-link.npy").c_str()), 0);
        // A hard link is a second name of the same file and has no target to follow. Comparing
        // resolved paths would not show that the two names are one file.
        ASSERT_EQ(link(dir.File("truth.npy").c_str(), dir.File("truth-hard.npy").c_str()), 0);
        ASSERT_EQ(symlink("t.cof", dir.File("table-link.npy").c_str()), 0);
        // The name ends in .png because render turns down other names with exit code 2, as the
        // next test shows, and this case is to reach the refusal with exit code 1.
        ASSERT_EQ(symlink("t.cof", dir.File("table-link.png").c_str()), 0);
        ASSERT_EQ(symlink("plane1.txt", dir.File("planes/plane1-link.png").c_str()), 0);
        ASSERT_EQ(link(dir.File("planes/plane3.txt").c_str(), dir.File("plane3-hard.json").c_str()),
                  0);
    }

    TempDir dir;
};

// The cases cover the same name, symbolic links, hard links and a path with "/./" in it. In the
// case of two outputs that are one file, h.npy does not exist yet, so the match cannot come from
// comparing existing files.
TEST_F(CoftoolOutputs, AnOutputThatIsAnInputOrAnotherOutputIsRefusedAndTheInputKept) {
    const std::string cof = dir.File("t.cof"), phase = dir.File("phase.npy");
    const std::string truth = dir.File("truth.npy"), planes = dir.File("planes");
    struct Case {
        std::vector<std::string> args;
        std::string kept;     // the input that must stay as it was
        std::string message;  // the line coftool prints, after "coftool COMMAND: "
    } cases[] = {
        {{"apply", cof, phase, phase}, phase,
         "the output " + phase + " is the input " + phase + ": not replaced"},
        {{"apply", cof, phase, dir.File("h.npy"), "--truth", truth, "--errors", truth}, truth,
         "the output " + truth + " is the input " + truth + ": not replaced"},
        {{"apply", cof, phase, dir.File("phase-link.npy")}, phase,
         "the output " + dir.File("phase-link.npy") + " is the input " + phase + ": not replaced"},
        {{"apply", cof, phase, dir.File("h.npy"), "--truth", truth, "--errors",
          dir.File("truth-hard.npy")},
         truth,
         "the output " + dir.File("truth-hard.npy") + " is the input " + truth + ": not replaced"},
        {{"apply", cof, phase, dir.File("table-link.npy")}, cof,
         "the output " + dir.File("table-link.npy") + " is the input " + cof + ": not replaced"},
        {{"apply", cof, phase, dir.File("h.npy"), "--truth", truth, "--errors",
          dir.Path() + "/./h.npy"},
         truth, "the outputs " + dir.File("h.npy") + " and " + dir.Path() + "/./h.npy are one file"},
        {{"render", cof, "--out", dir.File("table-link.png")}, cof,
         "the output " + dir.File("table-link.png") + " is the input " + cof + ": not replaced"},
        {{"export", cof, dir.File("table-link.npy")}, cof,
         "the output " + dir.File("table-link.npy") + " is the input " + cof + ": not replaced"},
        {{"validate", planes, "--order", "2", "--intp", "3", "--json", planes + "/plane2.txt"},
         planes + "/plane2.txt",
         "the output " + planes + "/plane2.txt is the input " + planes + "/plane2.txt: not replaced"},
        {{"validate", planes, "--order", "2", "--intp", "3", "--plot",
          planes + "/plane1-link.png"},
         planes + "/plane1.txt",
         "the output " + planes + "/plane1-link.png is the input " + planes +
             "/plane1.txt: not replaced"},
        {{"sweep", planes, "--orders", "2", "--intp", "3", "--json", dir.File("plane3-hard.json")},
         planes + "/plane3.txt",
         "the output " + dir.File("plane3-hard.json") + " is the input " + planes +
             "/plane3.txt: not replaced"},
        {{"check", planes, cof, "--json", cof}, cof,
         "the output " + cof + " is the input " + cof + ": not replaced"},
    };
    for (const Case& c : cases) {
        const std::string before = testsupport::ReadFile(c.kept);
        // An empty file would make the comparison after the run worthless, since a command that
        // truncated it would leave it "unchanged".
        ASSERT_FALSE(before.empty()) << c.kept;
        std::vector<std::string> args = c.args;
        // The program goes in front of a copy, so the command is args[1] here but still c.args[0]
        // below.
        args.insert(args.begin(), coftest::Coftool());
        const ProcessResult r = testsupport::Run(args);
        EXPECT_EQ(r.exitCode, 1) << args[1] << " " << args.back();
        // The whole of the error output is compared, so a second line or a usage text would fail
        // the case too.
        EXPECT_EQ(r.err, "coftool " + c.args[0] + ": " + c.message + "\n");
        EXPECT_EQ(testsupport::ReadFile(c.kept), before) << c.kept;
    }
    // Nothing was written where the command was refused.
    EXPECT_FALSE(testsupport::FileExists(dir.File("h.npy")));
}

TEST_F(CoftoolOutputs, RenderWritesOnlyPngPictures) {
    const std::string cof = dir.File("t.cof");
    const std::string before = testsupport::ReadFile(cof);
    // The names cover the table itself, another extension, "png" without a dot, and ".png" with
    // nothing before the extension.
    for (const std::string& out : {cof, dir.File("t.npy"), dir.File("png"), dir.File(".png")}) {
        const ProcessResult r = testsupport::Run({coftest::Coftool(), "render", cof, "--out", out});
        EXPECT_EQ(r.exitCode, 2) << out;
        EXPECT_NE(r.err.find("--out writes a PNG picture: its name must end in .png"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(testsupport::ReadFile(cof), before);
    // The extension is matched without regard to case: T.PNG is accepted.
    const ProcessResult r =
        testsupport::Run({coftest::Coftool(), "render", cof, "--out", dir.File("T.PNG")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // A PNG file starts with the byte 0x89 followed by the letters PNG, hence the three characters
    // from index 1.
    EXPECT_EQ(testsupport::ReadFile(dir.File("T.PNG")).substr(1, 3), "PNG");
}

}  // namespace
