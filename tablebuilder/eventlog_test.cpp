/*
 * Exercises the event log through two recording callbacks, each appending what it receives to its
 * own vector, so a test can tell which callback got an entry. The installed callback and both
 * vectors outlive a single test, so the fixture clears the vectors before each test and empties
 * the callback slot after it. The level name checks use none of that state and run without the
 * fixture.
 */
#include "eventlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <string>
#include <vector>

using namespace tablebuilder;

namespace {

// Holds the bare pointers, not string copies, so that a test can compare addresses; the texts must
// outlive the entry, as string literals do.
struct Entry {
    int level;
    const char* source;
    const char* message;
};

std::vector<Entry> firstEntries;
std::vector<Entry> secondEntries;

int CaptureFirst(int level, const char* source, const char* message) {
    firstEntries.push_back({level, source, message});
    return 17;  // the log must not care
}

int CaptureSecond(int level, const char* source, const char* message) {
    secondEntries.push_back({level, source, message});
    return -1;
}

class EventLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        firstEntries.clear();
        secondEntries.clear();
    }
    void TearDown() override { SetLogCallback(nullptr); }
};

// Runs first in its own process under ctest: the slot is empty at load.
TEST_F(EventLogTest, IsSilentBeforeAnyCallbackIsInstalled) {
    EXPECT_EQ(LogMessage(Error, "Source", "message"), 0);
    EXPECT_EQ(LogMessage(Info, "Source", "message"), 0);
}

TEST_F(EventLogTest, HandsEveryLevelFromDebugUpToTheCallbackUnchanged) {
    ASSERT_EQ(SetLogCallback(CaptureFirst), 0);
    const char* source = "CHeightCalibration::SaveCoefficients";
    // Percent signs prove that the log does not format the text.
    const char* message = "Error while writing to cof_file %s (100%)";
    // The last three lie above Fatal: the log has only a lower bound, so they must arrive too,
    // with their numbers unchanged.
    const int levels[] = {Debug, Info, Warning, Error, Fatal, 5, 7, INT_MAX};
    for (int level : levels) {
        EXPECT_EQ(LogMessage(level, source, message), 0);
    }
    // Must stop the test on a mismatch, because the loop indexes levels by the number of entries
    // and a ninth entry would read past its end.
    ASSERT_EQ(firstEntries.size(), std::size(levels));
    for (size_t i = 0; i < firstEntries.size(); i++) {
        EXPECT_EQ(firstEntries[i].level, levels[i]);
        // The very same texts, neither copied nor formatted.
        EXPECT_EQ(firstEntries[i].source, source);
        EXPECT_EQ(firstEntries[i].message, message);
    }
}

TEST_F(EventLogTest, DropsNegativeLevelsWithoutCallingTheCallback) {
    SetLogCallback(CaptureFirst);
    // -1 is the nearest value below Debug (0), INT_MIN the farthest.
    for (int level : {-1, -2, INT_MIN}) {
        EXPECT_EQ(LogMessage(level, "Source", "message"), 0);
    }
    EXPECT_TRUE(firstEntries.empty());
}

TEST_F(EventLogTest, ASecondCallbackReplacesTheFirstAndNullSilences) {
    SetLogCallback(CaptureFirst);
    LogMessage(Warning, "A", "one");
    EXPECT_EQ(SetLogCallback(CaptureSecond), 0);
    LogMessage(Warning, "B", "two");
    EXPECT_EQ(SetLogCallback(nullptr), 0);
    // With the slot emptied, even Fatal reaches neither vector, so each still holds one entry
    // below.
    EXPECT_EQ(LogMessage(Fatal, "C", "three"), 0);

    ASSERT_EQ(firstEntries.size(), 1u);
    EXPECT_STREQ(firstEntries[0].message, "one");
    ASSERT_EQ(secondEntries.size(), 1u);
    EXPECT_STREQ(secondEntries[0].source, "B");
    EXPECT_STREQ(secondEntries[0].message, "two");
}

TEST(LogLevelNameTest, NamesTheFiveLevelsAndMarksOthersUnknown) {
    struct Case {
        int level;
        const char* name;
    };
    const Case cases[] = {
        {0, "Debug"},
        {1, "Info"},
        {2, "Warning"},
        {3, "Error"},
        {4, "Fatal"},
        {5, "Unknown(5)"},
        {7, "Unknown(7)"},
        {-1, "Unknown(-1)"},
        {INT_MAX, "Unknown(2147483647)"},
        {INT_MIN, "Unknown(-2147483648)"},
    };
    for (const Case& c : cases) {
        char buffer[24];
        // Without this fill, a stray zero byte could hide a missing terminator: "Fatal" needs its
        // own zero at buffer[5], or the x's would follow the name.
        std::fill(std::begin(buffer), std::end(buffer), 'x');
        // Compares addresses: the function must return the caller's buffer itself.
        EXPECT_EQ(LogLevelName(c.level, buffer), buffer);
        EXPECT_STREQ(buffer, c.name) << "level " << c.level;
    }
}

}  // namespace
