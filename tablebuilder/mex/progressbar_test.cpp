// The text of the progress bar of Mirelund's pixel loop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "progressbar.h"

namespace {

// The bar has 30 cells, and both cells and percentage round down, so 479 of 480 shows 29 cells and
// 99%: full means finished. The time left is elapsed * (total - done) / done, so 1 of 1000 rows
// after 10 s gives 9990 s, or 2:46:30. With no row done there is no rate, hence the dashes.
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
    // Seconds round up before they are split into fields, so 59.2 becomes 1:00, not 0:60. Hours
    // appear from 3600 s on, and huge values stop at 99:59:59.
    const Case cases[] = {{-1.0, "--:--"},   {nan, "--:--"},      {inf, "--:--"},
                          {0.0, "0:00"},     {0.2, "0:01"},       {59.2, "1:00"},
                          {3599.0, "59:59"}, {3600.0, "1:00:00"}, {86399.0, "23:59:59"},
                          {1e12, "99:59:59"}};
    for (const Case& c : cases) {
        EXPECT_EQ(ProgressBar::FormatDuration(c.seconds), c.text) << c.seconds;
    }
}

}  // namespace
