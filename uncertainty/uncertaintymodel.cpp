/*
 * Builds the uncertainty model of a coefficient table from samples of the calibration planes, ties
 * it to that table by size and CRC-32, and saves and loads it as text. BuildModel fits a phase and
 * a height surface to each plane, then turns the residuals of all planes into one phase noise
 * surface and one height variance. ModelText and ParseModel are the two directions of one format
 * with a fixed line order, so a change in one needs its counterpart in the other. BuildModel and
 * ParseModel both fill a local model and hand it over only on success, so an error leaves the
 * caller's model unchanged.
 */
#include "uncertaintymodel.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "polynomialsurface.h"
#include "regularfile.h"
#include "replacefile.h"
#include "surfaceterms.h"

#include <zlib.h>

namespace uncertainty {

namespace {

constexpr char kKind[] = "fringecal-uncertainty";
// ModelText writes it and ParseModel compares it as text, so a file with any other version is
// refused. Raise it when the line format changes.
constexpr int kVersion = 1;
// Limits intp in BuildModel as well as in ParseModel, so a model built with the largest intp still
// passes that check when read back.
constexpr int kMostTerms = 1000;
constexpr int kMostPlanes = 100000;

// Fits one quantity of the samples, the height or the phase as the flag says, and leaves *out
// alone on failure. The fit's own error figure is dropped because BuildModel forms the residuals
// itself.
bool FitSurface(const std::vector<PlaneSample>& samples, int terms, bool height, Surface* out) {
    tablebuilder::PolynomialSurface surface;
    for (const PlaneSample& s : samples)
        surface.AddPoint(tablebuilder::SurfacePoint{s.x, s.y, height ? s.height : s.phase});
    double error = 0.0;
    if (!surface.Fit(terms, error))
        return false;
    out->coefficients = surface.Coefficients();
    return true;
}

std::string Line(const std::string& path, int line, const std::string& reason) {
    return path + ":" + std::to_string(line) + ": " + reason;
}

}  // namespace

// The smallest degree whose full set of (d + 1)(d + 2) / 2 terms holds all the coefficients: 6
// give degree 2, 7 to 10 give degree 3. No coefficients give 0, so power arrays sized from it have
// at least one element.
int Surface::Degree() const {
    int d = 0;
    while ((d + 1) * (d + 2) / 2 < static_cast<int>(coefficients.size()))
        ++d;
    return d;
}

// Both arrays must reach at least Degree(); longer ones do no harm, which lets surfaces of
// different degrees share them.
double Surface::AtPowers(const double* xPowers, const double* yPowers) const {
    // Terms by total degree d, the x exponent falling from d to 0.
    double sum = 0.0;
    std::size_t k = 0;
    // The order is 1, x, y, x^2, xy, y^2 and so on, and it must match the order in which the fit
    // returns its coefficients. The last degree may be incomplete: 4 coefficients end after x^2.
    // An empty surface gives 0.
    for (int d = 0; k < coefficients.size(); ++d) {
        for (int e = d; e >= 0 && k < coefficients.size(); --e, ++k)
            sum += coefficients[k] * xPowers[e] * yPowers[d - e];
    }
    return sum;
}

// Allocates its power arrays on each call, so loops over many surfaces at one point do better with
// Powers once and AtPowers for each.
double Surface::At(double x, double y) const {
    const int d = Degree();
    std::vector<double> xp(static_cast<std::size_t>(d) + 1), yp(xp.size());
    Powers(x, d, xp.data());
    Powers(y, d, yp.data());
    return AtPowers(xp.data(), yp.data());
}

// The array needs top + 1 elements: base 3 and top 2 write 1, 3, 9. Even top 0 writes one.
void Powers(double base, int top, double* powers) {
    powers[0] = 1.0;
    for (int e = 1; e <= top; ++e)
        powers[e] = powers[e - 1] * base;
}

// The encoded header takes part as well as the coefficients, so two tables with equal matrices but
// different headers are told apart.
std::uint32_t TableChecksum(const coefficientfile::Table& table) {
    unsigned char header[coefficientfile::kHeaderSize];
    coefficientfile::EncodeHeader(table.header, header);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, header, sizeof header);
    // The matrices in the file's (little-endian) byte order, in blocks that
    // zlib's length type holds.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(table.values.data());
    std::size_t left = table.values.size() * sizeof(float);
    // Feeding each block the previous crc gives the same value as a single pass: 2.5 GiB go in as
    // blocks of 1, 1 and 0.5 GiB.
    while (left > 0) {
        const uInt block = static_cast<uInt>(left < (1u << 30) ? left : (1u << 30));
        crc = crc32(crc, bytes, block);
        bytes += block;
        left -= block;
    }
    return static_cast<std::uint32_t>(crc);
}

