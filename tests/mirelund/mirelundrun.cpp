#include "mirelundrun.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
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
    if (bytes.size() < 24 || bytes.compare(0, 3, "COF") != 0) return file;
    auto int32 = [&](size_t offset) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
        return static_cast<std::int32_t>(v);
    };
    file.valid = true;
    file.version = int32(4);
    file.count = int32(8);
    file.width = int32(12);
    file.height = int32(16);
    file.elementSize = int32(20);
    file.values.resize((bytes.size() - 24) / 4);
    for (size_t i = 0; i < file.values.size(); ++i) {
        const std::uint32_t bits = static_cast<std::uint32_t>(int32(24 + 4 * i));
        std::memcpy(&file.values[i], &bits, 4);
    }
    return file;
}

std::string MatchTranscript(const std::string& text, const std::vector<std::string>& lines,
                            bool lastLineOpen) {
    const std::string number = " *(-?nan|-?inf|[-+]?[0-9]+(\\.[0-9]*)?(e[-+][0-9]+)?)";
    const bool endsInBreak = !text.empty() && text.back() == '\n';
    if (endsInBreak == lastLineOpen) {
        return std::string(lastLineOpen ? "the last line ends in a line break:\n"
                                        : "the output does not end in a line break:\n") +
               text;
    }
    std::vector<std::string> actual;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        actual.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (size_t i = 0; i < std::max(actual.size(), lines.size()); ++i) {
        if (i >= actual.size()) return "missing line " + std::to_string(i + 1) + ": " + lines[i];
        if (i >= lines.size()) return "unexpected line " + std::to_string(i + 1) + ": " + actual[i];
        std::string pattern;
        const std::string& line = lines[i];
        for (size_t j = 0; j < line.size(); ++j) {
            const char ch = line[j];
            if (line.compare(j, 2, "%N") == 0) {
                pattern += number;
                ++j;
            } else if (std::strchr("\\^$.|?*+()[]{}", ch) != nullptr) {
                pattern += '\\';
                pattern += ch;
            } else {
                pattern += ch;
            }
        }
        if (!std::regex_match(actual[i], std::regex(pattern))) {
            return "line " + std::to_string(i + 1) + " is\n  " + actual[i] + "\nexpected\n  " +
                   lines[i];
        }
    }
    return "";
}

std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace mirelundtest
