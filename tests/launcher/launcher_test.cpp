// The launcher Torvane run as a child process, with the probe component in
// place of Torvane's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "launchertest.h"
#include "testsupport.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using launchertest::Find;
using launchertest::Installation;
using launchertest::ReadLines;
using launchertest::ReadTexts;
using testsupport::ProcessOptions;

// One text that the probe component sends to one of the two streams, and what must arrive on both.
// The name also becomes part of the test's name, so it must be unique and consist of letters,
// digits and underscores.
struct OutputCase {
    const char* name;
    const char* variable;  // PROBE_OUTPUT or PROBE_ERROR
    const char* text;
    const char* expectOut;
    const char* expectErr;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay in the
// same namespace as OutputCase. Without it, a failing case would be shown as the raw bytes of the
// structure.
void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

// Carries no state; it ties the parameter type to the TEST_P body and to the table that
// instantiates it.
class HandlerTest : public testing::TestWithParam<OutputCase> {};

// Sets the row's variable for the probe component and compares both streams in full. Text that
// went to the wrong stream fails both comparisons.
TEST_P(HandlerTest, ComponentOutputReachesTheRightStream) {
    const OutputCase& c = GetParam();
    Installation install;
    ProcessOptions options;
    options.env[c.variable] = c.text;
    auto result = testsupport::Run({install.Program()}, options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, c.expectOut);
    EXPECT_EQ(result.err, c.expectErr);
}

// Error text gets a line end only if its last character is not one: "abc" becomes "abc\n", "abc\n"
// stays, and "a\nb" becomes "a\nb\n" despite the newline inside. Empty error text stays empty and
// does not turn into a blank line. Normal output is never changed.
INSTANTIATE_TEST_SUITE_P(
    Texts, HandlerTest,
    testing::Values(OutputCase{"ErrorGetsNewline", "PROBE_ERROR", "abc", "", "abc\n"},
                    OutputCase{"ErrorKeepsItsNewline", "PROBE_ERROR", "abc\n", "", "abc\n"},
                    OutputCase{"EmptyErrorWritesNothing", "PROBE_ERROR", "", "", ""},
                    OutputCase{"ErrorNewlineOnlyAtTheEnd", "PROBE_ERROR", "a\nb", "", "a\nb\n"},
                    OutputCase{"OutputUnchanged", "PROBE_OUTPUT", "abc", "abc", ""},
                    OutputCase{"OutputWithNewlineUnchanged", "PROBE_OUTPUT", "abc\n", "abc\n", ""},
                    OutputCase{"EmptyOutput", "PROBE_OUTPUT", "", "", ""}),
    [](const testing::TestParamInfo<OutputCase>& param) { return std::string(param.param.name); });

// A runtime that refuses to start ends the launcher with 0, before the component is reached. The
// probe is told to return 7, so a 0 cannot be the component's own result.
TEST(Launcher, ExitsWithZeroWhenTheRuntimeDoesNotStart) {
    Installation install;
    ProcessOptions options;
    options.env["MCR_STANDIN_FAIL_START"] = "1";
    options.env["MCR_STANDIN_TRACE"] = install.File("trace.txt");
    options.env["PROBE_ARGS"] = install.File("args");
    options.env["PROBE_RESULT"] = "7";
    auto result = testsupport::Run({install.Program(), "x"}, options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(testsupport::FileExists(install.File("args"))) << "the component ran";
    // The trace is compared as a whole: after a refused start there must be no further line, not
    // even one about termination.
    EXPECT_EQ(ReadLines(install.File("trace.txt")),
              std::vector<std::string>{"application start refused"});
}

// Settings that make the runtime fail after it has started, with the message each should lead to.
struct FailureCase {
    const char* name;
    std::map<std::string, std::string> env;
    const char* expectErr;  // part of the runtime's message, or "" for none
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

// Without state, like HandlerTest; it exists to run one body over several FailureCase rows.
class InstanceFailureTest : public testing::TestWithParam<FailureCase> {};

// Both failures happen between the start of the runtime and the component's main. The status must
// be that of -1, and neither the probe's argument file nor a "main " line in the trace may exist.
TEST_P(InstanceFailureTest, ExitsWithMinusOneAndSkipsTheComponent) {
    const FailureCase& c = GetParam();
    Installation install;
    ProcessOptions options;
    // The row's settings replace the whole map, so the two common entries have to be added
    // afterwards.
    options.env = c.env;
    options.env["PROBE_ARGS"] = install.File("args");
    options.env["MCR_STANDIN_TRACE"] = install.File("trace.txt");
    auto result = testsupport::Run({install.Program()}, options);
    EXPECT_EQ(result.exitCode, launchertest::kExitMinusOne);
    EXPECT_EQ(result.out, "");
    // An empty expectErr is found in any text, so the row RuntimeRefusesInstances makes no demand
    // on the message.
    EXPECT_NE(result.err.find(c.expectErr), std::string::npos) << result.err;
    EXPECT_FALSE(testsupport::FileExists(install.File("args"))) << "the component ran";
    auto trace = ReadLines(install.File("trace.txt"));
    EXPECT_EQ(Find(trace, "main "), -1);
    EXPECT_EQ(Find(trace, "wait for figures"), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, InstanceFailureTest,
    testing::Values(FailureCase{"RuntimeRefusesInstances", {{"MCR_STANDIN_FAIL_RUNTIME", "1"}}, ""},
                    FailureCase{"InstanceRefused",
                                {{"MCR_STANDIN_FAIL_INSTANCE", "1"}},
                                "the component instance cannot be created"}),
    [](const testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

// All three failure settings are present but hold "0". The status 5 can come only from the probe
// component, so it proves that the start, the runtime and the instance all went through.
TEST(Launcher, SettingsOtherThanOneAreOff) {
    Installation install;
    ProcessOptions options;
    for (const char* name :
         {"MCR_STANDIN_FAIL_START", "MCR_STANDIN_FAIL_RUNTIME", "MCR_STANDIN_FAIL_INSTANCE"}) {
        options.env[name] = "0";
    }
    options.env["PROBE_RESULT"] = "5";
    EXPECT_EQ(testsupport::Run({install.Program()}, options).exitCode, 5);
}

#if !defined(_WIN32)
// The key file's checks, run as a user other than root where this process is
// root: root passes every permission check of the system, the launcher's own
// checks must hold for anyone.
TEST(Launcher, TakesTheSessionKeyOnlyFromAPrivateRegularFileOfItsUser) {
    const std::string key =
        testsupport::ReadFile(testsupport::BinDir() + "/" + launchertest::kSessionKeyFile);
    // 256 characters of key and one line end. The rows below rely on this when they cut the key
    // with substr.
    ASSERT_EQ(key.size(), 257u);
    std::string lower = key;
    // The cast to unsigned char is required: tolower is undefined for negative values other than
    // EOF, which a plain char may hold. The result keeps the right length, so only a check of the
    // characters can refuse it.
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    REQUIRE_UNPRIVILEGED();
    // Run as root, the child is another user, and a file of root's is not its
    // own; run as anyone else, no file can be given to another owner.
    const bool canGiveAway = geteuid() == 0;
    // What is put at the key file's path; kMissing leaves the path empty.
    enum Kind { kFile, kMissing, kSymlink, kFifo, kFolder };
    // Length alone does not decide: 257 bytes are accepted when the last is a line end and refused
    // when it is an "A", and 258 are accepted with CR LF. The row with another owner uses mode
    // 0604 so that the child can open root's file and the refusal has to name the owner instead of
    // a failed open.
    const struct {
        const char* name;
        Kind kind;
        std::string content;
        unsigned mode;
        bool foreignOwner;
        const char* expectErr;  // "" : accepted
    } cases[] = {
        {"as built", kFile, key, 0600, false, ""},
        {"without its line end", kFile, key.substr(0, 256), 0400, false, ""},
        {"with a CR LF", kFile, key.substr(0, 256) + "\r\n", 0600, false, ""},
        {"readable by all", kFile, key, 0644, false, "other users may access it (mode 0644)"},
        {"readable by the group", kFile, key, 0640, false, "mode 0640"},
        {"writable by others", kFile, key, 0602, false, "mode 0602"},
        {"another user's", kFile, key, 0604, true, "not owned by the user running the program"},
        {"a symbolic link", kSymlink, key, 0600, false, "it is a symbolic link"},
        {"a named pipe", kFifo, "", 0600, false, "it is not a regular file"},
        {"a folder", kFolder, "", 0700, false, "it is not a regular file"},
        {"missing", kMissing, "", 0600, false, "it does not exist"},
        {"empty", kFile, "", 0600, false, "it is 0 bytes long, not the 256 characters"},
        {"short", kFile, key.substr(0, 255), 0600, false, "it is 255 bytes long"},
        {"one too many", kFile, key.substr(0, 256) + "A", 0600, false,
         "holds more than the 256 characters"},
        {"far too long", kFile, key + key, 0600, false, "it is 514 bytes long"},
        {"lower case", kFile, lower, 0600, false, "the session key is not 256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreignOwner && !canGiveAway)
            continue;
        Installation install;
        const std::string file = install.File(launchertest::kSessionKeyFile);
        // The installed key has to go first, since a link, a pipe or a folder cannot be created
        // under a name that exists.
        std::filesystem::remove(file);
        switch (c.kind) {
        case kFile:
            testsupport::WriteFile(file, c.content);
            break;
        case kSymlink:
            // The link's target holds a valid key with a private mode, so the link itself is the
            // only thing left to object to.
            testsupport::WriteFile(install.File("elsewhere"), c.content);
            chmod(install.File("elsewhere").c_str(), c.mode);
            std::filesystem::create_symlink(install.File("elsewhere"), file);
            break;
        case kFifo:
            ASSERT_EQ(mkfifo(file.c_str(), c.mode), 0);
            break;
        case kFolder:
            std::filesystem::create_directory(file);
            break;
        case kMissing:
            break;
        }
        // The order matters from here on. The tree is handed over once the key's path is filled;
        // the mode is then set explicitly, since the umask affects newly created files and pipes;
        // root's ownership comes last, because the handover would undo it.
        testsupport::GiveToUnprivileged(install.Root());
        // chmod follows a symbolic link and would change the target, whose mode is already set.
        // For a missing file there is nothing to change.
        if (c.kind != kMissing && c.kind != kSymlink) {
            ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        }
        if (c.foreignOwner) {
            ASSERT_EQ(lchown(file.c_str(), 0, 0), 0);
        }
        ProcessOptions options;
        options.unprivileged = true;
        options.env["PROBE_ARGS"] = install.File("args");
        options.env["PROBE_RESULT"] = "0";
        auto result = testsupport::Run({install.Program()}, options);
        // An empty expectErr marks an accepted key: the component must have run, and the checks
        // for a refusal are skipped.
        if (*c.expectErr == '\0') {
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_TRUE(testsupport::FileExists(install.File("args")));
            continue;
        }
        EXPECT_EQ(result.exitCode, launchertest::kExitMinusOne);
        EXPECT_NE(result.err.find(c.expectErr), std::string::npos) << result.err;
        EXPECT_FALSE(testsupport::FileExists(install.File("args"))) << "the component ran";
        // The first 32 characters are enough to look for, so a message that shows only part of the
        // key is caught as well.
        EXPECT_EQ(result.err.find(key.substr(0, 32)), std::string::npos) << "the key was shown";
    }
}

// While the key is held the process cannot be dumped: no core file, no other
// process of the user reading its memory.
TEST(Launcher, IsNotDumpableWhileTheKeyIsHeld) {
    // The probe component records the flag from inside the process, so the value is the one in
    // force while the component runs. On Linux, 0 stands for a process that cannot be dumped.
    Installation install;
    ProcessOptions options;
    options.env["PROBE_DUMPABLE"] = install.File("dumpable");
    auto result = testsupport::Run({install.Program()}, options);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(testsupport::ReadFile(install.File("dumpable")), "0");
}
#endif

// The key file stays in place and only the component's folder is removed, so the message has to be
// about loading. The status is the same as for the other failures that come before the component's
// main.
TEST(Launcher, RefusesAMissingComponent) {
    Installation install;
    std::filesystem::remove_all(install.File("Torvane_component"));
    auto result = testsupport::Run({install.Program()});
    EXPECT_EQ(result.exitCode, launchertest::kExitMinusOne);
    EXPECT_NE(result.err.find("cannot load the component Torvane"), std::string::npos)
        << result.err;
}

// A result other than 0 skips the wait for figures. The open figure is discarded after main has
// returned and before the runtime terminates, and the result itself becomes the exit status.
TEST(Launcher, NonZeroResultEndsAtOnceWithoutWaiting) {
    Installation install;
    ProcessOptions options;
    options.env["PROBE_RESULT"] = "3";
    // Were the launcher to wait, the figure would close after 30 s and leave its marker.
    options.env["PROBE_FIGURE_MS"] = "30000";
    options.env["PROBE_MARKER"] = install.File("closed");
    options.env["MCR_STANDIN_TRACE"] = install.File("trace.txt");
    auto result = testsupport::Run({install.Program()}, options);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(testsupport::FileExists(install.File("closed")));
    auto trace = ReadLines(install.File("trace.txt"));
    EXPECT_EQ(Find(trace, "wait for figures"), -1);
    const int returned = Find(trace, "main Torvane returned 3");
    const int discarded = Find(trace, "figure 1 discarded");
    const int terminated = Find(trace, "application terminated");
    // One guard is enough for all three positions: once returned is at least 0, a missing
    // discarded or terminated line, being -1, fails the comparisons that follow.
    ASSERT_GE(returned, 0);
    EXPECT_LT(returned, discarded);
    EXPECT_LT(discarded, terminated);
}

// POSIX keeps only the low eight bits of an exit status, so -1 is seen there as 255. The constant
// is used in place of a literal, as in the tests where the launcher itself fails.
TEST(Launcher, NegativeResultBecomesTheExitStatus) {
    Installation install;
    ProcessOptions options;
    options.env["PROBE_RESULT"] = "-1";
    EXPECT_EQ(testsupport::Run({install.Program()}, options).exitCode, launchertest::kExitMinusOne);
}

// Three figures are open: one from the probe for 200 ms and two from the runtime for 20 and 100
// ms. The launcher has to wait for the slowest, not just for the first to close, before it
// terminates the runtime.
TEST(Launcher, ZeroResultWaitsUntilTheLastFigureHasClosed) {
    Installation install;
    ProcessOptions options;
    options.env["PROBE_FIGURE_MS"] = "200";
    options.env["PROBE_MARKER"] = install.File("closed");
    options.env["MCR_STANDIN_FIGURES"] = "20,100";  // two more, opened by the runtime
    options.env["MCR_STANDIN_TRACE"] = install.File("trace.txt");
    auto result = testsupport::Run({install.Program()}, options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The close function ran before the process ended.
    EXPECT_EQ(testsupport::ReadFile(install.File("closed")), "closed");
    auto trace = ReadLines(install.File("trace.txt"));
    const int returned = Find(trace, "main Torvane returned 0");
    const int waitBegins = Find(trace, "wait for figures begins");
    const int waitEnds = Find(trace, "wait for figures ends");
    const int terminated = Find(trace, "application terminated");
    ASSERT_GE(returned, 0);
    EXPECT_LT(returned, waitBegins);
    // A figure that never closed gives -1, which is below any waitEnds, so each figure needs the
    // check against 0 as well as the order.
    for (int figure = 1; figure <= 3; ++figure) {
        const int closed = Find(trace, "figure " + std::to_string(figure) + " closed");
        EXPECT_GE(closed, 0) << "figure " << figure;
        EXPECT_LT(closed, waitEnds) << "figure " << figure;
    }
    EXPECT_EQ(Find(trace, "figure 3 discarded"), -1);
    EXPECT_LT(waitEnds, terminated);
    // The termination line must be the last but one. In a trace of 12 lines it stands at index 10,
    // and 10 + 1 equals 12 - 1.
    EXPECT_EQ(terminated + 1, static_cast<int>(trace.size()) - 1);  // then "run main returned"
}

// The arguments must arrive byte for byte, including those that a shell or a quoting step on the
// way would alter.
TEST(Launcher, CommandLineReachesTheComponentUnchanged) {
    Installation install;
    // The long row collects the delicate texts: an empty argument, outer spaces, a line break, a
    // wildcard, a variable name, a quote, and a trailing backslash, which could swallow a closing
    // quote on Windows. The empty row checks a start without arguments.
    const std::vector<std::vector<std::string>> commandLines = {
        {},
        {"calibrate", "surfaces.cof", "640", "480", "5", "3", "6"},
        {"", " two words ", "--flag", "-1", "line\nbreak", "tab\there", "*", "$HOME", "a\"b",
         "c:\\d\\"},
#if !defined(_WIN32)
        {"\xc3\xbc"},  // bytes of UTF-8 text
#endif
    };
    for (const auto& arguments : commandLines) {
        std::vector<std::string> argv = {install.Program()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ProcessOptions options;
        // All runs share this one file, so each run has to replace what the one before it wrote.
        options.env["PROBE_ARGS"] = install.File("args");
        auto result = testsupport::Run(argv, options);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // The probe records the component path first and then the whole argv with the program's
        // own path, so the expected list starts with the folder.
        std::vector<std::string> expected = {install.Folder()};
        expected.insert(expected.end(), argv.begin(), argv.end());
        EXPECT_EQ(ReadTexts(install.File("args")), expected);
    }
}

#if !defined(_WIN32)
// argv[0] as the caller wrote it: relative, with a double separator, or a bare
// name found on PATH.  The component path comes from it.
TEST(Launcher, ComponentPathComesFromArgvZero) {
    Installation install;
    // The folder must exist even though "sub/.." leads straight back, because the system walks
    // through it when it starts the program.
    std::filesystem::create_directory(install.File("sub"));
    const std::string parent = std::filesystem::path(install.Folder()).parent_path().string();
    const std::string folderName = std::filesystem::path(install.Folder()).filename().string();
    // getenv gives null for an unset variable, and adding a null pointer to a string is undefined;
    // the last row therefore tests it before use.
    const char* path = std::getenv("PATH");
    // The component path is argv[0] up to its last separator, otherwise left as written:
    // "sub/../Torvane" gives "sub/..", and a double separator is dropped whole. A bare name has no
    // directory part, so the folder found on PATH takes its place.
    const struct {
        std::string argv0;
        std::string cwd;
        std::string pathVariable;
        std::string expectPath;
    } cases[] = {
        {"./Torvane", install.Folder(), "", "."},
        {"sub/../Torvane", install.Folder(), "", "sub/.."},
        {folderName + "//Torvane", parent, "", folderName},
        {"Torvane", parent, install.Folder() + ":" + (path ? path : ""), install.Folder()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv0);
        ProcessOptions options;
        options.workingDirectory = c.cwd;
        // Rows with a separator in argv[0] need no search, so they leave PATH untouched.
        if (!c.pathVariable.empty())
            options.env["PATH"] = c.pathVariable;
        options.env["PROBE_ARGS"] = install.File("args");
        auto result = testsupport::Run({c.argv0, "a"}, options);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(ReadTexts(install.File("args")),
                  (std::vector<std::string>{c.expectPath, c.argv0, "a"}));
    }
}
#endif

#if !defined(_WIN32)
TEST(Launcher, ComponentPathTooLongForItsBufferIsRefused) {
    // A directory part of 521 characters or more does not fit the buffer.
    Installation install;
    std::string deep = install.Folder();
    // Each step adds a separator and 60 letters, and the folder is created at once because
    // create_directory makes one level only. From 40 characters the path grows in ten steps to
    // 650, past the limit of the buffer.
    while (deep.size() < 600) {
        deep += "/" + std::string(60, 'd');
        std::filesystem::create_directory(deep);
    }
    // The deep folder becomes a complete installation, with program, key, component and libraries,
    // so that the length of its path is the only reason left for a refusal.
    for (const char* name : {"Torvane", launchertest::kSessionKeyFile}) {
        std::filesystem::copy_file(install.File(name), deep + "/" + name);
    }
    // Without options, copy takes the files directly inside the folder but not those in
    // subfolders.
    std::filesystem::copy(install.File("Torvane_component"), deep + "/Torvane_component");
    // The libraries go beside the program's folder, not into it, hence the parent path.
    launchertest::CopyLibraries(std::filesystem::path(deep).parent_path().string());
    ProcessOptions options;
    options.env["PROBE_ARGS"] = install.File("args");
    auto result = testsupport::Run({deep + "/Torvane"}, options);
    EXPECT_EQ(result.exitCode, launchertest::kExitMinusOne);
    EXPECT_NE(result.err.find("the component path is not set"), std::string::npos) << result.err;
    EXPECT_FALSE(testsupport::FileExists(install.File("args")));
}
#endif

#if !defined(_WIN32)
// The trace file: created for its owner only, never reached through a link,
// never a file of another user or one that others may write, never blocking.
TEST(Launcher, TracesOnlyIntoAPrivateRegularFileOfItsUser) {
    const bool root = geteuid() == 0;
    enum Kind { kNew, kLink, kFifo, kOpenToOthers, kOtherOwner };
    // A trace file that is refused costs only the trace: the launcher still has to end with 0 in
    // every row, after one line of explanation.
    const struct {
        const char* name;
        Kind kind;
        const char* expectErr;  // "" : traced
    } cases[] = {
        {"a new file", kNew, ""},
        {"a symbolic link", kLink, "it is a symbolic link"},
        {"a named pipe", kFifo, "MCR_STANDIN_TRACE"},
        {"writable by others", kOpenToOthers, "open to other users"},
        {"another user's", kOtherOwner, "not owned by the running user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == kOtherOwner && !root)
            continue;  // only root can give a file away
        Installation install;
        const std::string trace = install.File("trace.txt");
        const std::string victim = install.File("victim");
        // The file that the link leads to. It is compared after each run, and a changed content
        // would mean that the trace had been written through the link.
        testsupport::WriteFile(victim, "victim\n");
        switch (c.kind) {
        case kNew:
            break;
        case kLink:
            std::filesystem::create_symlink(victim, trace);
            break;
        case kFifo:
            // Nobody reads from this pipe, so an ordinary open for writing would block and the run
            // would not end.
            ASSERT_EQ(mkfifo(trace.c_str(), 0600), 0);
            break;
        case kOpenToOthers:
            testsupport::WriteFile(trace, "");
            // The mode is set after the file is written, so the umask has no say in it. 0622 lets
            // group and others write.
            ASSERT_EQ(chmod(trace.c_str(), 0622), 0);
            break;
        case kOtherOwner:
            testsupport::WriteFile(trace, "");
            // A private mode leaves the owner as the only ground for refusal. This row runs only
            // as root, whom the system's own permissions would not stop.
            ASSERT_EQ(chmod(trace.c_str(), 0600), 0);
            ASSERT_EQ(chown(trace.c_str(), 65534, 65534), 0);
            break;
        }
        ProcessOptions options;
        options.env["MCR_STANDIN_TRACE"] = trace;
        auto result = testsupport::Run({install.Program()}, options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(testsupport::ReadFile(victim), "victim\n");
        if (*c.expectErr == '\0') {
            struct stat info;
            ASSERT_EQ(stat(trace.c_str(), &info), 0);
            // The mask removes the file type bits, leaving the permissions, which must be exactly
            // read and write for the owner.
            EXPECT_EQ(info.st_mode & 0777, 0600u);
            EXPECT_GE(Find(ReadLines(trace), "application terminated"), 0);
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_NE(result.err.find("mclmcrrt74: not tracing to MCR_STANDIN_TRACE"),
                      std::string::npos)
                << result.err;
            EXPECT_NE(result.err.find(c.expectErr), std::string::npos) << result.err;
            // The first newline is the last character, so the refusal is reported on a single line
            // and not again for each event to be traced.
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "said once: " << result.err;
        }
    }
}

// A folder name with a line break cannot forge a trace line.
TEST(Launcher, TraceEscapesControlCharacters) {
    // The folder name carries a line break, an escape character and a backslash, three characters
    // that the trace must not write as they are.
    Installation install(TORVANE_PROBE, "bin\nINJECTED: evil=1\x1b[2J\\");
    // The trace lies in the root above the oddly named folder, so its own path holds no control
    // characters.
    const std::string trace = install.Root() + "/trace.txt";
    ProcessOptions options;
    options.env["MCR_STANDIN_TRACE"] = trace;
    auto result = testsupport::Run({install.Program()}, options);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto lines = ReadLines(trace);
    // Find matches at the start of a line. The text INJECTED does occur inside the line about the
    // instance, and that is allowed; it must not begin a line.
    EXPECT_EQ(Find(lines, "INJECTED"), -1);
    const int created = Find(lines, "instance created: Torvane from ");
    ASSERT_GE(created, 0);
    // The line break becomes \x0a and the escape character \x1b, while the backslash is doubled,
    // so that a backslash in a name cannot be mistaken for the start of an escape.
    EXPECT_NE(lines[created].find("/bin\\x0aINJECTED: evil=1\\x1b[2J\\\\/Torvane_component/"),
              std::string::npos)
        << lines[created];
}

// A set-user-ID or set-group-ID program runs with its caller's environment:
// none of the runtime's test settings may come from it.
TEST(Launcher, IgnoresTheTestSettingsWithRaisedPrivileges) {
    if (geteuid() != 0) {
        // On a CI machine a missing root account is a failure and not a skip, so the test cannot
        // drop out there unnoticed.
        if (testsupport::InCi())
            FAIL() << "making a set-ID program of another user needs root (CI=true)";
        GTEST_SKIP() << "making a set-ID program of another user needs root";
    }
    const struct {
        const char* name;
        mode_t bits;
    } cases[] = {{"set-user-ID", S_ISUID}, {"set-group-ID", S_ISGID}, {"plain", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string program = dir.File("settings_probe");
        std::filesystem::copy_file(SETTINGS_PROBE, program);
        // The owner has to change before the mode is set: on Linux, chown clears the set-ID bits
        // of an executable file, and the program would then run as a plain one.
        ASSERT_EQ(chown(program.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(program.c_str(), 0755 | c.bits), 0);
        // With a folder that anyone may write to, a missing trace file means that the setting was
        // ignored, not that the file could not be created.
        ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);  // a trace would be possible
        ProcessOptions options;
        options.env["MCR_STANDIN_FAIL_START"] = "1";
        options.env["MCR_STANDIN_TRACE"] = dir.File("trace.txt");
        auto result = testsupport::Run({program}, options);
        // The plain program is the control: it must obey both settings, print "refused" and leave
        // a trace. With either set-ID bit the same environment must have no effect.
        const bool raised = c.bits != 0;
        EXPECT_EQ(result.out, raised ? "started\n" : "refused\n") << result.err;
        EXPECT_EQ(testsupport::FileExists(dir.File("trace.txt")), !raised);
    }
}
#endif

// Looks for the key in everything that a normal, traced run leaves behind: both output streams and
// the trace file.
TEST(Launcher, NeverShowsTheSessionKey) {
    Installation install;
    std::string key = testsupport::ReadFile(install.File(launchertest::kSessionKeyFile));
    // Line ends are removed so that the assertion after the loop counts only the characters of the
    // key.
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
        key.pop_back();
    ASSERT_EQ(key.size(), 256u);
    ProcessOptions options;
    options.env["MCR_STANDIN_TRACE"] = install.File("trace.txt");
    options.env["MCR_STANDIN_FIGURES"] = "0";
    options.env["PROBE_OUTPUT"] = "hello\n";
    auto result = testsupport::Run({install.Program(), "x"}, options);
    EXPECT_EQ(result.exitCode, 0);
    const std::string trace = testsupport::ReadFile(install.File("trace.txt"));
    // Confirms that the trace was really written and got as far as the instance; in an empty trace
    // the absence of the key would prove nothing.
    EXPECT_NE(trace.find("instance created"), std::string::npos);
    for (const std::string& seen : {result.out, result.err, trace}) {
        // Searching for the first 16 characters also catches a shortened form of the key.
        EXPECT_EQ(seen.find(key.substr(0, 16)), std::string::npos);
    }
}

}  // namespace