std::string ChecksumText(std::uint32_t checksum) {
    char text[16];
    // The leading zeros matter, because ParseModel insists on exactly eight lower-case digits:
    // 0xabcd becomes 0000abcd.
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(checksum));
    return text;
}

bool BuildModel(const std::vector<std::vector<PlaneSample>>& planes,
                const coefficientfile::Table& table, int intp, Model* model, std::string* error) {
    if (table.MatrixCount() < 1 || table.MatrixElements() == 0) {
        *error = "the table holds no coefficients";
        return false;
    }
    if (intp < 1 || intp > kMostTerms) {
        *error = "intp must be 1 to " + std::to_string(kMostTerms);
        return false;
    }
    // Fewer planes than coefficients cannot determine a pixel's polynomial. An equal number is
    // accepted, but leaves EvaluateUncertainty no degree of freedom for the misfit.
    if (static_cast<int>(planes.size()) < table.MatrixCount()) {
        *error = "the table has " + std::to_string(table.MatrixCount()) +
                 " coefficients a pixel but there are only " + std::to_string(planes.size()) +
                 " planes";
        return false;
    }
    Model m;
    m.width = table.Width();
    m.height = table.Height();
    m.order = table.MatrixCount();
    m.checksum = TableChecksum(table);
    m.intp = intp;
    // The noise surface is fitted to every sample's squared residual about its
    // plane's phase surface, each scaled by N / (N - terms) so that it is an
    // unbiased variance; the heights likewise about their planes, pooled.
    tablebuilder::PolynomialSurface noise;
    double heightSquares = 0.0;
    double heightDegrees = 0.0;
    for (std::size_t k = 0; k < planes.size(); ++k) {
        const std::vector<PlaneSample>& samples = planes[k];
        PlaneSurfaces p;
        p.samples = static_cast<int>(samples.size());
        // The count must exceed intp strictly, or the division by p.samples - intp below would be
        // by zero. The test stands first so that no surface is fitted to too few samples.
        if (p.samples <= intp || !FitSurface(samples, intp, false, &p.phase) ||
            !FitSurface(samples, kHeightTerms, true, &p.height)) {
            *error = "plane " + std::to_string(k + 1) + " has " + std::to_string(samples.size()) +
                     " samples, not more than the " + std::to_string(intp) +
                     " terms of its phase surface";
            return false;
        }
        // With 1000 samples and 10 terms the squares grow by 1000 / 990, about 1 percent; with 20
        // samples they double.
        const double scale = static_cast<double>(p.samples) / (p.samples - intp);
        for (const PlaneSample& s : samples) {
            const double r = s.phase - p.phase.At(s.x, s.y);
            // The squared residuals of all planes go into one surface, so the phase noise varies
            // over the image but not from plane to plane.
            noise.AddPoint(tablebuilder::SurfacePoint{s.x, s.y, static_cast<float>(r * r * scale)});
            const double e = s.height - p.height.At(s.x, s.y);
            heightSquares += e * e;
        }
        // Each plane gives up as many degrees of freedom as its height surface has terms: two
        // planes of 100 samples and 3 terms leave 194 in all.
        heightDegrees += p.samples - kHeightTerms;
        m.planes.push_back(std::move(p));
    }
    double chisq = 0.0;
    // The second attempt reuses the points already added; only the number of terms changes.
    if (!noise.Fit(kNoiseTerms, chisq)) {
        // Too few samples for the noise's surface: a constant.
        if (!noise.Fit(1, chisq)) {
            *error = "too few samples for the phase noise";
            return false;
        }
    }
    m.phaseNoise.coefficients = noise.Coefficients();
    m.heightNoise = heightDegrees > 0 ? heightSquares / heightDegrees : 0.0;
    *model = std::move(m);
    return true;
}

// An empty string means that the model belongs to the table; otherwise the text is the reason,
// worded to follow the caller's own message. Size and order go first because they need no pass
// over the coefficients.
std::string Mismatch(const Model& model, const coefficientfile::Table& table) {
    if (model.width != table.Width() || model.height != table.Height() ||
        model.order != table.MatrixCount()) {
        return "it was made for a table of " + std::to_string(model.width) + " x " +
               std::to_string(model.height) + " pixels and " + std::to_string(model.order) +
               " coefficients, not this one";
    }
    // Catches a table of the same size and order whose contents differ, such as one that was
    // corrected after the model was built.
    if (model.checksum != TableChecksum(table)) {
        return "it was made for another table (checksum " + ChecksumText(model.checksum) +
               ", this table's " + ChecksumText(TableChecksum(table)) + ")";
    }
    return "";
}

