#include "screening.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "polynomialsurface.h"
#include "regularinput.h"

namespace screening {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
// The most samples of a plane that may lie off its surface: beyond that the
// surface does not describe the plane (too few terms), or the plane is damaged
// beyond what a screen can repair.
constexpr double kMostOff = 0.2;
// The standard deviation of normal noise per median absolute deviation.
constexpr double kMadToSigma = 1.482602218505602;
// Plane files larger than this are not read into memory to be screened.
constexpr std::size_t kLargestFile = std::size_t{1} << 31;
// Samples outside the table that are let through, as a share of all samples.
constexpr double kOutsideShare = 0.01;
// The least share of the table that the samples' bounding box must cover.
constexpr double kLeastCover = 0.5;

double Median(std::vector<double>* values) {
    const std::size_t n = values->size();
    if (n == 0)
        return std::numeric_limits<double>::quiet_NaN();
    const std::size_t mid = n / 2;
    std::nth_element(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(mid),
                     values->end());
    const double upper = (*values)[mid];
    if (n % 2 == 1)
        return upper;
    const double lower =
        *std::max_element(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(mid));
    return 0.5 * (lower + upper);
}

// The residual's distance from the nearest multiple of 2 pi.
double Wrapped(double residual) {
    return residual - kTwoPi * std::nearbyint(residual / kTwoPi);
}

// The robust scale of the residuals: 1.4826 times the median absolute
// deviation of the residuals reduced modulo 2 pi, so that fringe-order faults
// count as what they will be once repaired.
double RobustScale(const std::vector<double>& residuals, double least) {
    std::vector<double> wrapped(residuals.size());
    std::transform(residuals.begin(), residuals.end(), wrapped.begin(), Wrapped);
    const double centre = Median(&wrapped);
    for (double& w : wrapped)
        w = std::fabs(w - centre);
    return std::max(kMadToSigma * Median(&wrapped), least);
}

}  // namespace

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Kept:
            return "kept";
        case Kind::FringeOrder:
            return "fringe-order";
        case Kind::Outlier:
            return "outlier";
    }
    return "?";
}

