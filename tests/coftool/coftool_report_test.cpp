// coftool report: the calibration report of a table built by Mirelund from
// planegen's planes, in a folder whose name is hostile HTML.  Its sections and
// figures, its escaping, that it is self-contained (no script, nothing from
// the network), that it never replaces an input, and that a real browser
// (headless chromium) shows it and prints it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "lateralmodel.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

class ReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        planes_ = dir_.File("e<img src=x onerror=alert(1)>");
        fs::create_directories(planes_);
        auto made = Run({Bin("planegen"), "--size", "320x240", "--planes", "6", "--first", "0",
                         "--step", "5", "--spacing", "8", "--phase-noise", "0.01", "--seed", "3",
                         "--out", planes_});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        testsupport::ProcessOptions in;
        in.workingDirectory = planes_;
        made = testsupport::Run({Bin("mexrun"), "--nargout", "1", "--out", dir_.Path(), "Mirelund",
                                 "surfaces.cof", "320", "240", "6", "3", "10"},
                                in);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        testsupport::WriteFile(planes_ + "/fringecal.settings",
                               "fringecal-settings 1\nwidth 320\nheight 240\norder 3\n"
                               "intp_order 10\ntable <b>surfaces</b>.cof\n");
        table_ = planes_ + "/surfaces.cof";
    }
    // A drift history of three checks, the last one failing, its table word
    // hostile HTML, and a torn last line; and the figures of an acceptance
    // run as coftool acceptance --json writes them, with a position that could
    // not be measured and a figure without a limit.  extra: whole lines that
    // come before the torn one.
    void WriteDriftAndAcceptance(const std::string& extra = "") {
        history_ = dir_.File("drift.txt");
        testsupport::WriteFile(history_,
                               "fringecal-drift-history 1\n"
                               "# date bias_mm tilt_mm rms_mm tolerance_mm verdict table\n"
                               "2027-01-02T09:00:00Z 0.0012 0.0034 0.0101 0.05 pass 8c1f02d7\n"
                               "2027-01-03T09:30:00Z -0.0125 0.0061 0.0188 0.05 pass 8c1f02d7\n"
                               "2027-01-04T13:05:00Z -0.17493 0.0527899 0.181149 0.05 fail "
                               "<b>x</b>\n" +
                                   extra + "2027-01-05T10:00:00Z 9.75 9.75 9.75 0.05 pa");
        acceptance_ = dir_.File("acceptance.json");
        testsupport::WriteFile(
            acceptance_,
            "{\"kind\": \"fringecal-acceptance\", \"version\": 1, \"pass\": false, "
            "\"limits\": {\"PF\": 0.05, \"PS\": 0.03, \"SD\": null, \"F\": 0.08}, "
            "\"positions\": [{\"line\": 5, \"artefact\": \"sphere\", \"cloud\": "
            "\"e<img src=x onerror=alert(1)>.npy\", \"pass\": true, \"problem\": null, "
            "\"figures\": [{\"name\": \"PF\", \"value\": 0.0213, \"limit\": 0.05, "
            "\"within\": true}, {\"name\": \"PS\", \"value\": -0.0117, \"limit\": 0.03, "
            "\"within\": true}], \"spheres\": []}, {\"line\": 6, \"artefact\": \"ballbar\", "
            "\"cloud\": \"bar.npy\", \"pass\": true, \"problem\": null, \"figures\": "
            "[{\"name\": \"SD\", \"value\": 0.0421, \"limit\": null, \"within\": true}], "
            "\"spheres\": []}, {\"line\": 7, \"artefact\": \"plate\", \"cloud\": "
            "\"plate.npy\", \"pass\": false, \"problem\": null, \"figures\": "
            "[{\"name\": \"F\", \"value\": 0.0936, \"limit\": 0.08, \"within\": false}], "
            "\"spheres\": []}, {\"line\": 8, \"artefact\": \"plate\", \"cloud\": "
            "\"gone.npy\", \"pass\": false, \"problem\": \"cannot open <gone>.npy\", "
            "\"figures\": [], \"spheres\": []}]}\n");
    }
    static std::string Bin(const std::string& name) { return testsupport::BinDir() + "/" + name; }
    static testsupport::ProcessResult Run(const std::vector<std::string>& argv) {
        return testsupport::Run(argv);
    }
    testsupport::TempDir dir_;
    std::string planes_, table_, history_, acceptance_;
};

