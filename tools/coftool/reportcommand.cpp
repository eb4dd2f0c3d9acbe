/*
 * Gathers what is known of one calibration and writes it as a single HTML page. ReportCommand
 * reads the table, the run log beside it, the plane files and the optional inputs, has the
 * held-out and in-sample errors computed, and appends the page section by section to one string
 * that is saved in one call at the end. Text from files goes through Escape, and pictures go
 * through PngImage, which turns them into data inside the page. The checksums and the base64 come
 * from a module that Digests loads once. A missing run log or settings file does not stop the
 * report, whereas an unreadable table or optional input does.
 */
#include "reportcommand.h"
#include "libraries.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "acceptancerecord.h"
#include "cli.h"
#include "digestmodule.h"
#include "coefficientfile.h"
#include "heatmap.h"
#include "history.h"
#include "lateralmodel.h"
#include "maps.h"
#include "plot.h"
#include "qualitycharts.h"
#include "regularinput.h"
#include "replacefile.h"
#include "toolmodule.h"
#include "uncertaintycommands.h"
#include "uncertaintymodel.h"
#include "validation.h"

namespace coftool {

// That nothing is loaded from elsewhere rests on PngImage, which embeds the pictures, and on the
// Content-Security-Policy that ReportCommand writes into the head. The options are spelled again
// in the ParseArgs call, so a new one has to be added in both places.
const char kReportHelp[] =
    "usage: coftool report PLANEDIR TABLE OUT.html [--order O] [--intp I]\n"
    "                      [--chisq MAP] [--planes N] [--lateral MODEL]\n"
    "                      [--drift HISTORY] [--acceptance JSON]\n"
    "\n"
    "Writes a calibration report: one self-contained HTML page (pictures embedded,\n"
    "nothing loaded from elsewhere, no script), laid out to be printed.  It holds\n"
    "the date, the table's size, order and SHA-256 checksum, the settings (the\n"
    "run log's and those of PLANEDIR/fringecal.settings), the plane files, the\n"
    "held-out errors of every plane with their chart (validate), the table's\n"
    "in-sample errors (check), the run log's figures and, with --chisq, the\n"
    "per-pixel chi-square map that Mirelund returned (.npy or float TIFF), and\n"
    "with --lateral the lateral model's figures (coftool lateral), with --drift\n"
    "the trend and checks of a drift history (coftool drift --history) and with\n"
    "--acceptance the figures of an acceptance run (coftool acceptance --json).\n"
    "\n"
    "  --order O   the polynomial's coefficients (default: the table's matrices)\n"
    "  --intp I    the phase surfaces' terms (default: the run log's intp_order)\n"
    "  --chisq MAP the chi-square map to draw\n"
    "  --planes N  read exactly N plane files\n"
    "  --lateral MODEL  the lateral model (.lat) that makes the heights metric\n"
    "  --drift HISTORY  a drift history: its trend and every check, the latest\n"
    "                   verdict marked\n"
    "  --acceptance JSON  the figures of every position, the limits and the\n"
    "                   verdict of coftool acceptance PLAN --json JSON\n"
    "\n"
    "OUT must end in .html and may not be one of the inputs.\n";

namespace {

// Text from files, folder names and settings as HTML text.
std::string Escape(const std::string& text) {
    // One pass over the input builds a new string, so an ampersand that a replacement brings in is
    // not escaped again. Both kinds of quotes are replaced too, which lets the result stand inside
    // an attribute, as the alt text in PngImage does. Text that already is HTML, such as the
    // result of Grouped, must not be passed through here.
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                // Control characters other than newline and tab become the replacement character,
                // a carriage return among them. The loop's unsigned char matters here: as negative
                // values the bytes of UTF-8 text would be less than 0x20 and be replaced as well.
                if (c < 0x20 && c != '\n' && c != '\t')
                    out += "&#xfffd;";
                else
                    out += static_cast<char>(c);
        }
    }
    return out;
}

