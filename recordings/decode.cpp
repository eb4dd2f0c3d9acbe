#include "decode.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace recordings {

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kHalfPi = 1.57079632679489661923f;
constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kInverseTwoPi = 0.159154943091895335769f;

// The tolerances of the order checks (decode.h): a quarter fringe between a
// pixel and its neighbours, and 0.3 of a fringe of rounding residual.
constexpr float kNeighbourLimit = kHalfPi;
constexpr float kResidualLimit = 0.3f;

// Rounds to the nearest whole number for |x| < 2^22, in a form that vectorises
// (adding 1.5 * 2^23 leaves no fraction bits).  Fringe orders stay far below.
inline float RoundNearest(float x) {
    const float shift = 12582912.0f;
    return (x + shift) - shift;
}

// atan(t) for t in [0, 1]: t times a polynomial in t^2, a minimax fit within
// 2.5e-7 of the exact value.
inline float AtanUnit(float t) {
    const float s = t * t;
    float p = 0.006811792604654171f;
    p = p * s - 0.0336042191364893f;
    p = p * s + 0.07962367186703465f;
    p = p * s - 0.13233342169374185f;
    p = p * s + 0.19807815630014478f;
    p = p * s - 0.33317368071638664f;
    p = p * s + 0.9999961115619107f;
    return t * p;
}

// Written without branches, so that the loops over pixels vectorise.
inline float Atan2Inline(float y, float x) {
    const float ax = std::fabs(x);
    const float ay = std::fabs(y);
    const bool steep = ay > ax;
    const float big = steep ? ay : ax;
    const float small = steep ? ax : ay;
    const float t = small / (big > 0.0f ? big : 1.0f);
    float a = AtanUnit(t);
    a = steep ? kHalfPi - a : a;
    a = x < 0.0f ? kPi - a : a;
    return y < 0.0f ? -a : a;
}

// What one recording's pass over its pixels does besides marking the pixels
// that its mask or its modulation refuses.
enum Step {
    kValidity,  // nothing more
    kCoarsest,  // the coarsest count's wrapped phase, moved to [0, 2 pi)
    kFiner,     // a finer count unwrapped from the one before, which phase holds
};

// One recording's pass: valid holds 1 or 0, the refused pixels are counted in
// masked and weak, and with kFiner suspect marks a rounding residual above
// the limit.
template <Step kStep, bool kMasked>
void DecodeRecording(const float* pixels, const unsigned char* mask, std::size_t count, float least,
                     float ratio, float* phase, unsigned char* valid, unsigned char* suspect,
                     std::size_t* maskedCount, std::size_t* weakCount) {
    const float leastSquared = least * least;
    const float most = std::numeric_limits<float>::max();
    std::size_t masked = 0, weak = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const float re = pixels[2 * i];
        const float im = pixels[2 * i + 1];
        const float squared = re * re + im * im;
        const unsigned char marked = kMasked ? (mask[i] != 0 ? 1 : 0) : 1;
        const unsigned char strong = (squared >= leastSquared && squared <= most) ? 1 : 0;
        masked += valid[i] & (marked ^ 1);
        weak += valid[i] & marked & (strong ^ 1);
        valid[i] &= marked & strong;
        if (kStep == kCoarsest) {
            const float wrapped = Atan2Inline(im, re);
            phase[i] = wrapped < 0.0f ? wrapped + kTwoPi : wrapped;
        } else if (kStep == kFiner) {
            const float wrapped = Atan2Inline(im, re);
            const float cycles = (phase[i] * ratio - wrapped) * kInverseTwoPi;
            const float order = RoundNearest(cycles);
            phase[i] = wrapped + kTwoPi * order;
            suspect[i] = std::fabs(cycles - order) > kResidualLimit ? 1 : 0;
        }
    }
    *maskedCount += masked;
    *weakCount += weak;
}

template <Step kStep>
void DecodeRecording(const ComplexImage& recording, std::size_t count, float least, float ratio, float* phase,
                     unsigned char* valid, unsigned char* suspect, DecodeReport* report) {
    if (recording.mask != nullptr) {
        DecodeRecording<kStep, true>(recording.pixels, recording.mask, count, least, ratio, phase, valid, suspect,
                                     &report->masked, &report->weak);
    } else {
        DecodeRecording<kStep, false>(recording.pixels, nullptr, count, least, ratio, phase, valid, suspect,
                                      &report->masked, &report->weak);
    }
}