PlaneScreen ScreenPlane(const std::vector<PlaneSample>& samples, const Options& options) {
    PlaneScreen screen;
    const std::size_t n = samples.size();
    if (options.terms < 1 || n < static_cast<std::size_t>(options.terms)) {
        screen.reason = std::to_string(n) + " samples for a surface of " +
                        std::to_string(options.terms) + " terms";
        return screen;
    }
    screen.kinds.assign(n, Kind::Kept);
    screen.cycles.assign(n, 0);
    screen.residuals.assign(n, 0.0);
    std::vector<bool> used(n, true);
    // The surface grows from a stiff one, which a patch of faults cannot bend
    // towards itself, through the complete degrees to the terms asked for; the
    // classification of each stage is where the next one starts.
    std::vector<int> stages;
    for (int d = 2; (d + 1) * (d + 2) / 2 < options.terms; ++d)
        stages.push_back((d + 1) * (d + 2) / 2);
    stages.push_back(options.terms);
    for (int terms : stages) {
        for (int fit = 0; fit < options.iterations; ++fit) {
            tablebuilder::PolynomialSurface surface;
            for (std::size_t i = 0; i < n; ++i) {
                if (!used[i])
                    continue;
                const double value =
                    static_cast<double>(samples[i].phase) - kTwoPi * screen.cycles[i];
                surface.AddPoint({samples[i].x, samples[i].y, static_cast<float>(value)});
            }
            double error = 0.0;
            if (!surface.Fit(terms, error)) {
                screen.reason = std::to_string(surface.PointCount()) +
                                " samples left on the surface for " + std::to_string(terms) +
                                " terms";
                return screen;
            }
            ++screen.fits;
            for (std::size_t i = 0; i < n; ++i) {
                screen.residuals[i] =
                    static_cast<double>(samples[i].phase) -
                    static_cast<double>(surface.Evaluate(samples[i].x, samples[i].y));
            }
            screen.scale = RobustScale(screen.residuals, options.leastScale);
            screen.tolerance = options.clip * screen.scale;
            // A stiffer surface than asked for that misses the plane by a
            // fringe or more cannot tell a fringe-order fault from its own
            // misfit: it decides nothing, and the next one starts afresh.
            if (terms != options.terms && !(screen.tolerance < kTwoPi))
                break;
            bool changed = false;
            for (std::size_t i = 0; i < n; ++i) {
                const double r = screen.residuals[i];
                Kind kind = Kind::Kept;
                int cycles = 0;
                if (!(std::fabs(r) <= screen.tolerance)) {
                    const double k = std::nearbyint(r / kTwoPi);
                    if (k != 0.0 && std::fabs(r - kTwoPi * k) <= screen.tolerance &&
                        std::fabs(k) < 1e6) {
                        kind = Kind::FringeOrder;
                        cycles = static_cast<int>(k);
                    } else {
                        kind = Kind::Outlier;
                    }
                }
                changed = changed || kind != screen.kinds[i] || cycles != screen.cycles[i] ||
                          used[i] != (kind != Kind::Outlier);
                screen.kinds[i] = kind;
                screen.cycles[i] = cycles;
                used[i] = kind != Kind::Outlier;
            }
            if (!changed)
                break;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        switch (screen.kinds[i]) {
            case Kind::Kept:
                ++screen.kept;
                break;
            case Kind::FringeOrder:
                ++screen.repaired;
                break;
            case Kind::Outlier:
                ++screen.dropped;
                continue;
        }
        const double r = screen.residuals[i] - kTwoPi * screen.cycles[i];
        screen.sumsq += r * r;
    }
    const std::size_t on = screen.kept + screen.repaired;
    screen.rms = on > 0 ? std::sqrt(screen.sumsq / static_cast<double>(on))
                        : std::numeric_limits<double>::quiet_NaN();
    const double off =
        static_cast<double>(screen.repaired + screen.dropped) / static_cast<double>(n);
    // The final surface must tell its residuals apart by a quarter fringe.
    char text[400];
    if (!(screen.tolerance < 0.25 * kTwoPi)) {
        std::snprintf(text, sizeof text,
                      "a surface of %d terms misses the plane by a robust scale of %.3g rad "
                      "(tolerance %.3g rad, a quarter fringe or more): it cannot tell faults from "
                      "its own misfit; more terms may describe the plane",
                      options.terms, screen.scale, screen.tolerance);
        screen.reason = text;
        return screen;
    }
    if (off > kMostOff) {
        std::snprintf(text, sizeof text,
                      "%.0f %% of the samples lie off a surface of %d terms: it does not "
                      "describe the plane (more terms may), or the plane is damaged beyond repair",
                      100.0 * off, options.terms);
        screen.reason = text;
        return screen;
    }
    screen.fitted = true;
    return screen;
}

std::vector<PlaneSample> Cleaned(const std::vector<PlaneSample>& samples,
                                 const PlaneScreen& screen) {
    std::vector<PlaneSample> out;
    out.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Kind kind = i < screen.kinds.size() ? screen.kinds[i] : Kind::Kept;
        if (kind == Kind::Outlier)
            continue;
        PlaneSample s = samples[i];
        if (kind == Kind::FringeOrder) {
            s.phase = static_cast<float>(static_cast<double>(s.phase) - kTwoPi * screen.cycles[i]);
        }
        out.push_back(s);
    }
    return out;
}

namespace {

bool SameSamples(const std::vector<PlaneSample>& a, const std::vector<PlaneSample>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(PlaneSample)) != 0)
            return false;
    }
    return true;
}

// The samples of text with their lines, taken token by token: four tokens that
// are numbers as a whole make a sample.  For the usual files this is what the
// builder's reader reads; the caller compares the two.
void NumberTokens(const std::string& text, NumberedPlane* plane) {
    std::size_t at = 0, line = 1;
    const std::size_t size = text.size();
    auto space = [&](std::size_t p) { return std::isspace(static_cast<unsigned char>(text[p])); };
    for (;;) {
        float values[4];
        std::size_t firstLine = 0;
        for (int t = 0; t < 4; ++t) {
            while (at < size && space(at)) {
                line += text[at] == '\n';
                ++at;
            }
            if (at >= size)
                return;  // the text ends: nothing after the last sample
            const std::size_t start = at;
            while (at < size && !space(at))
                ++at;
            const std::string token = text.substr(start, at - start);
            char* end = nullptr;
            errno = 0;
            values[t] = std::strtof(token.c_str(), &end);
            if (end != token.c_str() + token.size() || token.empty()) {
                plane->stopLine = line;
                plane->stopToken = token;
                return;
            }
            if (t == 0)
                firstLine = line;
        }
        if (at >= size) {
            // The fourth number touches the end: the builder does not keep it.
            plane->stopLine = line;
            plane->stopToken.clear();
            return;
        }
        const PlaneSample s{values[0], values[1], values[2], values[3]};
        if (!(std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.phase) &&
              std::isfinite(s.height)))
            continue;
        plane->samples.push_back(s);
        plane->lines.push_back(firstLine);
    }
}

}  // namespace