int Images(const std::string& html) {
    int images = 0;
    const std::string data = "src=\"data:image/png;base64,";
    for (std::size_t at = html.find(data); at != std::string::npos; at = html.find(data, at + 1))
        ++images;
    return images;
}

TEST_F(ReportTest, HoldsEverySectionEscapedAndSelfContained) {
    const std::string out = dir_.File("report.html");
    const auto run = Run({Bin("coftool"), "report", planes_, table_, out, "--chisq",
                          dir_.File("out1.npy")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string html = ReadFile(out);
    for (const char* section :
         {"<h1>Calibration report</h1>", "<h2>Table</h2>", "<h2>Settings</h2>", "<h2>Planes</h2>",
          "<h2>Held-out errors</h2>", "<h2>In-sample errors of the table</h2>",
          "<h2>Chi-square map</h2>", "<h2>Run log</h2>", "320 &times; 240 pixels, 3 coefficient",
          "<th class=\"t\">surface terms (intp_order)</th><td class=\"t\">10</td>",
          "no_img=6 intp_order=10", "<th>interior</th><th class=\"t\">all</th>"})
        EXPECT_NE(html.find(section), std::string::npos) << section;
    // Two pictures, embedded: the held-out chart and the chi-square map.
    int images = 0;
    const std::string data = "src=\"data:image/png;base64,";
    for (std::size_t at = html.find(data); at != std::string::npos; at = html.find(data, at + 1)) {
        const std::size_t begin = at + data.size(), end = html.find('"', begin);
        ASSERT_NE(end, std::string::npos);
        EXPECT_GT(end - begin, 1000u);
        EXPECT_EQ(html.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789+/=",
                                         begin),
                  end);
        ++images;
    }
    EXPECT_EQ(images, 2);
    // Every text from outside is escaped: the folder's name, the settings.
    EXPECT_EQ(html.find("<img src=x"), std::string::npos);
    EXPECT_NE(html.find("e&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_EQ(html.find("<b>surfaces</b>"), std::string::npos);
    EXPECT_NE(html.find("table &lt;b&gt;surfaces&lt;/b&gt;.cof"), std::string::npos);
    // No script, nothing to load from anywhere.
    for (const char* absent : {"<script", "http:", "https:", "<link", "@import", "url(", "<iframe"}) {
        const std::string text = absent;
        const std::string body = html.substr(html.find("<body>"));
        EXPECT_EQ(body.find(text), std::string::npos) << text;
    }
    EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
    // The checksum is the table's.
    const auto sum = Run({"sha256sum", table_});
    ASSERT_EQ(sum.exitCode, 0);
    EXPECT_NE(html.find("<code>" + sum.out.substr(0, 64) + "</code>"), std::string::npos);
}

// With --lateral, the lateral model's figures, its frame's note escaped; a
// model that is the output is refused too.
TEST_F(ReportTest, ShowsTheLateralModel) {
    lateral::Model model;
    model.width = 320;
    model.height = 240;
    model.boardColumns = 9;
    model.boardRows = 6;
    model.square = 20;
    model.reprojectionPx = 0.125;
    model.residualMm = 0.0117;
    model.boardHeights = {0, 15, 30};
    model.note = "board frame <X & Y>";
    model.a.assign(model.Pixels(), 0.f);
    model.b = model.c = model.d = model.a;
    std::string error;
    ASSERT_TRUE(lateral::Write(dir_.File("lateral.lat"), model, &error)) << error;
    const std::string out = dir_.File("report.html");
    const auto run = Run({Bin("coftool"), "report", planes_, table_, out, "--lateral",
                          dir_.File("lateral.lat")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string html = ReadFile(out);
    for (const char* text :
         {"<h2>Lateral model</h2>", "9 &times; 6 inner corners, squares of 20.000 mm",
          "0.000, 15.000, 30.000 mm", "0.125 px rms", "0.0117 mm rms",
          "board frame &lt;X &amp; Y&gt;"})
        EXPECT_NE(html.find(text), std::string::npos) << text;
    fs::create_symlink(dir_.File("lateral.lat"), dir_.File("model.html"));
    const auto refused = Run({Bin("coftool"), "report", planes_, table_, dir_.File("model.html"),
                              "--lateral", dir_.File("lateral.lat")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("would replace its input"), std::string::npos) << refused.err;
}

// With --drift, the trend chart and every whole check of the history, the
// latest marked and its verdict named; with --acceptance, every figure at
// every position with its limit and verdict.  Text from both files is
// escaped; a file of another kind is refused with the reason, and neither
// can be the report.
TEST_F(ReportTest, ShowsTheDriftHistoryAndTheAcceptanceFigures) {
    // The latest, a check of this very table, as coftool drift itself wrote it.
    const auto drift = Run({Bin("coftool"), "drift", planes_, table_, "--tolerance", "0.05",
                            "--history", dir_.File("own.txt")});
    ASSERT_LE(drift.exitCode, 1) << drift.err;
    const std::string own = ReadFile(dir_.File("own.txt"));
    WriteDriftAndAcceptance(own.substr(own.find('\n') + 1));
    const std::string out = dir_.File("report.html");
    const auto run = Run({Bin("coftool"), "report", planes_, table_, out, "--drift", history_,
                          "--acceptance", acceptance_});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string html = ReadFile(out);
    for (const char* text :
         {"<h2>Drift</h2>", "4 checks; the latest",
          "<td>2</td><td class=\"t n\">2027-01-03T09:30:00Z</td><td>-0.0125</td><td>0.0061</td>"
          "<td>0.0188</td><td>0.0500</td><td class=\"t pass\">pass</td>",
          "<tr><td>3</td><td class=\"t n\">2027-01-04T13:05:00Z</td><td>-0.1749</td>"
          "<td>0.0528</td><td>0.1811</td><td>0.0500</td><td class=\"t fail\">FAIL</td>"
          "<td class=\"t\"><code>&lt;b&gt;x&lt;/b&gt;</code></td>",
          "<tr class=\"latest\"><td>4</td>", "(this table)</td></tr>\n</table>",
          "<h2>Acceptance</h2>", "verdict: <span class=\"fail\">FAIL</span>",
          "<td class=\"t\">PF 0.0500</td><td class=\"t\">PS 0.0300</td><td class=\"t\">SD "
          "none</td><td class=\"t\">F 0.0800</td>",
          "<tr><td>5</td><td class=\"t\">sphere</td><td class=\"t\"><code>e&lt;img src=x "
          "onerror=alert(1)&gt;.npy</code></td><td class=\"t\">PS</td><td>-0.0117</td>"
          "<td>0.0300</td><td class=\"t pass\">within</td>",
          "<td class=\"t\">SD</td><td>0.0421</td><td>-</td><td class=\"t\">no limit</td>",
          "<td class=\"t\">F</td><td>0.0936</td><td>0.0800</td><td class=\"t fail\">BEYOND</td>",
          "<td class=\"t fail\">not measured: cannot open &lt;gone&gt;.npy</td>"})
        EXPECT_NE(html.find(text), std::string::npos) << text;
    // The latest check is this table's, so the summary names its verdict.
    const bool ownPass = own.find(" pass ") != std::string::npos;
    EXPECT_NE(html.find(ownPass ? "<span class=\"pass\">pass</span> (|bias|"
                                : "<span class=\"fail\">FAIL</span> (|bias|"),
              std::string::npos);
    // The torn line is left out; the chart joins the held-out chart.
    EXPECT_EQ(html.find("9.75"), std::string::npos);
    EXPECT_EQ(Images(html), 2);
    EXPECT_NE(html.find("alt=\"drift trend\""), std::string::npos);
    EXPECT_EQ(html.find("<img src=x"), std::string::npos);
    EXPECT_EQ(html.find("<b>x"), std::string::npos);
    EXPECT_EQ(html.find("<gone>"), std::string::npos);

    // Files of another kind, refused with the reason; nothing written.
    testsupport::WriteFile(dir_.File("spheres.json"),
                           "{\"kind\": \"fringecal-spheres\", \"version\": 1, \"spheres\": []}\n");
    testsupport::WriteFile(dir_.File("newer.json"),
                           "{\"kind\": \"fringecal-acceptance\", \"version\": 2}\n");
    testsupport::WriteFile(dir_.File("cut.json"), ReadFile(acceptance_).substr(0, 200));
    struct Wrong {
        std::vector<std::string> option;
        const char* reason;
    };
    const Wrong wrongs[] = {
        {{"--acceptance", dir_.File("spheres.json")},
         "its kind is 'fringecal-spheres', expected 'fringecal-acceptance'"},
        {{"--acceptance", dir_.File("newer.json")}, "a version this program does not read"},
        {{"--acceptance", dir_.File("cut.json")}, "not a JSON object"},
        {{"--acceptance", history_}, "not a JSON object"},
        {{"--drift", acceptance_}, "not a drift history"},
    };
    for (const Wrong& wrong : wrongs) {
        SCOPED_TRACE(wrong.option[1]);
        std::vector<std::string> argv = {Bin("coftool"), "report", planes_, table_,
                                         dir_.File("wrong.html")};
        argv.insert(argv.end(), wrong.option.begin(), wrong.option.end());
        const auto refused = Run(argv);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.err.find(wrong.reason), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(dir_.File("wrong.html")));
    }
    // Neither input is ever the report.
    const std::string historyBefore = ReadFile(history_), jsonBefore = ReadFile(acceptance_);
    fs::create_symlink(history_, dir_.File("history.html"));
    ASSERT_EQ(link(acceptance_.c_str(), dir_.File("json.html").c_str()), 0);
    for (const char* name : {"history.html", "json.html"}) {
        SCOPED_TRACE(name);
        const auto refused = Run({Bin("coftool"), "report", planes_, table_, dir_.File(name),
                                  "--drift", history_, "--acceptance", acceptance_});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.err.find("would replace its input"), std::string::npos) << refused.err;
    }
    EXPECT_EQ(ReadFile(history_), historyBefore);
    EXPECT_EQ(ReadFile(acceptance_), jsonBefore);
}

// An output that is an input (itself, or through a hard or symbolic link) is
// refused, naming both, and the input stays as it was.
TEST_F(ReportTest, NeverReplacesAnInput) {
    const std::string before = ReadFile(table_);
    ASSERT_EQ(link(table_.c_str(), dir_.File("hard.html").c_str()), 0);
    fs::create_symlink(table_, dir_.File("soft.html"));
    fs::create_symlink(planes_ + "/plane2.txt", dir_.File("plane.html"));
    for (const char* name : {"hard.html", "soft.html", "plane.html"}) {
        SCOPED_TRACE(name);
        const auto run = Run({Bin("coftool"), "report", planes_, table_, dir_.File(name)});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("would replace its input"), std::string::npos) << run.err;
    }
    EXPECT_EQ(ReadFile(table_), before);
    const auto wrong = Run({Bin("coftool"), "report", planes_, table_, table_});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(ReadFile(table_), before);
}

// Headless chromium opens the page with every section (a screenshot) and
// prints it to PDF; both are kept beside the test for a look.
TEST_F(ReportTest, ABrowserShowsAndPrintsIt) {
    REQUIRE_TOOL(testsupport::HaveProgram("chromium"), "chromium (Debian's, headless)");
    WriteDriftAndAcceptance();
    const std::string out = dir_.File("report.html");
    ASSERT_EQ(Run({Bin("coftool"), "report", planes_, table_, out, "--chisq",
                   dir_.File("out1.npy"), "--drift", history_, "--acceptance", acceptance_})
                  .exitCode,
              0);
    const std::string kept = std::string(CALIB_REPORT_OUTPUT_DIR);
    const std::vector<std::string> browser = {"chromium", "--headless", "--no-sandbox",
                                              "--disable-gpu", "--no-first-run",
                                              "--user-data-dir=" + dir_.File("profile")};
    std::vector<std::string> shot = browser;
    // Tall enough for the whole page, down to the drift and acceptance tables.
    shot.insert(shot.end(), {"--window-size=1000,4200", "--screenshot=" + kept + "/report.png",
                             "file://" + out});
    std::vector<std::string> print = browser;
    print.insert(print.end(),
                 {"--no-pdf-header-footer", "--print-to-pdf=" + kept + "/report.pdf", "file://" + out});
    fs::remove(kept + "/report.png");
    fs::remove(kept + "/report.pdf");
    const auto shown = Run(shot);
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    const auto printed = Run(print);
    ASSERT_EQ(printed.exitCode, 0) << printed.err;
    const std::string png = ReadFile(kept + "/report.png");
    const std::string pdf = ReadFile(kept + "/report.pdf");
    EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    EXPECT_GT(png.size(), 20000u);
    EXPECT_EQ(pdf.compare(0, 5, "%PDF-"), 0);
    // A page of A4 (595 x 842 points), more than one of them.
    EXPECT_NE(pdf.find("/MediaBox [0 0 594.95996 841.91998]"), std::string::npos);
    int pages = 0;
    const std::string page = "/Type /Page";
    for (std::size_t at = pdf.find(page); at != std::string::npos; at = pdf.find(page, at + 1))
        pages += at + page.size() < pdf.size() && pdf[at + page.size()] != 's';
    EXPECT_GE(pages, 2);
}

}  // namespace