std::string ModelText(const Model& model) {
    std::string text = std::string(kKind) + " " + std::to_string(kVersion) + "\n";
    char buffer[64];
    // Writes the count before the values so that the reader can notice a shortened list: {0.5, 2}
    // under phase becomes "phase 2 0.5 2". Seventeen significant digits bring each finite double
    // back exactly.
    auto list = [&](const char* key, const std::vector<double>& values) {
        text += key;
        text += " " + std::to_string(values.size());
        for (double v : values) {
            std::snprintf(buffer, sizeof buffer, " %.17g", v);
            text += buffer;
        }
        text += "\n";
    };
    text += "table " + std::to_string(model.width) + " " + std::to_string(model.height) + " " +
            std::to_string(model.order) + " " + ChecksumText(model.checksum) + "\n";
    text += "intp " + std::to_string(model.intp) + "\n";
    text += "planes " + std::to_string(model.planes.size()) + "\n";
    list("phase-noise", model.phaseNoise.coefficients);
    std::snprintf(buffer, sizeof buffer, "height-noise %.17g\n", model.heightNoise);
    text += buffer;
    for (std::size_t k = 0; k < model.planes.size(); ++k) {
        // Planes are numbered from 1, and ParseModel checks that the numbers run without a gap.
        text += "plane " + std::to_string(k + 1) + " " +
                std::to_string(model.planes[k].samples) + "\n";
        list("phase", model.planes[k].phase.coefficients);
        list("height", model.planes[k].height.coefficients);
    }
    return text;
}

bool WriteModel(const std::string& path, const Model& model, std::string* error) {
    const std::string text = ModelText(model);
    return replacefile::SaveBytes(path.c_str(), replacefile::OutputFileOptions(), text.data(),
                                  text.size(), error);
}

