/*
 * Checks that history entries survive the trip to text and back, which texts the parser keeps,
 * skips or refuses, and how the file behaves on disk. The first two tests work on strings alone,
 * with a hand-built PlanResult in place of measured clouds. The last two use a temporary folder to
 * check the file's mode, appends from several threads at once, and the refusal of links, FIFOs and
 * files that are no history.
 */
#include "acceptancehistory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace acceptance {
namespace {

using testsupport::TempDir;

PositionResult Measured(std::vector<Figure> figures, bool pass) {
    PositionResult r;
    r.figures = std::move(figures);
    r.pass = pass;
    return r;
}

// Two SD figures of opposite sign show that the worst is chosen by magnitude: -0.004 beats 0.003.
// The F of 0.08 is beyond its limit of 0.05, and the last position has a problem and no figures,
// yet still counts towards the four positions.
PlanResult TwoBallBarsAndAPlate() {
    PlanResult result;
    result.positions.push_back(Measured({{FigureName::SD, -0.004, 0.01, true}}, true));
    result.positions.push_back(Measured({{FigureName::SD, 0.003, 0.01, true}}, true));
    result.positions.push_back(Measured({{FigureName::F, 0.08, 0.05, false}}, false));
    PositionResult missing;
    missing.problem = "no plate found";
    result.positions.push_back(missing);
    result.pass = false;
    return result;
}

TEST(AcceptanceHistory, AnEntryHoldsThePlansWorstFiguresAndReadsBack) {
    HistoryEntry e = HistoryOf(TwoBallBarsAndAPlate(), "plans/rig 1.plan");
    EXPECT_EQ(e.date.size(), 20u);
    // HistoryOf dates the entry with the current time, so a fixed date is put in before the text
    // is compared.
    e.date = "2027-01-04T13:05:00Z";
    // PF and PS are "-" because no position gave them; the space in the plan's path stays as it
    // is.
    EXPECT_EQ(HistoryLine(e), "2027-01-04T13:05:00Z acceptance fail 4 - - -0.004 0.08 plans/rig 1.plan\n");
    std::vector<HistoryEntry> entries;
    std::string error;
    ASSERT_TRUE(ParseHistory("fringecal-history 1\n# date kind ...\n" + HistoryLine(e), "h", &entries, &error))
        << error;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].date, e.date);
    EXPECT_FALSE(entries[0].pass);
    EXPECT_EQ(entries[0].positions, 4u);
    EXPECT_TRUE(std::isnan(entries[0].worst[0]) && std::isnan(entries[0].worst[1]));
    // Exact comparison works here because -0.004 has few digits: "%.6g" writes it in full and
    // parsing gives the same double.
    EXPECT_EQ(entries[0].worst[2], -0.004);
    EXPECT_EQ(entries[0].worst[3], 0.08);
    EXPECT_EQ(entries[0].plan, "plans/rig 1.plan");

    // A plan's path cannot make a second line.
    e.plan = "a\nb.plan";
    // The first line end found is also the last character, so the one inside the path was
    // replaced.
    EXPECT_EQ(HistoryLine(e).find('\n'), HistoryLine(e).size() - 1);
}

