// Where Torvane and mexrun load code from: the component, the session key and
// the plug-ins come from beside the program's real file, whatever argv[0], the
// current folder or PATH say.  A decoy tree holds a component, a key file and a
// plug-in that must never be used.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launchertest.h"
#include "mexcall.h"
#include "testsupport.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessOptions;

#if defined(_WIN32)
const char kExe[] = ".exe";
#else
const char kExe[] = "";
#endif

// decoy/bin/Torvane_component/ holds the probe component (which prints DECOY),
// decoy/bin/ a key file, decoy/mex/ a "Pendrake" that is really Mirelund; the
// same component and plug-in lie in the decoy's top folder too.
class Decoy {
  public:
    Decoy() {
        const fs::path root = dir_.Path();
        for (const fs::path& bin : {root / "bin", root}) {
            fs::create_directories(bin / "Torvane_component");
            fs::copy_file(TORVANE_PROBE, bin / "Torvane_component" / launchertest::ComponentFileName());
            fs::copy_file(fs::path(testsupport::BinDir()) / launchertest::kSessionKeyFile,
                          bin / launchertest::kSessionKeyFile);
        }
        for (const fs::path& mex : {root / "mex", root}) {
            fs::create_directories(mex);
            fs::copy_file(fs::path(testsupport::MexDir()) / (std::string("Mirelund") +
                                                             mexcall::PluginExtension()),
                          mex / (std::string("Pendrake") + mexcall::PluginExtension()));
        }
    }
    std::string Root() const { return dir_.Path(); }
    std::string Bin() const { return dir_.File("bin"); }

  private:
    testsupport::TempDir dir_;
};

struct Program {
    const char* name;
    std::vector<std::string> args;  // before the HXF file's name
};

const Program kPrograms[] = {
    {"Torvane", {"read"}},
    {"mexrun", {"--nargout", "2", "Pendrake"}},
};

// The real Pendrake, reached through the real component or host, reports the
// missing file; anything of the decoy's would say something else.
void ExpectTheRealCode(const testsupport::ProcessResult& result, const std::string& file) {
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_EQ(result.err, "Pendrake: HXF file not found: " + file + "\n");
    EXPECT_EQ(result.out.find("DECOY"), std::string::npos) << result.out;
}

TEST(Loading, ComesFromTheRealProgramsFolderWhateverArgvZeroSays) {
    for (const Program& program : kPrograms) {
        const std::string real = testsupport::BinDir() + "/" + program.name + kExe;
        const std::string bare = std::string(program.name) + kExe;
        const struct {
            const char* name;
            std::string argv0;
            bool inBin;  // the current folder: the decoy's bin/ (else its top)
        } cases[] = {
            {"spoofed absolute argv[0]", "", false},
            {"relative argv[0] from a foreign folder", "bin/" + bare, false},
            {"bare name in a foreign folder", bare, true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(program.name) + ": " + c.name);
            Decoy decoy;
            const std::string file = decoy.Root() + "/missing.hxf";
            std::vector<std::string> argv = {c.argv0.empty() ? decoy.Bin() + "/" + bare : c.argv0};
            argv.insert(argv.end(), program.args.begin(), program.args.end());
            argv.push_back(file);
            ProcessOptions options;
            options.executable = real;
            options.workingDirectory = c.inBin ? decoy.Bin() : decoy.Root();
            options.env["PROBE_OUTPUT"] = "DECOY";
            ExpectTheRealCode(testsupport::Run(argv, options), file);
        }
    }
}

#if !defined(_WIN32)
TEST(Loading, ComesFromBesideTheLinkedFileOfASymlinkedProgram) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        Decoy decoy;
        const std::string link = decoy.Bin() + "/" + program.name;
        fs::create_symlink(testsupport::BinDir() + "/" + program.name, link);
        const std::string file = decoy.Root() + "/missing.hxf";
        std::vector<std::string> argv = {link};
        argv.insert(argv.end(), program.args.begin(), program.args.end());
        argv.push_back(file);
        ProcessOptions options;
        options.workingDirectory = decoy.Bin();
        options.env["PROBE_OUTPUT"] = "DECOY";
        ExpectTheRealCode(testsupport::Run(argv, options), file);
    }
}

// With /proc hidden (a tmpfs over it in a mount namespace of its own) the
// program cannot learn where its file is: it refuses, with one line, rather
// than falling back to the current folder.
TEST(Loading, IsRefusedWhenTheProgramsFolderCannotBeKnown) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run without /proc";
#endif
    const bool canHide = testsupport::HaveProgram("unshare") &&
                         testsupport::Run({"unshare", "-m", "true"}).exitCode == 0;
    REQUIRE_TOOL(canHide, "unshare -m (a mount namespace, as root)");
    const struct {
        const char* name;
        const char* command;
        int exitCode;
        const char* expectErr;
    } cases[] = {
        {"Torvane", "Torvane read missing.hxf", launchertest::kExitMinusOne,
         "the folder of the running program cannot be found"},
        {"mexrun", "mexrun --nargout 2 Pendrake missing.hxf", 1, "mexrun: cannot find the folder of this program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoy decoy;
        ProcessOptions options;
        options.workingDirectory = decoy.Bin();
        options.env["PATH"] = testsupport::BinDir() + ":/usr/bin:/bin";
        // The dynamic loader finds $ORIGIN through /proc too; told here where
        // it is, it starts the program, which must still find its folder itself.
        options.env["LD_ORIGIN_PATH"] = testsupport::BinDir();
        options.env["PROBE_OUTPUT"] = "DECOY";
        auto result = testsupport::Run(
            {"unshare", "-m", "--propagation", "private", "sh", "-c",
             std::string("mount -t tmpfs none /proc && exec ") + c.command},
            options);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE(result.err.find(c.expectErr), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
        EXPECT_EQ(result.out, "");
    }
}
#endif

}  // namespace