// NaN and infinities become a dash, which the tables rely on for figures that do not exist, such
// as the limit of a figure without one. Otherwise 1.23456 with 3 digits gives 1.235.
std::string Fixed(double v, int digits) {
    if (!std::isfinite(v))
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// A whole number with its thousands apart.
std::string Grouped(std::size_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A separator goes in where the digits still to come are a multiple of three. For 1234567
        // that is at k = 1, with 6 left, and at k = 4, with 3 left, giving 1 234 567. The test k >
        // 0 keeps 123456 from starting with a separator. The separator is an HTML entity, so the
        // result is meant for the page alone.
        if (k > 0 && (digits.size() - k) % 3 == 0)
            out += "&#8239;";
        out += digits[k];
    }
    return out;
}

// Turns the refusal of the regularinput reader into a message that names the file. limit is the
// largest size accepted in bytes; a larger file is refused, not cut short.
bool ReadWhole(const std::string& path, std::size_t limit, std::string* text, std::string* error) {
    const regularinput::Status read = regularinput::ReadWhole(path, limit, text);
    switch (read.refusal) {
    case regularinput::Refusal::kNone:
        return true;
    case regularinput::Refusal::kCannotOpen:
        *error = path + ": " + std::strerror(read.error);
        return false;
    // A failed stat and a file that is not regular get the same message, since in neither case is
    // the path known to be a regular file.
    case regularinput::Refusal::kCannotStat:
    case regularinput::Refusal::kNotRegular:
        *error = path + ": not a regular file";
        return false;
    case regularinput::Refusal::kTooLarge:
        *error = path + ": larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    // Reached only if refusal holds a value that the switch does not name; such a value counts as
    // a failure.
    return false;
}

// The module of the SHA-256 and base64, loaded once (null when it cannot be,
// with the reason in why).
const DigestFunctions* Digests(std::string* why) {
    // Declared before module because the initialiser of module writes the reason into it. It is
    // static so that later calls can still report the reason of the one attempt.
    static std::string failure;
    // The lambda runs on the first call only, and its result is kept even when it is null: a
    // failed load is not tried again in the same run.
    static const DigestFunctions* const module = [] {
        using Getter = const DigestFunctions* (*)();
        // The cast takes the type of the symbol on trust, as a symbol looked up at run time
        // carries none. The version is compared below before one of the module's functions is
        // called.
        auto get = reinterpret_cast<Getter>(
            LoadToolModule(kDigestModuleName, kDigestFunctionsSymbol, &failure));
        const DigestFunctions* got = get ? get() : nullptr;
        if (got == nullptr || got->version != kDigestFunctionsVersion) {
            // Two cases share this message: without a getter the loader's reason is appended, and
            // with one the module was found but gave no functions or another version.
            failure = std::string("cannot load the report's module ") + kDigestModuleName + ": " +
                      (get ? "it is not the module of this coftool" : failure);
            return static_cast<const DigestFunctions*>(nullptr);
        }
        return got;
    }();
    if (module == nullptr && why != nullptr)
        *why = failure;
    return module;
}

// The SHA-256 of a file, in hexadecimal; empty when it cannot be read.
std::string Sha256(const std::string& path) {
    // ReportCommand has made sure of the module before it gets here, so the reason is not asked
    // for.
    const DigestFunctions* digests = Digests(nullptr);
    return digests ? digests->sha256File(path) : std::string();
}

// A picture as an embedded PNG: written to a private folder, read back.
std::string PngImage(const Picture& picture, const std::string& alt, std::string* error) {
    // mkdtemp writes the folder's final name over the X's, so this has to be a writable array and
    // not a pointer to a literal. The folder it makes is open to its owner only, and its name is
    // new, so two reports running at once do not share a picture file.
    char folder[] = "/tmp/coftool-report.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        *error = std::string("cannot make a private folder: ") + std::strerror(errno);
        return "";
    }
    const std::string file = std::string(folder) + "/picture.png";
    std::string bytes;
    // The reading is skipped when the writing failed, so error keeps the first cause.
    const bool ok = WritePng(file, picture, error) && ReadWhole(file, 1u << 30, &bytes, error);
    // The clearing up comes before the test of ok, so the file and its folder are removed after a
    // failure too. The file has to go first, because rmdir removes only an empty folder.
    unlink(file.c_str());
    rmdir(folder);
    if (!ok)
        return "";
    const DigestFunctions* digests = Digests(error);
    if (digests == nullptr)
        return "";
    const std::string encoded = digests->base64(bytes);
    // The picture goes in as a data URL, the one source of images that the page's policy admits.
    // An empty string stands for failure in this function, and the callers test for it.
    return "<img alt=\"" + Escape(alt) + "\" src=\"data:image/png;base64," + encoded + "\">";
}

