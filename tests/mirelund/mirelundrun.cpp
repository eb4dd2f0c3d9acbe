/*
 * Runs the plug-in as a child process and turns what it leaves behind into values a test can
 * check. Input starts as samples taken from two fields on a grid, which become plane file text.
 * Output comes back as decoded coefficient files, normalised text files, sorted folder listings,
 * or a transcript compared line by line with patterns. The functions share no state, and the
 * readers and matchers here report a mismatch through their return value, so the calling test does
 * the asserting.
 */
#include "mirelundrun.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace mirelundtest {

const char kBanner[] =
    "Make phase-to-height calibration Tables with Polynomial Surface Interpolation\n"
    "Mirelund 1.0: per-pixel polynomials in the phase from calibration plane files\n"
    "\n";
const char kSyntax[] =
    "Syntax: Mirelund <surfaces.cof> <width> <height> <no_img> <order> <intp_order>\n";

std::vector<std::string> BannerLines() {
    return {"Make phase-to-height calibration Tables with Polynomial Surface Interpolation",
            "Mirelund 1.0: per-pixel polynomials in the phase from calibration plane files", ""};
}

// The options are a private copy, so a working directory set by the caller is replaced by folder
// without changing the caller's object.
testsupport::ProcessResult RunMirelund(const std::string& folder,
                                       const std::vector<std::string>& args,
                                       testsupport::ProcessOptions options) {
    std::vector<std::string> argv = {testsupport::BinDir() + "/mexrun", "Mirelund"};
    argv.insert(argv.end(), args.begin(), args.end());
    options.workingDirectory = folder;
    return testsupport::Run(argv, options);
}

std::string PlaneText(const std::vector<Sample>& samples) {
    std::string text;
    // A "%.9g" double takes at most 16 characters, as in -1.23456789e-308, so four of them with
    // blanks and the line break need 68 and snprintf never cuts a line.
    char line[160];
    for (const Sample& s : samples) {
        std::snprintf(line, sizeof line, "%.9g %.9g %.9g %.9g\n", s.x, s.y, s.phase, s.height);
        text += line;
    }
    return text;
}

std::vector<Sample> GridSamples(const Field& phase, const Field& height, int columns, int rows,
                                double step) {
    std::vector<Sample> samples;
    // x runs fastest: with 3 columns and a step of 2 the points begin (0,0), (2,0), (4,0), (0,2).
    for (int j = 0; j < rows; ++j) {
        for (int i = 0; i < columns; ++i) {
            const double x = i * step;
            const double y = j * step;
            samples.push_back({x, y, phase(x, y), height(x, y)});
        }
    }
    return samples;
}

CoefficientFile ReadCoefficientFile(const std::string& path) {
    CoefficientFile file;
    const std::string bytes = testsupport::ReadFile(path);
    // A short or foreign file comes back with valid false and no values, so callers must check
    // valid before they use At.
    if (bytes.size() < 24 || bytes.compare(0, 3, "COF") != 0)
        return file;
    // Assembles four little-endian bytes from the highest down, whatever the byte order of the
    // host: 2C 01 00 00 gives 0x12C, which is 300.
    auto int32 = [&](size_t offset) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
        return static_cast<std::int32_t>(v);
    };
    file.valid = true;
    file.version = int32(4);
    file.count = int32(8);
    file.width = int32(12);
    file.height = int32(16);
    file.elementSize = int32(20);
    // Sized from the file and not from the header, so a test can compare the two. One to three
    // trailing bytes are dropped: 35 bytes give (35 - 24) / 4 = 2 values.
    file.values.resize((bytes.size() - 24) / 4);
    for (size_t i = 0; i < file.values.size(); ++i) {
        const std::uint32_t bits = static_cast<std::uint32_t>(int32(24 + 4 * i));
        // Copies the bit pattern; a cast would convert the integer's value instead.
        std::memcpy(&file.values[i], &bits, 4);
    }
    return file;
}

namespace {

// Consumes one printed number at text[*i]: blanks of a field width, then nan,
// inf or a decimal number with an optional exponent.
bool TakeNumber(const std::string& text, size_t* i) {
    // Works on a copy of the position, so a failed attempt leaves *i where it was.
    size_t p = *i;
    while (p < text.size() && text[p] == ' ')
        ++p;
    if (p < text.size() && (text[p] == '-' || text[p] == '+'))
        ++p;
    if (text.compare(p, 3, "nan") == 0 || text.compare(p, 3, "inf") == 0) {
        *i = p + 3;
        return true;
    }
    const size_t digits = p;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])))
        ++p;
    // At least one digit must come before the point: "5." is taken, ".5" is not.
    if (p == digits)
        return false;
    if (p < text.size() && text[p] == '.') {
        ++p;
        while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])))
            ++p;
    }
    // An exponent counts only with a sign and a digit; otherwise the "e" stays in the text for the
    // pattern to match.
    if (p + 1 < text.size() && text[p] == 'e' && (text[p + 1] == '-' || text[p + 1] == '+')) {
        size_t q = p + 2;
        const size_t exponent = q;
        while (q < text.size() && std::isdigit(static_cast<unsigned char>(text[q])))
            ++q;
        if (q > exponent)
            p = q;
    }
    *i = p;
    return true;
}

// Walks both strings once without backtracking. A number takes all the digits it can, so a pattern
// with a literal digit right after %N cannot match.
bool MatchLine(const std::string& text, const std::string& pattern) {
    size_t i = 0;
    for (size_t j = 0; j < pattern.size(); ++j) {
        if (pattern.compare(j, 2, "%N") == 0) {
            if (!TakeNumber(text, &i))
                return false;
            // Together with the loop's own step this skips both characters of the placeholder.
            ++j;
        } else if (i < text.size() && text[i] == pattern[j]) {
            ++i;
        } else {
            return false;
        }
    }
    return i == text.size();
}

}  // namespace

std::string MatchTranscript(const std::string& text, const std::vector<std::string>& lines,
                            bool lastLineOpen) {
    const bool endsInBreak = !text.empty() && text.back() == '\n';
    // Checked first because the split below gives the same lines with or without a final break.
    // Empty text counts as open, so it passes here only with lastLineOpen.
    if (endsInBreak == lastLineOpen) {
        return std::string(lastLineOpen ? "the last line ends in a line break:\n"
                                        : "the output does not end in a line break:\n") +
               text;
    }
    std::vector<std::string> actual;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        actual.push_back(text.substr(start, end - start));
        // Steps over the break, so a final one adds no empty line, while "a\n\nb\n" still gives
        // "a", "" and "b".
        start = end + 1;
    }
    // Runs to the longer of the two lists, so that both missing and surplus lines are reported.
    for (size_t i = 0; i < std::max(actual.size(), lines.size()); ++i) {
        if (i >= actual.size())
            return "missing line " + std::to_string(i + 1) + ": " + lines[i];
        if (i >= lines.size())
            return "unexpected line " + std::to_string(i + 1) + ": " + actual[i];
        if (!MatchLine(actual[i], lines[i])) {
            return "line " + std::to_string(i + 1) + " is\n  " + actual[i] + "\nexpected\n  " +
                   lines[i];
        }
    }
    return "";
}

std::string ReadTextFile(const std::string& path) {
    std::string text = testsupport::ReadFile(path);
#if defined(_WIN32)
    std::string::size_type at = 0;
    while ((at = text.find("\r\n", at)) != std::string::npos)
        text.erase(at, 1);
#endif
    return text;
}

std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order, so sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace mirelundtest
