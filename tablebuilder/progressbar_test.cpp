// The text of the progress bar of Mirelund's pixel loop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "progressbar.h"
#include "numeric/unitarrays.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#endif

namespace {

// Elapsed time is passed in, so no case depends on a clock. The time left is the elapsed time
// times the steps to go over the steps done: 1 of 1000 after 10 s leaves 9990 s, shown as 2:46:30.
// Shares are cut off, not rounded: 479 of 480 is 99.8 percent but shows 99% and 29 of 30 cells, so
// a full bar means done.
TEST(ProgressBar, ShowsTheShareDoneTheStepsAndTheTimeLeft) {
    struct Case {
        long done, total;
        double elapsed;
        const char* text;
    };
    const Case cases[] = {
        {0, 480, 0.0, "[------------------------------]   0%  0/480 rows  --:-- left"},
        {1, 3, 1.0, "[##########--------------------]  33%  1/3 rows  0:02 left"},
        {240, 480, 10.0, "[###############---------------]  50%  240/480 rows  0:10 left"},
        {479, 480, 958.0, "[#############################-]  99%  479/480 rows  0:02 left"},
        {1, 1000, 10.0, "[------------------------------]   0%  1/1000 rows  2:46:30 left"},
        {480, 480, 5.0, "[##############################] 100%  480/480 rows  0:00 left"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProgressBar::Format(c.done, c.total, c.elapsed), c.text)
            << c.done << "/" << c.total;
    }
}

TEST(ProgressBar, WritesDurationsInMinutesOrHoursAndUnknownOnesAsDashes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        const char* text;
    };
    // Fractions round up, so 0.2 s reads 0:01 and 59.2 s carries into 1:00; values too long for
    // the format stop at 99:59:59.
    const Case cases[] = {{-1.0, "--:--"},   {nan, "--:--"},      {inf, "--:--"},
                          {0.0, "0:00"},     {0.2, "0:01"},       {59.2, "1:00"},
                          {3599.0, "59:59"}, {3600.0, "1:00:00"}, {86399.0, "23:59:59"},
                          {1e12, "99:59:59"}};
    for (const Case& c : cases) {
        EXPECT_EQ(ProgressBar::FormatDuration(c.seconds), c.text) << c.seconds;
    }
}

#if !defined(_WIN32)
TEST(ProgressBar, IsErasedBeforeTheLinesOfAFatalNumericExit) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_TRUE(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) << errno;
    const std::string slaveName = ptsname(master);
    // The fatal exit ends its process, so it runs in a child while the parent reads what reaches
    // the terminal.
    const pid_t child = fork();
    if (child == 0) {
        const int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        struct termios raw;
        if (slave < 0 || tcgetattr(slave, &raw) != 0)
            _exit(126);
        cfmakeraw(&raw);  // the bytes as written, without CR LF for LF
        tcsetattr(slave, TCSANOW, &raw);
        // Standard error must be the terminal before the bar is constructed, or the bar would be
        // disabled.
        dup2(slave, 2);
        close(master);
        ProgressBar bar;
        if (!bar.Enabled())
            _exit(125);
        bar.Update(3, 10);
        numfatal("no convergence in 30 dsvdcmp iterations");
    }
    std::string terminal;
    char buffer[4096];
    // Reading comes before waitpid so that the child cannot block on a full terminal buffer. Once
    // the child has ended, read returns 0 or an error, and either ends the loop.
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0)
            terminal.append(buffer, static_cast<std::size_t>(n));
        else if (!(n < 0 && errno == EINTR))
            break;
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    const std::string lines =
        "Numeric toolkit run-time error...\nno convergence in 30 dsvdcmp iterations\n"
        "...now exiting to system...\n";
    ASSERT_EQ(terminal.rfind("\r[#########-", 0), 0u) << terminal;
    // The second carriage return starts the erasure, so its position less the leading one is the
    // width to be blanked.
    const std::size_t width = terminal.find('\r', 1) - 1;
    EXPECT_EQ(terminal.substr(width + 1), "\r" + std::string(width, ' ') + "\r" + lines);
}
#endif

}  // namespace
