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
    static std::string Bin(const std::string& name) { return testsupport::BinDir() + "/" + name; }
    static testsupport::ProcessResult Run(const std::vector<std::string>& argv) {
        return testsupport::Run(argv);
    }
    testsupport::TempDir dir_;
    std::string planes_, table_;
};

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
    EXPECT_NE(refused.err.find(": not replaced"), std::string::npos) << refused.err;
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
        EXPECT_NE(run.err.find(": not replaced"), std::string::npos) << run.err;
    }
    EXPECT_EQ(ReadFile(table_), before);
    const auto wrong = Run({Bin("coftool"), "report", planes_, table_, table_});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(ReadFile(table_), before);
}

// Headless chromium opens the page (a screenshot) and prints it to PDF; both
// are kept beside the test for a look.
TEST_F(ReportTest, ABrowserShowsAndPrintsIt) {
    REQUIRE_TOOL(testsupport::HaveProgram("chromium"), "chromium (Debian's, headless)");
    const std::string out = dir_.File("report.html");
    ASSERT_EQ(Run({Bin("coftool"), "report", planes_, table_, out, "--chisq",
                   dir_.File("out1.npy")})
                  .exitCode,
              0);
    const std::string kept = std::string(CALIB_REPORT_OUTPUT_DIR);
    const std::vector<std::string> browser = {"chromium", "--headless", "--no-sandbox",
                                              "--disable-gpu", "--no-first-run",
                                              "--user-data-dir=" + dir_.File("profile")};
    std::vector<std::string> shot = browser;
    shot.insert(shot.end(), {"--window-size=1000,1400", "--screenshot=" + kept + "/report.png",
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