// "KEY=VALUE" pairs of the run log, in their order.
std::vector<std::pair<std::string, std::string>> RunLogFigures(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> figures;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        // Tokens end at white space and are split at their first equals sign: 'a=b=c' gives the
        // key a and the value b=c. Tokens without the sign or with nothing before it are passed
        // over, so ordinary words in the log do no harm. An empty value is kept.
        const std::string::size_type equals = token.find('=');
        if (equals != std::string::npos && equals > 0)
            figures.emplace_back(token.substr(0, equals), token.substr(equals + 1));
    }
    return figures;
}

std::string Figure(const std::vector<std::pair<std::string, std::string>>& figures,
                   const std::string& key) {
    // The first pair with the key wins when a key occurs twice. An absent key gives an empty
    // string, which shows as an empty cell, or as 0 where the caller turns it into a number.
    for (const auto& f : figures) {
        if (f.first == key)
            return f.second;
    }
    return "";
}

// The cells stand in the order samples, rms, p99, max, mean, and the header rows of the held-out
// and in-sample tables have to keep it. The factor 1000 turns millimetres into micrometres: an rms
// of 0.0123 mm shows as 12.3.
std::string StatsCells(const validation::Stats& s) {
    return "<td>" + Grouped(s.count) + "</td><td>" + Fixed(1000 * s.rms, 1) + "</td><td>" +
           Fixed(1000 * s.p99, 1) + "</td><td>" + Fixed(1000 * s.max, 1) + "</td><td>" +
           Fixed(1000 * s.mean, 1) + "</td>";
}

// The class names are those that ReportCommand writes: t aligns text to the left, n keeps a date
// on one line, latest marks the last drift check, and pass and fail colour a verdict. The print
// rules try to keep tables and pictures from being split between pages.
const char kStyle[] =
    "body{font-family:'DejaVu Sans',sans-serif;font-size:11pt;margin:2em;color:#111}"
    "h1{font-size:18pt;margin-bottom:0.2em}h2{font-size:13pt;margin-top:1.4em;"
    "border-bottom:1px solid #999}table{border-collapse:collapse;margin:0.5em 0}"
    "td,th{border:1px solid #bbb;padding:2px 8px;text-align:right}"
    "th{background:#eee}td.t,th.t{text-align:left}img{max-width:100%;height:auto}"
    "code{font-size:9.5pt;word-break:break-all}.note{color:#555;font-size:9.5pt}"
    "section{break-inside:avoid}tr.latest td{background:#fff1b8;font-weight:bold}"
    "td.n{white-space:nowrap}.pass{color:#14632b}.fail{color:#a3120c;font-weight:bold}"
    "@media print{body{margin:0}h2{break-after:avoid}table,img,section{break-inside:avoid}}"
    "@page{size:A4;margin:15mm}";

}  // namespace