// What the valid neighbours of pixel (r, c) predict for its phase, each exact
// for a phase that changes linearly across the image: the mean of each pair of
// opposite neighbours (4 directions), and the extrapolation 2 Phi(p + d) -
// Phi(p + 2 d) along each of the 8 directions.  Returns their number (at most
// 12).
int Predictions(int width, int height, const float* phase, const unsigned char* valid, int r, int c,
                float* guesses) {
    static const int kSteps[8][2] = {{0, 1}, {1, 0}, {1, 1}, {1, -1}, {0, -1}, {-1, 0}, {-1, -1}, {-1, 1}};
    const std::size_t w = static_cast<std::size_t>(width);
    const auto at = [&](int rr, int cc, float* value) {
        if (rr < 0 || rr >= height || cc < 0 || cc >= width)
            return false;
        const std::size_t k = static_cast<std::size_t>(rr) * w + static_cast<std::size_t>(cc);
        *value = phase[k];
        return valid[k] != 0;
    };
    int n = 0;
    for (int d = 0; d < 8; ++d) {
        const int dr = kSteps[d][0];
        const int dc = kSteps[d][1];
        float near = 0, far = 0, opposite = 0;
        if (!at(r + dr, c + dc, &near))
            continue;
        if (d < 4 && at(r - dr, c - dc, &opposite))
            guesses[n++] = 0.5f * (near + opposite);
        if (at(r + 2 * dr, c + 2 * dc, &far))
            guesses[n++] = 2.0f * near - far;
    }
    return n;
}

// The order check of one count (decode.h).  Pixels are visited row by row and
// repaired in place, so a pixel's upper neighbours are already checked.
void CheckOrders(int width, int height, float* phase, unsigned char* valid, const unsigned char* suspect,
                 DecodeReport* report) {
    const std::size_t w = static_cast<std::size_t>(width);
    std::vector<unsigned char> doubtful(w);
    for (int r = 0; r < height; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * w;
        const float* p = phase + row;
        const unsigned char* v = valid + row;
        // The quick test for the row's inner pixels, without branches.
        std::fill(doubtful.begin(), doubtful.end(), 1);
        if (r > 0 && r + 1 < height && width > 2) {
            const float* up = p - w;
            const float* down = p + w;
            const unsigned char* vu = v - w;
            const unsigned char* vd = v + w;
            const unsigned char* s = suspect + row;
            for (std::size_t c = 1; c + 1 < w; ++c) {
                const float across = std::fabs(p[c] - 0.5f * (p[c - 1] + p[c + 1]));
                const float along = std::fabs(p[c] - 0.5f * (up[c] + down[c]));
                const unsigned char near = (across < kNeighbourLimit && along < kNeighbourLimit) ? 1 : 0;
                const unsigned char sound = near & v[c - 1] & v[c + 1] & vu[c] & vd[c] & (s[c] ^ 1);
                doubtful[c] = sound ^ 1;
            }
        }
        for (std::size_t c = 0; c < w; ++c) {
            if (!doubtful[c] || !v[c])
                continue;
            const std::size_t i = row + c;
            float guesses[12];
            const int n = Predictions(width, height, phase, valid, r, static_cast<int>(c), guesses);
            if (n < 3) {
                valid[i] = 0;
                ++report->refused;
                continue;
            }
            for (int k = 1; k < n; ++k) {  // a handful: insertion sort
                const float g = guesses[k];
                int m = k;
                for (; m > 0 && guesses[m - 1] > g; --m)
                    guesses[m] = guesses[m - 1];
                guesses[m] = g;
            }
            const float median = 0.5f * (guesses[(n - 1) / 2] + guesses[n / 2]);
            const float off = phase[i] - median;
            if (std::fabs(off) <= kNeighbourLimit)
                continue;
            int agreeing = 0;
            for (int k = 0; k < n; ++k)
                agreeing += std::fabs(guesses[k] - median) <= kNeighbourLimit ? 1 : 0;
            const float order = RoundNearest(-off * kInverseTwoPi);
            if (3 * agreeing >= 2 * n && order != 0.0f && std::fabs(off + kTwoPi * order) <= kNeighbourLimit) {
                phase[i] += kTwoPi * order;
                ++report->repaired;
            } else {
                valid[i] = 0;
                ++report->refused;
            }
        }
    }
}

}  // namespace