bool ReadNumberedPlane(const std::string& path, NumberedPlane* plane, std::string* error) {
    *plane = NumberedPlane();
    std::string text;
    const regularinput::Status opened = regularinput::ReadWhole(path, kLargestFile, &text);
    // The refusals in this reader's own words (a failed open as the builder says it).
    switch (opened.refusal) {
    case regularinput::Refusal::kNone:
        break;
    case regularinput::Refusal::kCannotOpen:
        *error = "Error opening file: " + path + " (" + std::strerror(opened.error) + ")";
        return false;
    case regularinput::Refusal::kCannotStat:
    case regularinput::Refusal::kNotRegular:
        *error = path + " is not a regular file";
        return false;
    case regularinput::Refusal::kTooLarge:
        *error = path + " is too large to screen (" + std::to_string(opened.size) + " bytes)";
        return false;
    }

    // The samples as the builder reads them, from the same bytes.
    std::vector<PlaneSample> read;
    if (!text.empty()) {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> memory(fmemopen(&text[0], text.size(), "r"),
                                                               std::fclose);
        if (!memory) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        tablebuilder::planefile::ReadSamples(memory.get(), &read);
    }
    NumberTokens(text, plane);
    if (!SameSamples(read, plane->samples)) {
        // Numbers that the two readings take apart differently: the builder's
        // samples count, their lines are not told.
        plane->samples = std::move(read);
        plane->lines.assign(plane->samples.size(), 0);
    }
    return true;
}

std::string TableMismatch(const std::vector<const std::vector<PlaneSample>*>& planes, int width,
                          int height) {
    std::size_t total = 0, outside = 0;
    double minX = std::numeric_limits<double>::infinity(), minY = minX;
    double maxX = -minX, maxY = -minX;
    for (const std::vector<PlaneSample>* plane : planes) {
        for (const PlaneSample& s : *plane) {
            const double c = std::floor(static_cast<double>(s.x) + 0.5);
            const double r = std::floor(static_cast<double>(s.y) + 0.5);
            ++total;
            minX = std::min(minX, c);
            maxX = std::max(maxX, c);
            minY = std::min(minY, r);
            maxY = std::max(maxY, r);
            if (!(c >= 0.0 && r >= 0.0 && c < width && r < height))
                ++outside;
        }
    }
    if (total == 0)
        return "";
    char text[512];
    if (static_cast<double>(outside) > kOutsideShare * static_cast<double>(total)) {
        std::snprintf(text, sizeof text,
                      "%zu of %zu samples lie outside the %dx%d table (the samples reach "
                      "column %.0f, row %.0f): the table is too small or its sides are swapped",
                      outside, total, width, height, maxX, maxY);
        return text;
    }
    const double cw = std::min(maxX, width - 1.0) - std::max(minX, 0.0) + 1.0;
    const double ch = std::min(maxY, height - 1.0) - std::max(minY, 0.0) + 1.0;
    const double cover = cw > 0 && ch > 0 ? cw * ch / (static_cast<double>(width) * height) : 0.0;
    if (cover < kLeastCover) {
        std::snprintf(text, sizeof text,
                      "the samples (columns %.0f-%.0f, rows %.0f-%.0f) cover only %.0f %% of the "
                      "%dx%d table, less than half: the table is larger than the camera image "
                      "or its sides are swapped",
                      minX, maxX, minY, maxY, 100.0 * cover, width, height);
        return text;
    }
    return "";
}

}  // namespace screening