// Runs in the order read, test the output name, compute, build, save. The inputs are collected
// along the way, and the test has to wait until the plane files are known. Most failures return
// before the page is saved, so an existing report is not replaced by half of a new one.
int ReportCommand(int argc, char** argv) {
    const char* cmd = "report";
    Parsed p = ParseArgs(argc, argv,
                         {{"--order", 1}, {"--intp", 1}, {"--chisq", 1}, {"--planes", 1},
                          {"--lateral", 1}, {"--drift", 1}, {"--acceptance", 1}});
    if (p.help)
        return Help(kReportHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 3)
        return Usage(cmd, "expected a folder of plane files, a coefficient file and OUT.html");
    const std::string folder = p.positional[0], tablePath = p.positional[1],
                      out = p.positional[2];
    // The least length of 6 asks for a name before the ending: 'a.html' passes, '.html' alone does
    // not.
    if (out.size() < 6 || out.compare(out.size() - 5, 5, ".html") != 0)
        return Usage(cmd, "the report is an HTML page: its name must end in .html");
    std::string moduleError;
    // Asked for at the start so that a missing module shows up before the files are read and the
    // planes are fitted. The later calls get the same stored pointer.
    if (Digests(&moduleError) == nullptr)
        return Failure(cmd, moduleError);
    // An option that was not given returns true and leaves the value as it was. Since the callers'
    // lower limit is 1, a 0 afterwards can only mean not given, and the defaults below depend on
    // that. Trailing characters are refused, and a number too large for a long comes back from
    // strtol as the largest long, which lies above the limits used here.
    const auto number = [&](const char* name, int low, int high, int* value) {
        const std::vector<std::string>* v = p.Option(name);
        if (v == nullptr)
            return true;
        char* end = nullptr;
        const long n = std::strtol(v->at(0).c_str(), &end, 10);
        if (v->at(0).empty() || *end != '\0' || n < low || n > high)
            return false;
        *value = static_cast<int>(n);
        return true;
    };
    int order = 0, intp = 0, planeCount = 0;
    if (!number("--order", 1, 1000, &order) || !number("--intp", 1, 1000, &intp) ||
        !number("--planes", 1, 1000000, &planeCount))
        return Usage(cmd, "--order and --intp take a whole number from 1 to 1000, --planes from 1");
    std::string error;
    const std::vector<std::string>* chisqOption = p.Option("--chisq");
    // The run log is looked for beside the table, with the last three characters of the name
    // replaced: 'run/table.cof' gives 'run/table.err'. The ending thus has to have three letters
    // for the log to be found.
    const std::string runLogPath =
        tablePath.size() >= 3 ? tablePath.substr(0, tablePath.size() - 3) + "err" : "";
    // This list is what OUT may not overwrite. The run log and the settings file are entered
    // whether or not they can be read, and the optional inputs and the plane files are added as
    // they come up.
    std::vector<std::string> inputs = {tablePath, runLogPath, folder + "/fringecal.settings"};
    if (chisqOption)
        inputs.push_back(chisqOption->at(0));
    const std::vector<std::string>* lateralOption = p.Option("--lateral");
    lateral::Model model;
    if (lateralOption) {
        inputs.push_back(lateralOption->at(0));
        if (!lateral::Read(lateralOption->at(0), &model, &error))
            return Failure(cmd, error);
    }

    const std::vector<std::string>* driftOption = p.Option("--drift");
    std::vector<uncertainty::HistoryEntry> history;
    if (driftOption) {
        inputs.push_back(driftOption->at(0));
        if (!uncertainty::ReadHistory(driftOption->at(0), &history, &error))
            return Failure(cmd, error);
    }
    const std::vector<std::string>* acceptanceOption = p.Option("--acceptance");
    acceptance::AcceptanceRecord accepted;
    if (acceptanceOption) {
        const std::string& path = acceptanceOption->at(0);
        inputs.push_back(path);
        std::string text;
        // The limit is 16 MiB, 16777216 bytes. A file that cannot be read is not parsed, so error
        // names the step that failed.
        if (!ReadWhole(path, 16u << 20, &text, &error) ||
            !acceptance::ParseAcceptanceRecord(text, path, &accepted, &error))
            return Failure(cmd, error);
    }

    tablebuilder::coefficientfile::Table table;
    if (!tablebuilder::coefficientfile::Read(tablePath, &table, &error))
        return Failure(cmd, error);
    if (table.MatrixCount() == 0)
        return Failure(cmd, tablePath + " holds no coefficients");
    std::string runLog;
    std::string runLogProblem;
    // A run log that cannot be read is no error: the reason is kept apart in runLogProblem and
    // printed in the page's last section. The text is cleared so that an empty string stands for
    // no log from here on.
    if (!ReadWhole(runLogPath, 1u << 20, &runLog, &runLogProblem))
        runLog.clear();
    const auto figures = RunLogFigures(runLog);
    // The default order is the number of the table's matrices, so the held-out fit uses as many
    // coefficients as the table itself.
    if (order == 0)
        order = table.MatrixCount();
    // atoi gives 0 for an empty string or a word, so a log without a usable intp_order falls into
    // the range test below and the user is asked for --intp. An --intp from the command line takes
    // precedence over the log.
    if (intp == 0)
        intp = std::atoi(Figure(figures, "intp_order").c_str());
    if (intp < 1 || intp > 1000)
        return Usage(cmd, "the run log names no intp_order: give --intp");
    std::string settings, settingsProblem;
    // When the file is missing or over 65536 bytes, the page goes without its paragraph on the
    // settings, and the reason is not shown.
    const bool haveSettings =
        ReadWhole(folder + "/fringecal.settings", 65536, &settings, &settingsProblem);

    std::vector<validation::Plane> planes;
    if (!validation::ReadPlanes(folder, planeCount, &planes, &error))
        return Failure(cmd, error);
    // The names of the plane files are known only after the folder was read, so they join the
    // inputs here, just ahead of the test of OUT.
    for (const validation::Plane& plane : planes)
        inputs.push_back(plane.path);
    CommandFiles files;
    for (const std::string& input : inputs)
        files.Input(input);
    int status = kOk;
    if (!files.Output(cmd, out, &status))
        return status;
    // A reason that is not empty means that the held-out fit cannot be made with these planes,
    // order and terms. The report is still written, with the reason in place of the table and
    // chart; held then stays empty and must not be used.
    const std::string reason = validation::Unfittable(planes, order, intp);
    validation::Result held;
    if (reason.empty()) {
        validation::Options options;
        options.keepErrors = true;
        held = validation::Validate(planes, order, intp, options);
    }
    // Measures the planes with the table as it was read, without a new fit, so these figures exist
    // even when the held-out ones do not.
    const validation::CheckResult checked = validation::Check(planes, table);

    const std::time_t now = std::time(nullptr);
    char date[64];
    // gmtime matches the UTC that the format prints after the time.
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    const auto& h = table.header;
    // The policy blocks loading in general and then admits two things: images from data URLs and
    // the inline style sheet. A script, font or outside image added to the page would not work
    // unless the policy is changed with it.
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "img-src data:; style-src 'unsafe-inline'\">\n<title>Calibration report: " +
        Escape(tablePath) + "</title>\n<style>" + kStyle + "</style></head><body>\n";
    html += "<h1>Calibration report</h1>\n<p class=\"note\">" + std::string(date) +
            ", written by coftool report</p>\n";
    html += "<h2>Table</h2>\n<table><tr><th class=\"t\">file</th><td class=\"t\"><code>" +
            Escape(tablePath) + "</code></td></tr>\n<tr><th class=\"t\">size</th><td class=\"t\">" +
            std::to_string(h.width) + " &times; " + std::to_string(h.height) +
            " pixels, " + std::to_string(h.matrixCount) +
            " coefficient matrices</td></tr>\n<tr><th class=\"t\">SHA-256</th><td class=\"t\">"
            "<code>" + Escape(Sha256(tablePath)) + "</code></td></tr>\n</table>\n";

    // Shows the folder's full path, so that a report made with '.' still tells where the planes
    // were. realpath returns memory that has to be freed, or null on failure, when the path is
    // shown as typed; free accepts the null.
    char* real = realpath(folder.c_str(), nullptr);
    const std::string shownFolder = real != nullptr ? real : folder;
    std::free(real);
    html += "<h2>Settings</h2>\n<table><tr><th class=\"t\">plane folder</th><td class=\"t\"><code>" +
            Escape(shownFolder) + "</code></td></tr>\n<tr><th class=\"t\">order</th><td class=\"t\">" +
            std::to_string(order) + "</td></tr>\n<tr><th class=\"t\">surface terms "
            "(intp_order)</th><td class=\"t\">" + std::to_string(intp) +
            "</td></tr>\n<tr><th class=\"t\">planes</th><td class=\"t\">" +
            std::to_string(planes.size()) + "</td></tr>\n</table>\n";
    if (haveSettings)
        html += "<p>fringecal.settings of the plane folder:</p>\n<pre>" + Escape(settings) +
                "</pre>\n";

    html += "<h2>Planes</h2>\n<table><tr><th>plane</th><th>samples</th><th>mean height "
            "(mm)</th><th>phase surface rms</th></tr>\n";
    // The surface rms is looked up in the run log under prms and the plane's number, such as prms3
    // for plane 3. Without that entry the cell stays empty.
    for (const validation::Plane& plane : planes) {
        html += "<tr><td>" + std::to_string(plane.number) + "</td><td>" +
                Grouped(plane.samples.size()) + "</td><td>" + Fixed(plane.meanHeight, 3) +
                "</td><td>" + Escape(Figure(figures, "prms" + std::to_string(plane.number))) +
                "</td></tr>\n";
    }
    html += "</table>\n";

    html += "<h2>Held-out errors</h2>\n";
    if (!reason.empty()) {
        html += "<p>Not computed: " + Escape(reason) + "</p>\n";
    } else {
        html += "<p>Each plane left out of the fit and measured as a flat object; order " +
                std::to_string(order) + ", " + std::to_string(intp) +
                " surface terms; lengths in &micro;m.</p>\n<table><tr><th>plane</th>"
                "<th class=\"t\">role</th><th>samples</th><th>rms</th><th>p99</th><th>max</th>"
                "<th>mean</th></tr>\n";
        for (const validation::PlaneResult& pr : held.planes)
            html += "<tr><td>" + std::to_string(pr.plane) + "</td><td class=\"t\">" +
                    validation::RoleName(pr.role) + "</td>" + StatsCells(pr.stats) + "</tr>\n";
        html += "<tr><th>interior</th><th class=\"t\">all</th>" + StatsCells(held.heldout) +
                "</tr>\n</table>\n";
        // A picture that cannot be made ends the whole command, rather than leaving a page with a
        // gap.
        const std::string chart =
            PngImage(DrawErrorChart(HeldOutChart(held, order, intp)), "held-out errors", &error);
        if (chart.empty())
            return Failure(cmd, error);
        html += "<section><p>" + chart + "</p></section>\n";
    }

    html += "<h2>In-sample errors of the table</h2>\n<table><tr><th>plane</th><th>samples</th>"
            "<th>rms</th><th>p99</th><th>max</th><th>mean</th></tr>\n";
    for (const validation::CheckPlane& cp : checked.planes)
        html += "<tr><td>" + std::to_string(cp.plane) + "</td>" + StatsCells(cp.stats) + "</tr>\n";
    html += "<tr><th>all</th>" + StatsCells(checked.all) + "</tr>\n</table>\n";
    if (checked.outside > 0)
        html += "<p class=\"note\">" + Grouped(checked.outside) +
                " samples lie outside the table and are left out.</p>\n";

    html += "<section><h2>Chi-square map</h2>\n";
    if (chisqOption) {
        Map map;
        // The map is read only here, after the fits, so a wrong --chisq file shows up late but
        // still before the page is saved.
        if (!ReadSingleMap(chisqOption->at(0), &map, &error))
            return Failure(cmd, error);
        double lo = 0, hi = 0;
        if (!FiniteRange(map, &lo, &hi))
            return Failure(cmd, chisqOption->at(0) + " holds no finite value");
        // A map with one value throughout has no span for the colour scale, so the top is moved up
        // by 1: a constant 0.002 is drawn and captioned as 0.002000 to 1.002000.
        if (hi <= lo)
            hi = lo + 1;
        HeatMapText chisqText;
        chisqText.title = "Per-pixel chi-square of the fit";
        // The label is drawn into the picture and takes the superscript as a character; the
        // caption below is HTML and takes the entity.
        chisqText.barLabel = "chi-square [mm\u00b2]";
        const std::string picture =
            PngImage(RenderHeatMap(map, lo, hi, chisqText), "per-pixel chi-square", &error);
        if (picture.empty())
            return Failure(cmd, error);
        html += "<p>Per-pixel chi-square of the fit (mm&sup2;), " + Fixed(lo, 6) + " to " +
                Fixed(hi, 6) + ":</p>\n<p>" + picture + "</p>\n";
    } else {
        html += "<p class=\"note\">Not given (--chisq: the map that Mirelund returns).</p>\n";
    }
    html += "</section>\n";

    if (lateralOption) {
        // A model whose size differs from the table's is not refused; the table's size is added in
        // brackets so that the reader sees the mismatch.
        html += "<section><h2>Lateral model</h2>\n<table><tr><th class=\"t\">file</th>"
                "<td class=\"t\"><code>" + Escape(lateralOption->at(0)) +
                "</code></td></tr>\n<tr><th class=\"t\">size</th><td class=\"t\">" +
                std::to_string(model.width) + " &times; " + std::to_string(model.height) +
                " pixels" +
                (model.width == h.width && model.height == h.height
                     ? std::string()
                     : std::string(" (the table is ") + std::to_string(h.width) + " &times; " +
                           std::to_string(h.height) + ")") +
                "</td></tr>\n<tr><th class=\"t\">board</th><td class=\"t\">" +
                std::to_string(model.boardColumns) + " &times; " +
                std::to_string(model.boardRows) + " inner corners, squares of " +
                Fixed(model.square, 3) + " mm</td></tr>\n<tr><th class=\"t\">heights</th>"
                "<td class=\"t\">";
        // The separator goes before every height but the first, so a list of one has none.
        for (std::size_t k = 0; k < model.boardHeights.size(); ++k)
            html += (k ? ", " : "") + Fixed(model.boardHeights[k], 3);
        html += " mm</td></tr>\n<tr><th class=\"t\">corner reprojection</th><td class=\"t\">" +
                Fixed(model.reprojectionPx, 3) +
                " px rms</td></tr>\n<tr><th class=\"t\">fit residual</th><td class=\"t\">" +
                Fixed(model.residualMm, 4) + " mm rms</td></tr>\n<tr><th class=\"t\">frame"
                "</th><td class=\"t\">" + Escape(model.note) +
                "</td></tr>\n<tr><th class=\"t\">SHA-256</th><td class=\"t\"><code>" +
                Escape(Sha256(lateralOption->at(0))) + "</code></td></tr>\n</table></section>\n";
    }

    if (driftOption) {
        html += "<h2>Drift</h2>\n<p>Drift history <code>" + Escape(driftOption->at(0)) +
                "</code>";
        // A history without entries is a valid input. It has to be told apart before back() is
        // called, which needs at least one entry.
        if (history.empty()) {
            html += ": no drift check yet.</p>\n";
        } else {
            // The latest check is the last entry in the order of the file; the dates are not
            // compared.
            const uncertainty::HistoryEntry& last = history.back();
            // The verdict is the one stored in the history, not worked out again. The sum beside
            // it is for the reader: a bias of -0.012 and a tilt of 0.005 show as 0.0170 mm against
            // the tolerance.
            html += ", " + std::to_string(history.size()) + " check" +
                    (history.size() == 1 ? "" : "s") + "; the latest, " + Escape(last.date) +
                    ": <span class=\"" + (last.pass ? "pass\">pass" : "fail\">FAIL") +
                    "</span> (|bias| + tilt " + Fixed(std::fabs(last.bias) + last.tilt, 4) +
                    " mm, tolerance " + Fixed(last.tolerance, 4) + " mm).</p>\n";
            const std::string chart =
                PngImage(DrawLineChart(DriftTrendChart(history)), "drift trend", &error);
            if (chart.empty())
                return Failure(cmd, error);
            html += "<section><p>" + chart + "</p></section>\n";
            // The table's checksum in the text form that the history holds, so that plain string
            // comparison finds the checks made with this very table. Rows of other tables stay in
            // the list without the mark.
            const std::string ours = uncertainty::ChecksumText(uncertainty::TableChecksum(table));
            html += "<table><tr><th>check</th><th class=\"t\">date (UTC)</th><th>bias (mm)</th>"
                    "<th>tilt (mm)</th><th>rms (mm)</th><th>tolerance (mm)</th>"
                    "<th class=\"t\">verdict</th><th class=\"t\">table (CRC-32)</th></tr>\n";
            for (std::size_t k = 0; k < history.size(); ++k) {
                const uncertainty::HistoryEntry& e = history[k];
                html += std::string(k + 1 == history.size() ? "<tr class=\"latest\">" : "<tr>") +
                        "<td>" + std::to_string(k + 1) + "</td><td class=\"t n\">" +
                        Escape(e.date) + "</td><td>" + Fixed(e.bias, 4) + "</td><td>" +
                        Fixed(e.tilt, 4) + "</td><td>" + Fixed(e.rms, 4) + "</td><td>" +
                        Fixed(e.tolerance, 4) + "</td><td class=\"t " +
                        (e.pass ? "pass\">pass" : "fail\">FAIL") + "</td><td class=\"t\"><code>" +
                        Escape(e.table) + "</code>" + (e.table == ours ? " (this table)" : "") +
                        "</td></tr>\n";
            }
            html += "</table>\n";
        }
    }

    if (acceptanceOption) {
        // The names are matched to accepted.limits by index, so their order has to stay that of
        // the record.
        const char* limitNames[] = {"PF", "PS", "SD", "F"};
        html += "<h2>Acceptance</h2>\n<p>Figures of <code>" + Escape(acceptanceOption->at(0)) +
                "</code> (coftool acceptance), lengths in mm; verdict: <span class=\"" +
                (accepted.pass ? "pass\">pass</span> (every figure within its limit)"
                               : "fail\">FAIL</span> (a figure beyond its limit, or a position "
                                 "not measured)") +
                ".</p>\n<table><tr><th class=\"t\">limits</th>";
        for (int k = 0; k < 4; ++k)
            html += "<td class=\"t\">" + std::string(limitNames[k]) + " " +
                    (std::isnan(accepted.limits[k]) ? std::string("none")
                                                    : Fixed(accepted.limits[k], 4)) +
                    "</td>";
        html += "</tr></table>\n<table><tr><th>plan line</th><th class=\"t\">artefact</th>"
                "<th class=\"t\">cloud</th><th class=\"t\">figure</th><th>value</th>"
                "<th>limit</th><th class=\"t\">verdict</th></tr>\n";
        for (const acceptance::RecordedPosition& r : accepted.positions) {
            // The three leading cells are built once and repeated for each figure of the position,
            // so a position with four figures takes four full rows.
            const std::string head = "<tr><td>" + std::to_string(r.line) +
                                     "</td><td class=\"t\">" + Escape(r.artefact) +
                                     "</td><td class=\"t\"><code>" + Escape(r.cloud) +
                                     "</code></td>";
            // A position with a problem, or without figures, gets one row that says so. Figures
            // recorded beside a problem are not shown.
            if (!r.problem.empty() || r.figures.empty()) {
                html += head + "<td class=\"t\">-</td><td>-</td><td>-</td>"
                               "<td class=\"t fail\">not measured: " +
                        Escape(r.problem) + "</td></tr>\n";
                continue;
            }
            for (const acceptance::RecordedFigure& f : r.figures) {
                html += head + "<td class=\"t\">" + Escape(f.name) + "</td><td>" +
                        Fixed(f.value, 4) + "</td><td>" + Fixed(f.limit, 4) + "</td>" +
                        (std::isnan(f.limit) ? "<td class=\"t\">no limit"
                                             : f.within ? "<td class=\"t pass\">within"
                                                        : "<td class=\"t fail\">BEYOND") +
                        "</td></tr>\n";
            }
        }
        html += "</table>\n";
    }

    html += "<h2>Run log</h2>\n";
    // The figures picked out above the log are the chi-square ones; the full text follows, so
    // entries this command does not know are still in the report.
    if (runLog.empty()) {
        html += "<p class=\"note\">No run log: " + Escape(runLogProblem) + "</p>\n";
    } else {
        html += "<table><tr><th class=\"t\">chi-square</th><td class=\"t\">mean " +
                Escape(Figure(figures, "err_avg")) + ", smallest " +
                Escape(Figure(figures, "err_min")) + ", largest " +
                Escape(Figure(figures, "err_max")) + " mm&sup2;</td></tr></table>\n<pre>" +
                Escape(runLog) + "</pre>\n";
    }
    html += "</body></html>\n";
    // The page is complete in memory by now and is handed over in one call with its length, so the
    // earlier returns on failure leave OUT as it was.
    if (!replacefile::SaveBytes(out.c_str(), replacefile::OutputFileOptions(), html.data(),
                                html.size(), &error))
        return Failure(cmd, error);
    std::printf("report %s: %zu planes, order %d, %d surface terms\n", out.c_str(), planes.size(),
                order, intp);
    return 0;
}

}  // namespace coftool
