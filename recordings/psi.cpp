/*
 * Computes the projector's fringe patterns and turns the camera's images of them into one
 * Recording by a Fourier sum over the phase steps. PhaseShift adds up the real and imaginary parts
 * image by image while it clears the mask of saturated pixels; only then can it find the
 * modulation threshold, which needs the finished sums and mask. Results are built in locals and
 * handed over at the end, so a refused call changes only the error text.
 */
#include "psi.h"

#include <cmath>

#include "decode.h"

namespace recordings {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

}  // namespace

std::vector<unsigned char> FringePattern(int width, int height, int fringes, int steps, int k) {
    std::vector<unsigned char> row(static_cast<std::size_t>(width));
    for (int u = 0; u < width; ++u) {
        // The value runs from 0.5 to 254.5 and lround takes halves away from zero, so the bytes
        // run from 1 to 255 and the cast cannot wrap.
        const double value =
            127.5 + 127.0 * std::cos(kTwoPi * fringes * u / width + kTwoPi * k / steps);
        row[static_cast<std::size_t>(u)] = static_cast<unsigned char>(std::lround(value));
    }
    std::vector<unsigned char> pattern;
    pattern.reserve(row.size() * static_cast<std::size_t>(height));
    for (int r = 0; r < height; ++r)
        pattern.insert(pattern.end(), row.begin(), row.end());
    return pattern;
}

bool PhaseShift(int width, int height, const std::vector<const float*>& images, double largest,
                double minModulation, Recording* recording, PhaseShiftReport* report, std::string* error) {
    const std::size_t steps = images.size();
    if (steps < 3) {
        *error = "phase shifting needs at least 3 images, not " + std::to_string(steps);
        return false;
    }
    if (width <= 0 || height <= 0 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMostRecordingPixels) {
        *error = "images of " + std::to_string(width) + " x " + std::to_string(height) +
                 " pixels: from 1 to " + std::to_string(kMostRecordingPixels) + " needed";
        return false;
    }
    // Negated so that NaN, for which every comparison is false, is refused too.
    if (!(minModulation >= 0) || !std::isfinite(minModulation)) {
        *error = "the least modulation must be a number of at least 0";
        return false;
    }
    Recording r;
    r.width = width;
    r.height = height;
    const std::size_t count = r.Pixels();
    r.pixels.assign(2 * count, 0.0f);
    r.mask.assign(count, 1);
    PhaseShiftReport result;
    const float top = static_cast<float>(largest);
    for (std::size_t k = 0; k < steps; ++k) {
        // The factors sum to 0 over k, which cancels the constant background. With 4 steps the
        // pixel becomes ((I0 - I2) / 2, (I3 - I1) / 2).
        const float c = static_cast<float>(2.0 / steps * std::cos(kTwoPi * k / steps));
        const float s = static_cast<float>(-2.0 / steps * std::sin(kTwoPi * k / steps));
        const float* image = images[k];
        for (std::size_t i = 0; i < count; ++i) {
            r.pixels[2 * i] += c * image[i];
            r.pixels[2 * i + 1] += s * image[i];
            // Once cleared, a byte stays 0 whatever the later images hold.
            r.mask[i] &= image[i] >= top ? 0 : 1;
        }
    }
    result.threshold = minModulation > 0 ? minModulation
                                         : ModulationThreshold(r.pixels.data(), r.mask.data(), count,
                                                               kDefaultModulationFraction);
    const double least = result.threshold * result.threshold;
    for (std::size_t i = 0; i < count; ++i) {
        if (!r.mask[i]) {
            ++result.saturated;
            continue;
        }
        const double re = r.pixels[2 * i], im = r.pixels[2 * i + 1];
        // A NaN sum fails the comparison and so counts as weak.
        if (!(re * re + im * im >= least)) {
            r.mask[i] = 0;
            ++result.weak;
        }
    }
    *recording = std::move(r);
    *report = result;
    return true;
}

}  // namespace recordings
