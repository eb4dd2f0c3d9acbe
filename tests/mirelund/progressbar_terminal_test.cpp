// The progress bar of Mirelund's pixel loop appears on a terminal only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport.h"
#include "usecalrun.h"

namespace {

using testsupport::TempDir;

// Runs mexrun Mirelund in folder with its standard error on a pseudo-terminal
// and its standard output to a file; returns what reached the terminal.
struct TerminalRun {
    int status = -1;
    std::string terminal;
    std::string out;
};

TerminalRun RunOnTerminal(const std::string& folder, const std::vector<std::string>& args) {
    TerminalRun run;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << errno;
        return run;
    }
    const std::string slaveName = ptsname(master);
    std::vector<std::string> argv = {testsupport::BinDir() + "/mexrun", "Mirelund"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv)
        pointers.push_back(&a[0]);
    pointers.push_back(nullptr);
    const std::string outPath = folder + "/stdout.txt";

    const pid_t child = fork();
    if (child == 0) {
        setsid();
        const int slave = open(slaveName.c_str(), O_RDWR);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        if (slave < 0 || out < 0 || in < 0 || chdir(folder.c_str()) != 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(slave, 2);
        close(master);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    // Read until the child has gone and the terminal has nothing more (EIO
    // once the last holder of the slave side has closed it).
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            run.terminal.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = testsupport::ReadFile(outPath);
    std::remove(outPath.c_str());
    return run;
}

TEST(ProgressBar, IsDrawnOnATerminalAndNowhereElse) {
    usecaltest::RunSize size;
    size.width = 30;
    size.height = 25;
    std::vector<std::string> args = {"--str", "s.cof"};
    for (double number : usecaltest::Numbers(size))
        args.push_back(std::to_string(int(number)));

    TempDir onTerminal, captured;
    usecaltest::WritePlanes(onTerminal.Path(), size);
    usecaltest::WritePlanes(captured.Path(), size);
    const TerminalRun terminal = RunOnTerminal(onTerminal.Path(), args);
    ASSERT_EQ(terminal.status, 0) << terminal.out;

    // Redrawn in place, then blanked out and the cursor back at the line's
    // start: nothing else reaches the terminal.
    EXPECT_EQ(terminal.terminal.find('\n'), std::string::npos) << terminal.terminal;
    EXPECT_NE(terminal.terminal.find("\r[#"), std::string::npos) << terminal.terminal;
    EXPECT_NE(terminal.terminal.find("/25 rows"), std::string::npos) << terminal.terminal;
    EXPECT_NE(terminal.terminal.find(" left"), std::string::npos) << terminal.terminal;
    const std::size_t lastDraw = terminal.terminal.rfind("\r[");
    ASSERT_NE(lastDraw, std::string::npos);
    const std::size_t width = terminal.terminal.find('\r', lastDraw + 1) - lastDraw - 1;
    EXPECT_EQ(terminal.terminal.substr(terminal.terminal.size() - width - 2),
              "\r" + std::string(width, ' ') + "\r");

    // With the standard error stream captured nothing extra appears there, and
    // the console text and the files are those of the terminal run.
    const testsupport::ProcessResult plain = testsupport::Run(
        [&] {
            std::vector<std::string> argv = {testsupport::BinDir() + "/mexrun", "Mirelund"};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
        }(),
        [&] {
            testsupport::ProcessOptions options;
            options.workingDirectory = captured.Path();
            return options;
        }());
    ASSERT_EQ(plain.exitCode, 0);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.out, terminal.out);
    EXPECT_NE(plain.out.find("avg chisq="), std::string::npos) << plain.out;
    for (const char* name : {"s.cof", "s.err"}) {
        EXPECT_EQ(testsupport::ReadFile(captured.File(name)),
                  testsupport::ReadFile(onTerminal.File(name)))
            << name;
    }
}

}  // namespace