float Atan2(float y, float x) {
    return Atan2Inline(y, x);
}

void WrappedPhases(const float* pixels, std::size_t count, float* phase) {
    for (std::size_t i = 0; i < count; ++i)
        phase[i] = Atan2Inline(pixels[2 * i + 1], pixels[2 * i]);
}

double ModulationThreshold(const float* pixels, const unsigned char* mask, std::size_t count,
                           double fraction) {
    const std::size_t most = 65536;
    const std::size_t stride = count > most ? count / most : 1;
    std::vector<float> sample;
    sample.reserve(std::min(count, 2 * most));
    for (std::size_t i = 0; i < count; i += stride) {
        if (mask != nullptr && mask[i] == 0)
            continue;
        const float re = pixels[2 * i];
        const float im = pixels[2 * i + 1];
        const float squared = re * re + im * im;
        if (std::isfinite(squared))
            sample.push_back(squared);
    }
    if (sample.empty())
        return 0.0;
    auto middle = sample.begin() + static_cast<std::ptrdiff_t>(sample.size() / 2);
    std::nth_element(sample.begin(), middle, sample.end());
    return fraction * std::sqrt(static_cast<double>(*middle));
}

std::string FringeCountProblem(const std::vector<int>& fringes, bool heterodyne) {
    if (fringes.empty())
        return "no recording";
    for (std::size_t j = 1; j < fringes.size(); ++j) {
        if (fringes[j] <= fringes[j - 1] || fringes[j] > 1000000) {
            return "the fringe counts must rise from the coarsest to the finest (at most 1000000), but " +
                   std::to_string(fringes[j]) + " follows " + std::to_string(fringes[j - 1]);
        }
    }
    if (heterodyne) {
        std::vector<int> sequence;
        return HeterodyneSequence(fringes, &sequence);
    }
    if (fringes[0] != 1) {
        return "the coarsest fringe count is " + std::to_string(fringes[0]) +
               ", but it must be 1 (a single fringe across the projector), whose phase needs no "
               "unwrapping";
    }
    return "";
}

std::string HeterodyneSequence(const std::vector<int>& fringes, std::vector<int>* sequence) {
    if (fringes.size() < 2)
        return "a heterodyne set needs at least two fringe counts";
    std::vector<int> level = fringes;
    std::vector<int> counts{fringes.back()};
    while (level.size() > 1) {
        std::vector<int> beats;
        for (std::size_t k = 1; k < level.size(); ++k)
            beats.push_back(level[k] - level[k - 1]);
        for (std::size_t k = 1; k < beats.size(); ++k) {
            if (beats[k] <= beats[k - 1])
                return "the beats of the fringe counts must rise as the counts do, but " +
                       std::to_string(beats[k]) + " follows " + std::to_string(beats[k - 1]);
        }
        counts.insert(counts.begin(), beats.back());
        level = beats;
    }
    if (level[0] != 1) {
        return "the beats of the fringe counts end in " + std::to_string(level[0]) +
               " fringes, but a heterodyne set's must end in a single fringe";
    }
    *sequence = counts;
    return "";
}