// A torn last line, one without its line end, is dropped without a fault, while a complete line of
// this kind with a bad word refuses the whole text. In "a word missing" the path r.plan is absent,
// so the plan is empty after four figures are read.
TEST(AcceptanceHistory, TextsAReaderKeepsSkipsOrRefuses) {
    const std::string head = "fringecal-history 1\n";
    const std::string line = "2027-01-04T13:05:00Z acceptance pass 1 0.1 -0.002 - - r.plan\n";
    struct Case {
        const char* name;
        std::string text;
        std::size_t entries;  // when read
        const char* fault;    // else
    } cases[] = {
        {"two runs", head + line + line, 2, nullptr},
        {"a torn last line", head + line + "2027-01-04T13:06:00Z accep", 1, nullptr},
        {"a torn only line", head + "2027-01-0", 0, nullptr},
        {"another kind of check", head + "2027-01-04T13:05:00Z drift 0.1 0.2\n" + line, 1, nullptr},
        {"comments and blanks", head + "# date kind\n\n" + line, 1, nullptr},
        {"CR LF", "fringecal-history 1\r\n" + line, 1, nullptr},
        {"no header", line, 0, "h:1: not a history"},
        {"an empty file", "", 0, "h:1: not a history (empty)"},
        {"a drift history", "fringecal-drift-history 1\n" + line, 0, "h:1: not a history"},
        {"a word missing", head + line + "2027-01-04T13:05:00Z acceptance pass 1 0.1 - - -\n", 0, "h:3: expected"},
        {"a bad verdict", head + "2027-01-04T13:05:00Z acceptance ok 1 0.1 - - - r.plan\n", 0, "h:2: expected"},
        {"a bad number", head + "2027-01-04T13:05:00Z acceptance pass 1 0.1x - - - r.plan\n", 0, "h:2: expected"},
        {"an infinite figure", head + "2027-01-04T13:05:00Z acceptance pass 1 inf - - - r.plan\n", 0, "h:2: expected"},
        {"a bad count", head + "2027-01-04T13:05:00Z acceptance pass -1 0.1 - - - r.plan\n", 0, "h:2: expected"},
        {"a short date", head + "2027-01-04 acceptance pass 1 0.1 - - - r.plan\n", 0, "h:2: expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HistoryEntry> entries;
        std::string error;
        const bool read = ParseHistory(c.text, "h", &entries, &error);
        if (c.fault == nullptr) {
            EXPECT_TRUE(read) << error;
            EXPECT_EQ(entries.size(), c.entries);
        } else {
            EXPECT_FALSE(read);
            // rfind with position 0 matches at the start only, so the fault must begin with the
            // path and line number given.
            EXPECT_EQ(error.rfind(c.fault, 0), 0u) << error;
        }
    }
}

TEST(AcceptanceHistory, AppendsWholeLinesToAnOwnerOnlyFile) {
    TempDir dir;
    const std::string path = dir.File("history.txt");
    HistoryEntry e = HistoryOf(TwoBallBarsAndAPlate(), "rig.plan");
    std::string error;
    ASSERT_TRUE(AppendHistory(path, e, &error)) << error;
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Only the owner may read and write a file that AppendHistory has created.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The first append also writes the header, ahead of the entry.
    EXPECT_EQ(testsupport::ReadFile(path), "fringecal-history 1\n" + HistoryLine(e));

    // Runs at the same time: every line whole, none lost.
    std::vector<std::thread> runs;
    for (int t = 0; t < 8; ++t) {
        runs.emplace_back([&path, t] {
            // An empty PlanResult gives zero positions and no figures. The long path makes long
            // lines, so that writes mixed into one another would show up as a wrong length or a
            // parse fault.
            HistoryEntry mine = HistoryOf(PlanResult(), "plan-" + std::to_string(t) + std::string(200, 'x'));
            std::string why;
            for (int k = 0; k < 100; ++k)
                EXPECT_TRUE(AppendHistory(path, mine, &why)) << why;
        });
    }
    for (std::thread& t : runs)
        t.join();
    std::vector<HistoryEntry> entries;
    ASSERT_TRUE(ReadHistory(path, &entries, &error)) << error;
    // One entry from the first append and 8 threads times 100 appends make 801.
    ASSERT_EQ(entries.size(), 801u);
    // Entry 0 is the earlier rig.plan run. The others have paths of 5 + 1 + 200 = 206 characters:
    // "plan-", one digit and the x's.
    for (std::size_t k = 1; k < entries.size(); ++k)
        ASSERT_EQ(entries[k].plan.size(), 206u) << k;

    // Another user can neither read nor append to it.
    if (access("/usr/bin/setpriv", X_OK) == 0 && geteuid() == 0) {
        // The folder is opened to other users so that a refusal can come only from the mode of the
        // file itself.
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        // Switching to another user needs root, hence the condition above. Reading and appending
        // are tried separately and each prints its own "refused".
        const testsupport::ProcessResult other = testsupport::Run(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
             "cat \"$0\" || echo refused; echo x >>\"$0\" || echo refused", path});
        EXPECT_EQ(other.out, "refused\nrefused\n") << other.err;
    }
}

TEST(AcceptanceHistory, NeitherALinkNorAFifoIsWrittenThrough) {
    TempDir dir;
    const std::string victim = dir.File("victim.txt");
    testsupport::WriteFile(victim, "keep\n");
    const std::string link = dir.File("link.txt");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const HistoryEntry e = HistoryOf(PlanResult(), "rig.plan");
    std::string error;
    EXPECT_FALSE(AppendHistory(link, e, &error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    std::vector<HistoryEntry> runs;
    // Cleared so that the next check cannot pass on the message left by AppendHistory.
    error.clear();
    EXPECT_FALSE(ReadHistoryToAppend(link, &runs, &error));  // refused before a run
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    EXPECT_TRUE(ReadHistoryToAppend(dir.File("none.txt"), &runs, &error)) << error;
    EXPECT_TRUE(runs.empty());
    // The victim is a regular file, so it gets past the link check and is refused for its missing
    // header.
    EXPECT_FALSE(ReadHistoryToAppend(victim, &runs, &error));
    EXPECT_NE(error.find("not a history"), std::string::npos) << error;
    // Read after the attempts through the link, to show that none of them changed the target.
    EXPECT_EQ(testsupport::ReadFile(victim), "keep\n");
    EXPECT_FALSE(AppendHistory(fifo, e, &error));  // without a reader: refused at once
    std::vector<HistoryEntry> entries;
    EXPECT_FALSE(ReadHistory(fifo, &entries, &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

}  // namespace
}  // namespace acceptance
