// Decoding the recordings of one position into the unwrapped phase of its
// finest fringe count.
//
// The recordings come coarsest first, with fringe counts F_1 = 1 < F_2 < ...
// (whole fringes across the projector's width).  The wrapped phase of each
// complex pixel is phi_j = atan2(imaginary, real) in (-pi, pi]; the coarsest
// one needs no unwrapping (Phi_1 = phi_1, plus 2 pi where negative), and each
// finer one is unwrapped from the one before:
//
//   Phi_j = phi_j + 2 pi round((Phi_(j-1) F_j / F_(j-1) - phi_j) / (2 pi)).
//
// A pixel is valid when every recording's mask marks it (no mask: every pixel)
// and every recording's modulation |z| is at least that recording's threshold:
// DecodeOptions::minModulation when given, else kDefaultModulationFraction
// times the recording's median modulation.  The default is a quarter of the
// median: what a pixel's modulation varies by across a lit field (vignetting,
// the surface's reflectance) stays well within a factor 4 of the median, while a
// pixel that the projector does not reach has only the noise's modulation, far
// below; at a quarter of the median modulation a pixel's phase noise is at most
// four times the typical pixel's, which still unwraps safely.
//
// Fringe orders are checked beyond the formula.  At every finer count each
// valid pixel is compared with its neighbours: its phase must lie within a
// quarter fringe (pi / 2) of the mean of its left and right and of its upper
// and lower neighbours, and the formula's rounding residual must be under 0.3 of
// a fringe.  A pixel that fails, or lacks such neighbours, is compared with
// what its valid neighbours predict (each pair of opposite neighbours' mean and
// each straight extrapolation from two neighbours in a row, exact for a phase
// that changes linearly; at least 3 predictions needed): within pi / 2 of their
// median it is kept; a whole number of fringes off a median that at least two
// thirds of the predictions agree with (within pi / 2), its order is repaired;
// otherwise it is refused (made invalid).  A wrong order shows up as a jump of
// a whole fringe (2 pi) at its own count or of several at the finer ones, so it
// cannot pass; a real step of the surface of more than a quarter fringe
// between neighbouring pixels looks the same and costs the pixels along it.
//
// The arctangent is a polynomial in float (decode.cpp), within 6e-7 rad of
// the exact one; the unwrapped phase is a float, as the maps that carry it.
#ifndef CALIB_RECORDINGS_DECODE_H
#define CALIB_RECORDINGS_DECODE_H

#include <cstddef>
#include <string>
#include <vector>

namespace recordings {

constexpr double kDefaultModulationFraction = 0.25;

// One recording's pixels: 2 floats a pixel (real, imaginary), row-major; mask
// one byte a pixel, or null for every pixel valid.
struct ComplexImage {
    const float* pixels = nullptr;
    const unsigned char* mask = nullptr;
};

struct DecodeOptions {
    // The least modulation of a valid pixel in every recording; 0: each
    // recording's kDefaultModulationFraction times its median.
    double minModulation = 0;
    // Whether fringe orders are checked against the neighbours' (off: the plain
    // formula alone, for comparison).
    bool checkOrders = true;
    // Whether PhaseMap::modulation is filled.
    bool keepModulation = false;
    // The heterodyne form: the recordings' counts need not start at 1; the
    // beats of adjacent counts (and the beats of those ...) end in a single
    // fringe, and the plain unwrapping runs from it through the last beat of
    // each level to the finest count.
    bool heterodyne = false;
};

struct DecodeReport {
    std::size_t pixels = 0;
    std::size_t masked = 0;    // refused by a recording's mask
    std::size_t weak = 0;      // unmasked, but a modulation under its threshold
    std::size_t repaired = 0;  // orders repaired by the neighbours' (pixel and count)
    std::size_t refused = 0;   // pixels refused by the order checks
    std::size_t valid = 0;     // pixels with a phase in the end
    std::vector<double> thresholds;  // the modulation threshold of each recording
};

struct PhaseMap {
    int width = 0;
    int height = 0;
    std::vector<float> phase;  // rows x columns, row-major; NaN where not valid
    // With DecodeOptions::keepModulation: |z| of the finest count's recording,
    // every pixel.
    std::vector<float> modulation;
    DecodeReport report;
};

// Why fringe counts (coarsest first) cannot be decoded in the plain or the
// heterodyne form, or "".
std::string FringeCountProblem(const std::vector<int>& fringes, bool heterodyne = false);

// The counts that a heterodyne set's decoding unwraps, from the single fringe
// of its last beat to its finest count: for 49, 56, 64 (beats 7, 8, then 1)
// they are 1, 8, 64.  Returns why there are none, or "".
std::string HeterodyneSequence(const std::vector<int>& fringes, std::vector<int>* sequence);

// Decodes one position.  recordings[j] has fringe count fringes[j].
bool DecodePhase(int width, int height, const std::vector<ComplexImage>& recordings,
                 const std::vector<int>& fringes, const DecodeOptions& options, PhaseMap* map,
                 std::string* error);

// atan2(y, x) in (-pi, pi], within 6e-7 rad; atan2(0, 0) is 0.
float Atan2(float y, float x);

// The wrapped phase of count complex pixels (interleaved real, imaginary).
void WrappedPhases(const float* pixels, std::size_t count, float* phase);

// fraction times the median modulation of the pixels that the mask (null: all)
// marks, taken over an even sample of at most 65536 of them; 0 when none is.
double ModulationThreshold(const float* pixels, const unsigned char* mask, std::size_t count,
                           double fraction);

}  // namespace recordings

#endif