namespace {

// Decodes images of rising counts from 1 (thresholds given, one an image) into
// result; valid starts as the caller made it.
void DecodeSequence(int width, int height, const std::vector<ComplexImage>& images, const std::vector<int>& counts,
                    const std::vector<double>& thresholds, const DecodeOptions& options,
                    std::vector<unsigned char>* valid, PhaseMap* result) {
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<unsigned char> suspect(count);
    result->phase.resize(count);
    for (std::size_t j = 0; j < images.size(); ++j) {
        const float least = static_cast<float>(thresholds[j]);
        if (j == 0) {
            DecodeRecording<kCoarsest>(images[j], count, least, 1.0f, result->phase.data(), valid->data(),
                                       suspect.data(), &result->report);
            continue;
        }
        const float ratio = static_cast<float>(static_cast<double>(counts[j]) / counts[j - 1]);
        DecodeRecording<kFiner>(images[j], count, least, ratio, result->phase.data(), valid->data(), suspect.data(),
                                &result->report);
        // The pixels that the images so far leave valid are checked.
        if (options.checkOrders)
            CheckOrders(width, height, result->phase.data(), valid->data(), suspect.data(), &result->report);
    }
    if (options.keepModulation) {
        const float* finest = images.back().pixels;
        result->modulation.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            result->modulation[i] = std::sqrt(finest[2 * i] * finest[2 * i] + finest[2 * i + 1] * finest[2 * i + 1]);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::size_t good = 0;
    for (std::size_t i = 0; i < count; ++i) {
        good += (*valid)[i];
        result->phase[i] = (*valid)[i] ? result->phase[i] : nan;
    }
    result->report.valid = good;
}

// b times the conjugate of a, pixel by pixel: the phase of b less that of a.
std::vector<float> Beat(const float* a, const float* b, std::size_t count) {
    std::vector<float> beat(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        beat[2 * i] = b[2 * i] * a[2 * i] + b[2 * i + 1] * a[2 * i + 1];
        beat[2 * i + 1] = b[2 * i + 1] * a[2 * i] - b[2 * i] * a[2 * i + 1];
    }
    return beat;
}

}  // namespace

bool DecodePhase(int width, int height, const std::vector<ComplexImage>& recordings,
                 const std::vector<int>& fringes, const DecodeOptions& options, PhaseMap* map,
                 std::string* error) {
    if (width <= 0 || height <= 0) {
        *error = "an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
        return false;
    }
    if (recordings.size() != fringes.size()) {
        *error = std::to_string(recordings.size()) + " recordings for " + std::to_string(fringes.size()) +
                 " fringe counts";
        return false;
    }
    const std::string problem = FringeCountProblem(fringes, options.heterodyne);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    if (!(options.minModulation >= 0) || !std::isfinite(options.minModulation)) {
        *error = "the least modulation must be a number of at least 0";
        return false;
    }
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    PhaseMap result;
    result.width = width;
    result.height = height;
    result.report.pixels = count;
    for (const ComplexImage& recording : recordings) {
        result.report.thresholds.push_back(options.minModulation > 0
                                               ? options.minModulation
                                               : ModulationThreshold(recording.pixels, recording.mask, count,
                                                                     kDefaultModulationFraction));
    }
    std::vector<unsigned char> valid(count, 1);
    if (!options.heterodyne) {
        DecodeSequence(width, height, recordings, fringes, result.report.thresholds, options, &valid, &result);
        *map = std::move(result);
        return true;
    }
    // A heterodyne set: the recordings' own masks and modulation first, then
    // the plain decoding of the beats (of the beats ...) from the single
    // fringe up, the finest recording last.
    for (std::size_t j = 0; j < recordings.size(); ++j) {
        DecodeRecording<kValidity>(recordings[j], count, static_cast<float>(result.report.thresholds[j]), 1.0f,
                                   nullptr, valid.data(), nullptr, &result.report);
    }
    std::vector<int> counts;
    HeterodyneSequence(fringes, &counts);
    std::vector<std::vector<float>> beats;  // every level's, kept while they are used
    beats.reserve(recordings.size() * (recordings.size() - 1) / 2);
    std::vector<const float*> level;
    for (const ComplexImage& recording : recordings)
        level.push_back(recording.pixels);
    std::vector<ComplexImage> sequence(1);
    sequence[0].pixels = recordings.back().pixels;
    while (level.size() > 1) {
        std::vector<const float*> next;
        for (std::size_t k = 1; k < level.size(); ++k) {
            beats.push_back(Beat(level[k - 1], level[k], count));
            next.push_back(beats.back().data());
        }
        ComplexImage image;
        image.pixels = next.back();
        sequence.insert(sequence.begin(), image);
        level = next;
    }
    const std::vector<double> none(sequence.size(), 0.0);
    DecodeSequence(width, height, sequence, counts, none, options, &valid, &result);
    *map = std::move(result);
    return true;
}

}  // namespace recordings