// Splits the whole text into words first, then consumes the lines in the fixed order in which
// ModelText writes them. The lambdas share the position and set *error themselves, so their calls
// can be chained and the first failure returned at once.
bool ParseModel(const std::string& text, const std::string& path, Model* model,
                std::string* error) {
    std::vector<std::vector<std::string>> lines;  // words of each line (with its number)
    std::vector<int> numbers;
    {
        std::istringstream in(text);
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::istringstream words(line);
            std::vector<std::string> w;
            std::string word;
            while (words >> word)
                w.push_back(word);
            if (number > 1 && (w.empty() || w[0][0] == '#'))
                continue;
            lines.push_back(w);
            numbers.push_back(number);
        }
    }
    // The number parsers below stop at a NUL and would take "12", a NUL and further characters as
    // a plain 12.
    if (text.find('\0') != std::string::npos) {
        *error = Line(path, 1, "holds a NUL byte: not a model file");
        return false;
    }
    // The word count is tested before the first word is read, since a blank first line has none.
    if (lines.empty() || lines[0].size() != 2 || lines[0][0] != kKind) {
        *error = Line(path, 1, std::string("not an uncertainty model (expected '") + kKind + " " +
                                   std::to_string(kVersion) + "')");
        return false;
    }
    if (lines[0][1] != std::to_string(kVersion)) {
        *error = Line(path, 1, "version " + lines[0][1] + " is not known (this reads " +
                                   std::to_string(kVersion) + ")");
        return false;
    }
    std::size_t at = 1;
    int lineNumber = 1;
    // Takes the next line if it starts with key and has at least least words after it; further
    // words pass, so a caller that needs an exact count checks it. It also sets lineNumber, which
    // the other lambdas use in their messages, so it must run before them.
    auto next = [&](const char* key, std::size_t least, std::vector<std::string>* words) {
        if (at >= lines.size()) {
            *error = Line(path, lineNumber + 1, std::string("ends before '") + key + "'");
            return false;
        }
        lineNumber = numbers[at];
        *words = lines[at++];
        if (words->empty() || (*words)[0] != key || words->size() < least + 1) {
            *error = Line(path, lineNumber, std::string("expected '") + key + "'");
            return false;
        }
        return true;
    };
    auto integer = [&](const std::string& word, long lo, long hi, long* value) {
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it, so an old value would reject a good
        // number.
        errno = 0;
        const long v = std::strtol(word.c_str(), &end, 10);
        // The whole word must be used up: "12x" stops at the x and is refused.
        if (end == word.c_str() || *end != '\0' || errno != 0 || v < lo || v > hi) {
            *error = Line(path, lineNumber, "'" + word + "' is not a whole number from " +
                                                std::to_string(lo) + " to " + std::to_string(hi));
            return false;
        }
        *value = v;
        return true;
    };
    auto real = [&](const std::string& word, double* value) {
        char* end = nullptr;
        const double v = std::strtod(word.c_str(), &end);
        // Overflow needs no errno here, because strtod then returns infinity, which is refused
        // along with "inf" and "nan".
        if (end == word.c_str() || *end != '\0' || !std::isfinite(v)) {
            *error = Line(path, lineNumber, "'" + word + "' is not a finite number");
            return false;
        }
        *value = v;
        return true;
    };
    auto list = [&](const char* key, long most, std::vector<double>* values) {
        std::vector<std::string> w;
        long count = 0;
        if (!next(key, 1, &w) || !integer(w[1], 1, most, &count))
            return false;
        // The key and the count are words too: "phase 3 1 2 3" has 5 words for 3 numbers. Checking
        // this before the loop keeps its indexing inside the line.
        if (static_cast<long>(w.size()) != count + 2) {
            *error = Line(path, lineNumber, std::string("'") + key + "' announces " +
                                                std::to_string(count) + " numbers but holds " +
                                                std::to_string(w.size() - 2));
            return false;
        }
        values->assign(static_cast<std::size_t>(count), 0.0);
        for (long i = 0; i < count; ++i) {
            if (!real(w[static_cast<std::size_t>(i) + 2], &(*values)[static_cast<std::size_t>(i)]))
                return false;
        }
        return true;
    };
    Model m;
    std::vector<std::string> w;
    long width = 0, height = 0, order = 0, intp = 0, planes = 0;
    // The limits, 1048576 for each side, also make the later casts to int lossless.
    if (!next("table", 4, &w) || !integer(w[1], 1, 1 << 20, &width) ||
        !integer(w[2], 1, 1 << 20, &height) ||
        !integer(w[3], 1, coefficientfile::kMostMatrices, &order)) {
        return false;
    }
    // Eight digits of this set always fit 32 bits, so the strtoul below needs no error check of
    // its own. A sign, a 0x prefix or an upper-case digit is refused.
    if (w.size() != 5 || w[4].size() != 8 ||
        w[4].find_first_not_of("0123456789abcdef") != std::string::npos) {
        *error = Line(path, lineNumber, "expected 'table WIDTH HEIGHT ORDER CRC32' with 8 "
                                        "hexadecimal digits");
        return false;
    }
    m.width = static_cast<int>(width);
    m.height = static_cast<int>(height);
    m.order = static_cast<int>(order);
    m.checksum = static_cast<std::uint32_t>(std::strtoul(w[4].c_str(), nullptr, 16));
    if (!next("intp", 1, &w) || !integer(w[1], 1, kMostTerms, &intp) ||
        !next("planes", 1, &w) || !integer(w[1], 1, kMostPlanes, &planes)) {
        return false;
    }
    m.intp = static_cast<int>(intp);
    if (!list("phase-noise", kMostTerms, &m.phaseNoise.coefficients))
        return false;
    if (!next("height-noise", 1, &w) || !real(w[1], &m.heightNoise))
        return false;
    // EvaluateUncertainty adds this value into a variance and takes the square root, so a negative
    // one could turn a sigma into NaN.
    if (m.heightNoise < 0) {
        *error = Line(path, lineNumber, "a variance is not negative");
        return false;
    }
    for (long k = 1; k <= planes; ++k) {
        long number = 0, samples = 0;
        // The range k to k forces each plane's number to equal its position, so a missing,
        // repeated or swapped plane is reported at its line.
        if (!next("plane", 2, &w) || !integer(w[1], k, k, &number) ||
            !integer(w[2], 1, 1L << 40, &samples)) {
            return false;
        }
        PlaneSurfaces p;
        // Larger counts are cut to 1073741824 to fit an int. The count only serves as a divisor
        // there, and at that size the plane's own error is already tiny.
        p.samples = static_cast<int>(std::min<long>(samples, 1L << 30));
        // A phase surface may not have more terms than intp, because EvaluateUncertainty scales
        // each plane's phase variance by intp.
        if (!list("phase", intp, &p.phase.coefficients) ||
            !list("height", kMostTerms, &p.height.coefficients)) {
            return false;
        }
        m.planes.push_back(std::move(p));
    }
    // The position must have reached the end: with "planes 2", a third plane's line is the first
    // one left over and is the one named.
    if (at != lines.size()) {
        *error = Line(path, numbers[at], "more lines than the planes announced");
        return false;
    }
    *model = std::move(m);
    return true;
}

// Adds the path to a read failure only; ParseModel already puts path and line into its own
// messages.
bool ReadModel(const std::string& path, Model* model, std::string* error) {
    std::string text, reason;
    if (!recordings::ReadSmallFile(path, kMostModelBytes, &text, &reason)) {
        *error = path + ": " + reason;
        return false;
    }
    return ParseModel(text, path, model, error);
}

// Replaces the last three characters, whatever they are: "left.bin" gives "left.unc". A path
// shorter than that gets the suffix appended, so "ab" gives "ab.unc".
std::string ModelPathOf(const std::string& tablePath) {
    if (tablePath.size() < 3)
        return tablePath + ".unc";
    return tablePath.substr(0, tablePath.size() - 3) + "unc";
}

}  // namespace uncertainty
