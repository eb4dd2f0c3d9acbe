// planegen: writes sample plane files of a simulated fringe-projection setup.
//
// For N flat planes at known heights it samples the camera image on a regular
// grid and writes plane1.txt ... planeN.txt, one sample per line:
// "column row phase height".  Phase and height may carry Gaussian noise.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#if PLANEGEN_BOARDS
#include "board.h"
#endif
#include "artefactscene.h"
#include "fringemodel.h"
#include "replacefile.h"
#include "ripplemodel.h"
#if PLANEGEN_RECORDINGS
#include "decode.h"
#include "recordingsim.h"
#endif
#include "scenefile.h"

namespace {

// Holds the whole command line in parsed form. RunTool fills it, then settles the values that
// depend on one another, so heights, planes and setup.cameraFocal are final only after that step.
// The members behind the build switches exist only when their library is compiled in, so code that
// touches them needs the same switch.
struct Options {
    fringemodel::Setup setup;
    int planes = 8;
    std::vector<double> heights;  // empty: first, first + step, ...
    double first = 0.0;
    double step = 5.0;
    int spacing = 16;
    double phaseNoise = 0.0;
    double heightNoise = 0.0;
    ripple::Ripple ripple;  // the fringe-locked ripple added to every phase
    std::uint64_t seed = 1;
    std::string out = ".";
    std::string scene;  // folder of the test scene, when one is asked for
#if PLANEGEN_RECORDINGS
    std::string recordings;  // folder of the recordings, when they are asked for
    recordingsim::Rig rig;
#endif
    std::string board;  // folder of the board recordings, when they are asked for
#if PLANEGEN_BOARDS
    board::Board boardLayout;
#endif
    artefactscene::Request artefacts;
};

// The defaults shown come from a default-constructed Options, so the figures follow the
// initialisers without being typed again. The arguments must stay in the order of the conversions
// in the text, and a literal percent sign added there has to be doubled.
void PrintHelp() {
    const Options defaults;
    std::printf(
        "usage: planegen [OPTION...]\n"
        "Writes plane1.txt ... planeN.txt for N flat calibration planes at known\n"
        "heights, as a fringe-projection camera would see them.  Each line is one\n"
        "sample: \"column row phase height\" (pixels, pixels, rad, mm).\n"
        "\n"
        "Options:\n"
        "  --size WxH             camera image size in pixels (default %dx%d); the\n"
        "                         camera's focal length follows it (the image diagonal\n"
        "                         in pixels), so the field of view stays the same,\n"
        "                         unless --camera-focal is given\n"
        "  --planes N             number of planes (default %d)\n"
        "  --heights H1,H2,...    plane heights in mm (sets N when --planes is not given)\n"
        "  --first Z, --step DZ   heights Z, Z + DZ, ... when --heights is not given\n"
        "                         (default %g and %g)\n"
        "  --spacing S            a sample every S pixels in both directions, from pixel 0\n"
        "                         (default %d)\n"
        "  --phase-noise SIGMA    standard deviation of the phase noise in rad (default %g)\n"
        "  --height-noise SIGMA   standard deviation of the height noise in mm (default %g)\n"
        "  --ripple K:A:P,...     add a ripple locked to the fringe, as a projector and\n"
        "                         camera that are not linear make it: A sin(K w + P)\n"
        "                         for each harmonic K (rad; w = true phase mod 2 pi),\n"
        "                         in the planes and the scene (default none)\n"
        "  --seed N               seed of the noise (default %llu)\n"
        "  --out DIR              folder of the plane files (default the current folder)\n"
        "  --scene DIR            also write a test scene of the same setup to DIR:\n"
        "                         scene_phase.npy and scene_height.npy (see below)\n"
        "  --board DIR            also write checkerboard recordings to DIR (see below)\n"
#if PLANEGEN_RECORDINGS
        "  --recordings DIR       write the planes' recordings instead of plane files\n"
        "                         (see below)\n"
#endif
        "\n"
        "Setup (mm and pixels):\n"
        "  --camera-distance D    --camera-focal F     --baseline B\n"
        "  --projector-distance D --projector-focal F  --period P  --phase-offset RAD\n"
        "  --lens K1,K2           the camera lens's radial distortion terms (default 0,0)\n"
        "\n",
        defaults.setup.width, defaults.setup.height, defaults.planes, defaults.first, defaults.step,
        defaults.spacing, defaults.phaseNoise, defaults.heightNoise,
        static_cast<unsigned long long>(defaults.seed));
    // The longer texts go through fputs, not printf, so a percent sign inside them is printed as
    // it stands.
    std::fputs(fringemodel::FringeModel::Describe(defaults.setup).c_str(), stdout);
    std::printf(
        "Noise: independent normal deviates (seeded, the same on every platform) added\n"
        "to each sample's phase and height.\n");
    std::fputs(scenefile::Help(), stdout);
#if PLANEGEN_RECORDINGS
    std::fputs(recordingsim::Help(), stdout);
#endif
#if PLANEGEN_BOARDS
    std::fputs(board::Help(), stdout);
#endif
    std::fputs(artefactscene::Help(), stdout);
}

// Widest diagonal field of view (degrees) that passes without a warning.
constexpr double kWideField = 90.0;

// Gives back the exit status as well as printing, so callers can write "return Fail(...)". Status
// 2 covers bad options and failed writes alike; running out of memory ends with 1 in main.
int Fail(const std::string& message) {
    std::fprintf(stderr, "planegen: %s (see planegen --help)\n", message.c_str());
    return 2;
}

// Accepts the text only if strtod consumes all of it, and leaves *value alone on failure. "5mm"
// stops at the m and is refused, and an empty text is refused because nothing was consumed.
bool ParseDouble(const char* text, double* value) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // strtod reads "inf" and "nan" as numbers, so the finiteness test is needed besides the range
    // error. Without it a NaN height would slip through comparisons such as h >= cameraDistance,
    // which are false for NaN.
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

// Same strictness as ParseDouble, with an inclusive range. The narrowing to int relies on low and
// high themselves fitting an int, which holds for the bounds passed in RunTool.
bool ParseInt(const char* text, long low, long high, int* value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < low || v > high)
        return false;
    *value = static_cast<int>(v);
    return true;
}

// "K:A:P,K:A:P,...": harmonics K from 1 to 64 of amplitude A and phase P.
bool ParseRipple(const char* text, ripple::Ripple* r) {
    // The old harmonics go first, so a repeated option replaces the earlier ripple and does not
    // add to it. "1:0.05:0,2:0.02:1.5" gives two harmonics; an empty item, as after a trailing
    // comma, fails the whole list.
    r->harmonics.clear();
    std::string item;
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            int k = 0;
            double amplitude = 0, phase = 0;
            char extra = 0;
            // The last conversion is there to catch leftovers: "1:0.05:0x" fills all four and
            // returns 4, while a well-formed item stops at 3.
            if (std::sscanf(item.c_str(), "%d:%lf:%lf%c", &k, &amplitude, &phase, &extra) != 3 ||
                k < 1 || k > 64 || !std::isfinite(amplitude) || !std::isfinite(phase))
                return false;
            r->harmonics.push_back(ripple::Harmonic::FromAmplitude(k, amplitude, phase));
            item.clear();
            if (*p == '\0')
                break;
        } else {
            item += *p;
        }
    }
    // The items may be valid one by one and still add up to a ripple that cannot be undone, so
    // this test waits for the full list. Only the emptiness of the answer counts; the user sees
    // the general bad-value message.
    return r->NotInvertible().empty();
}

// Splits at commas and treats the terminating zero as one more separator, so the last item takes
// the same path as the others. "0,10,20" gives three values. On failure the list may hold the
// items read so far, so callers must not use it.
bool ParseList(const char* text, std::vector<double>* values) {
    std::string item;
    values->clear();
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            double v;
            // Empty items end here too, because ParseDouble refuses an empty text: "1,,2" and
            // "1,2," are both errors.
            if (!ParseDouble(item.c_str(), &v))
                return false;
            values->push_back(v);
            item.clear();
            if (*p == '\0')
                break;
        } else {
            item += *p;
        }
    }
    return !values->empty();
}

// A small, fully specified generator (splitmix64) so that a seed gives the same
// files everywhere.
class Noise {
  public:
    explicit Noise(std::uint64_t seed) : state_(seed) {}

    // Keeps the top 53 bits of a draw, as many as a double's significand holds, and scales them by
    // 2^-53. The added half keeps the result above zero even when those bits are all zero, which
    // Normal needs for its logarithm.
    double Uniform() {  // in (0, 1)
        return (static_cast<double>(Next() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
    }

    // Standard normal deviate (Box-Muller, one of each pair used).
    double Normal() {
        // Two separate statements fix which draw becomes the radius and which the angle; within a
        // single expression the order would be up to the compiler and files could differ between
        // platforms. Every deviate uses up exactly two draws.
        const double u = Uniform();
        const double v = Uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }

  private:
    // The state moves by a fixed odd constant and wraps modulo 2^64, and the output is a mix of
    // the state alone. The nth value therefore depends only on the seed and n, so an extra draw
    // anywhere shifts everything after it. A seed of 0 works like any other.
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
};

}  // namespace

// Runs in stages: read the options, settle the values that depend on several of them, check the
// geometry and the layouts, then write. The checks come before the first write, so a refused setup
// leaves no partial output. With a recordings folder the run takes its own branch and returns
// there; otherwise it writes plane files, then the scene, the artefacts and the board.
static int RunTool(int argc, char** argv) {
    Options options;
    // These flags tell a value the user gave from an equal default. The decisions that need them
    // wait until the loop is over, so the order of the options does not matter.
    bool planesGiven = false;
    bool cameraFocalGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            PrintHelp();
            return 0;
        }
        if (option == "--version") {
            std::printf("planegen %s\n", CALIB_VERSION);
            return 0;
        }
#if PLANEGEN_RECORDINGS
        // Has to be handled before the value is fetched below, or the switch would swallow the
        // next option as its value.
        if (option == "--heterodyne") {  // a switch, without a value
            options.rig.heterodyne = true;
            continue;
        }
#endif
        // From here on each option takes a value. An unknown word at the very end of the line also
        // lands here, hence the double wording of the message.
        if (i + 1 >= argc)
            return Fail("unknown option or missing value: " + option);
        const char* value = argv[++i];
        bool ok = true;
        fringemodel::Setup& s = options.setup;
        if (option == "--size") {
            int w = 0, h = 0;
            char extra = 0;
            // The trailing character conversion must stay unfilled: "640x480" returns 2, while
            // "640x480p" returns 3 and is refused. The upper limits keep later size arithmetic
            // within reach.
            ok = std::sscanf(value, "%dx%d%c", &w, &h, &extra) == 2 && w > 0 && h > 0 &&
                 w <= 100000 && h <= 100000;
            s.width = w;
            s.height = h;
        } else if (option == "--planes") {
            ok = ParseInt(value, 1, 100000, &options.planes);
            planesGiven = true;
        } else if (option == "--heights") {
            ok = ParseList(value, &options.heights);
        } else if (option == "--first") {
            ok = ParseDouble(value, &options.first);
        } else if (option == "--step") {
            ok = ParseDouble(value, &options.step);
        } else if (option == "--spacing") {
            ok = ParseInt(value, 1, 100000, &options.spacing);
        } else if (option == "--phase-noise") {
            ok = ParseDouble(value, &options.phaseNoise) && options.phaseNoise >= 0;
        } else if (option == "--height-noise") {
            ok = ParseDouble(value, &options.heightNoise) && options.heightNoise >= 0;
        } else if (option == "--ripple") {
            ok = ParseRipple(value, &options.ripple);
        } else if (option == "--seed") {
            // The seed may use all 64 bits, more than ParseInt can deliver, so it is parsed on its
            // own with the same end and range checks.
            char* end = nullptr;
            errno = 0;
            options.seed = std::strtoull(value, &end, 10);
            ok = end != value && *end == '\0' && errno == 0;
        } else if (option == "--out") {
            options.out = value;
        } else if (option == "--scene") {
            options.scene = value;
#if PLANEGEN_RECORDINGS
        } else if (option == "--recordings") {
            options.recordings = value;
        } else if (option == "--fringes") {
            std::vector<double> counts;
            ok = ParseList(value, &counts);
            options.rig.fringes.clear();
            // The counts are read as doubles and must be whole. Once one fails, ok stays false and
            // zeros are stored, so no out-of-range double is converted to int: "1,8.5,64" stores
            // 1, 0, 0 and is then refused.
            for (double f : counts) {
                ok = ok && f == std::floor(f) && f >= 1 && f <= 1000000;
                options.rig.fringes.push_back(ok ? static_cast<int>(f) : 0);
            }
        } else if (option == "--projector-size") {
            int w = 0, h = 0;
            char extra = 0;
            ok = std::sscanf(value, "%dx%d%c", &w, &h, &extra) == 2 && w > 0 && h > 0 &&
                 w <= 100000 && h <= 100000;
            options.rig.projectorWidth = w;
            options.rig.projectorHeight = h;
        } else if (option == "--images") {
            ok = ParseInt(value, 3, 1000, &options.rig.imageSteps);
        } else if (option == "--contrast") {
            ok = ParseDouble(value, &options.rig.contrast) && options.rig.contrast > 0 &&
                 options.rig.contrast <= 1;
        } else if (option == "--gamma") {
            ok = ParseDouble(value, &options.rig.gamma) && options.rig.gamma > 0 &&
                 options.rig.gamma <= 10;
        } else if (option == "--grid") {
            ok = ParseInt(value, 1, 100000, &options.rig.step);
#endif
        } else if (option == "--ballbar") {
            options.artefacts.ballBarFolder = value;
        } else if (option == "--plate") {
            options.artefacts.plateFolder = value;
        } else if (option == "--ball-diameter") {
            ok = ParseDouble(value, &options.artefacts.diameter) && options.artefacts.diameter > 0;
        } else if (option == "--ball-distance") {
            ok = ParseDouble(value, &options.artefacts.distance) && options.artefacts.distance > 0;
        } else if (option == "--camera-distance") {
            ok = ParseDouble(value, &s.cameraDistance);
        } else if (option == "--camera-focal") {
            ok = ParseDouble(value, &s.cameraFocal) && s.cameraFocal > 0;
            cameraFocalGiven = true;
        } else if (option == "--baseline") {
            ok = ParseDouble(value, &s.baseline);
        } else if (option == "--projector-distance") {
            ok = ParseDouble(value, &s.projectorDistance);
        } else if (option == "--projector-focal") {
            ok = ParseDouble(value, &s.projectorFocal) && s.projectorFocal > 0;
        } else if (option == "--period") {
            ok = ParseDouble(value, &s.fringePeriod) && s.fringePeriod > 0;
        } else if (option == "--phase-offset") {
            ok = ParseDouble(value, &s.phaseOffset);
        } else if (option == "--lens") {
            std::vector<double> terms;
            // The size is tested before the elements are read, so a list with a single term cannot
            // be indexed out of range.
            ok = ParseList(value, &terms) && terms.size() == 2 && std::fabs(terms[0]) < 1 &&
                 std::fabs(terms[1]) < 1;
            if (ok) {
                s.lensRadial1 = terms[0];
                s.lensRadial2 = terms[1];
            }
        } else if (option == "--board") {
            options.board = value;
#if PLANEGEN_BOARDS
        } else if (option == "--board-heights") {
            ok = ParseList(value, &options.boardLayout.heights);
        } else if (option == "--board-corners") {
            int c = 0, r = 0;
            char extra = 0;
            ok = std::sscanf(value, "%dx%d%c", &c, &r, &extra) == 2 && c >= 2 && r >= 2 &&
                 c <= 100 && r <= 100;
            options.boardLayout.columns = c;
            options.boardLayout.rows = r;
        } else if (option == "--board-square") {
            ok = ParseDouble(value, &options.boardLayout.square) && options.boardLayout.square > 0;
        } else if (option == "--board-angle") {
            ok = ParseDouble(value, &options.boardLayout.angle);
#endif
        } else {
            return Fail("unknown option " + option);
        }
        // Some branches store their value before it has been judged. Returning here keeps such a
        // value from being used.
        if (!ok)
            return Fail("bad value for " + option + ": " + value);
    }

    // After this block heights.size() equals planes in every case, which the plane loop relies on
    // when it indexes heights by plane number.
    if (options.heights.empty()) {
        for (int k = 0; k < options.planes; ++k) {
            // Multiplying by k, not adding the step repeatedly, keeps rounding errors from piling
            // up. The defaults give 0, 5, ... 35 mm for 8 planes.
            options.heights.push_back(options.first + options.step * k);
        }
    } else if (!planesGiven) {
        options.planes = static_cast<int>(options.heights.size());
    } else if (static_cast<int>(options.heights.size()) != options.planes) {
        return Fail("--heights names " + std::to_string(options.heights.size()) + " heights for " +
                    std::to_string(options.planes) + " planes");
    }
    // The optics: a camera of another size sees the same field through a lens
    // of the focal length that keeps its diagonal angle (800 px for 640x480),
    // unless its focal length is given; a wide field is worth a warning, since
    // the polynomials fit its edges poorly.
    if (!cameraFocalGiven) {
        // With the focal length equal to the diagonal, the field angle is the same at any size: 2
        // atan(1/2), about 53 degrees. For that reason the warning below can only come up with a
        // focal length the user gave.
        options.setup.cameraFocal = std::hypot(static_cast<double>(options.setup.width),
                                               static_cast<double>(options.setup.height));
    }
    const fringemodel::Setup& s = options.setup;
    // The half diagonal over the focal length is the tangent of half the field. For 640x480 the
    // half diagonal is 400 px, so the limit of 90 degrees is crossed when the focal length drops
    // below 400 px.
    const double field = 2.0 * std::atan(std::hypot(s.width, s.height) / 2.0 / s.cameraFocal) *
                         180.0 / 3.141592653589793;
    if (field > kWideField) {
        std::fprintf(stderr,
                     "planegen: warning: the camera sees a %.0f-degree field (diagonal) with a "
                     "focal length of %g px on %dx%d pixels; above %.0f degrees the calibration "
                     "fits the edges poorly (a longer --camera-focal narrows it)\n",
                     field, s.cameraFocal, s.width, s.height, kWideField);
    }
    // The projector's axis points from its centre to the origin, so a centre at the origin itself
    // would leave the axis without a direction.
    if (s.projectorDistance == 0.0 && s.baseline == 0.0) {
        return Fail("the projector must not sit on the reference plane's origin");
    }
    // The board's heights join a copy used only for this check. Adding them to options.heights
    // would turn them into extra planes.
    std::vector<double> allHeights = options.heights;
#if PLANEGEN_BOARDS
    if (!options.board.empty())
        allHeights.insert(allHeights.end(), options.boardLayout.heights.begin(),
                          options.boardLayout.heights.end());
#else
    // The option is read in every build so that it can be refused here with its reason, not as an
    // unknown option.
    if (!options.board.empty())
        return Fail("--board is not in this build (the recordings library is left out of cross "
                    "builds)");
#endif
    for (double h : allHeights) {
        // Equality is refused as well: at h = cameraDistance the viewing ray has length zero and
        // all pixels would see the same point.
        if (h >= s.cameraDistance || h >= s.projectorDistance) {
            return Fail("every plane must lie below the camera and the projector");
        }
    }

    std::string sceneProblem;
    // Asked before anything is written, so a scene that does not fit is reported at once and not
    // after the plane files are out.
    if (!options.scene.empty() && !scenefile::CanLayOut(options.heights, &sceneProblem)) {
        return Fail(sceneProblem);
    }
    if (!artefactscene::CanLayOut(s, options.heights, options.artefacts, &sceneProblem))
        return Fail(sceneProblem);

    const fringemodel::FringeModel model(s);
    // This generator serves the planes alone. The scene, the artefacts and the board get
    // generators seeded from the same seed with a constant mixed in, so asking for them does not
    // change the noise in the planes.
    Noise noise(options.seed);
    // The acceptance artefacts have noise of their own.
    std::string artefactError;
    Noise artefactNoise(options.seed ^ 0xA27EFAC7A27EFAC7ull);
    // The checkerboard's recordings, beside the planes' files or recordings.
    const auto writeBoards = [&]() -> int {
#if PLANEGEN_BOARDS
        if (!options.board.empty()) {
            std::string error;
            Noise boardNoise(options.seed ^ 0xB0A4DB0A4DB0A4D1ull);
            if (!board::Write(
                    model, options.boardLayout, options.phaseNoise,
                    [&boardNoise] { return boardNoise.Normal(); }, options.board, &error)) {
                return Fail(error);
            }
        }
#endif
        return 0;
    };
#if PLANEGEN_RECORDINGS
    if (!options.recordings.empty()) {
        // Checked here and not while parsing, because the verdict depends on both the counts and
        // the heterodyne switch, which may come in either order.
        const std::string problem = recordings::FringeCountProblem(options.rig.fringes, options.rig.heterodyne);
        if (!problem.empty())
            return Fail("--fringes: " + problem);
        // The phase noise changes its meaning in this branch: it becomes the deviation added to
        // the real and to the imaginary part of a pixel. The options --out, --spacing and
        // --height-noise have no effect here, since the branch returns before the code that uses
        // them.
        options.rig.complexNoise = options.phaseNoise;
        options.rig.ripple = options.ripple;
        std::string error;
        if (!recordingsim::WritePlaneRecordings(model, options.rig, options.heights,
                                                [&noise] { return noise.Normal(); }, options.recordings,
                                                &error)) {
            return Fail(error);
        }
        if (!options.scene.empty()) {
            // Uses the same constant as the plane-file branch, but the draws are spent
            // differently, so the scene's noise is not the same in the two.
            Noise sceneNoise(options.seed ^ 0x5CE9E5CE9E5CE9E5ull);
            if (!recordingsim::WriteSceneRecordings(model, options.rig, options.heights,
                                                    [&sceneNoise] { return sceneNoise.Normal(); },
                                                    options.scene, &error)) {
                return Fail(error);
            }
        }
        // Captures the generator by reference. Copies of this function object therefore share one
        // sequence and carry on where the last draw left off, and the generator must outlive them.
        const std::function<double()> artefactNormal = [&artefactNoise] { return artefactNoise.Normal(); };
        if (!artefactscene::Write(model, options.heights,
                                  recordingsim::ArtefactWriter(model, options.rig, artefactNormal),
                                  options.artefacts, &artefactError)) {
            return Fail(artefactError);
        }
        return writeBoards();
    }
#endif
    // Start values that any finite phase replaces, so the first sample sets both ends of the range
    // reported below.
    double lowest = HUGE_VAL, highest = -HUGE_VAL;
    int samples = 0;
    for (int k = 1; k <= options.planes; ++k) {
        const std::string path = options.out + "/plane" + std::to_string(k) + ".txt";
        const double z = options.heights[static_cast<std::size_t>(k - 1)];
        std::string text;
        // Reset for each plane, so the message gives the count per plane and not the total. The
        // defaults give 40 x 30 = 1200.
        samples = 0;
        for (int r = 0; r < s.height; r += options.spacing) {
            for (int c = 0; c < s.width; c += options.spacing) {
                double phase = model.Phase(c, r, z);
                // The argument is evaluated before the addition, so the ripple is taken at the
                // true phase. It must also precede the noise, or the ripple would follow the noisy
                // phase.
                phase += options.ripple.At(phase);
                double height = z;
                if (options.phaseNoise > 0)
                    phase += options.phaseNoise * noise.Normal();
                // Draws are made only for noise that is switched on, phase first. Turning on
                // height noise therefore changes the phase noise too from the second sample on,
                // even with the same seed.
                if (options.heightNoise > 0)
                    height += options.heightNoise * noise.Normal();
                lowest = std::fmin(lowest, phase);
                highest = std::fmax(highest, phase);
                char line[96];
                // The buffer has ample room: two column or row numbers of at most 5 digits, two
                // values of at most 16 characters and 4 separators come to 46.
                std::snprintf(line, sizeof line, "%d %d %.9g %.9g\n", c, r, phase, height);
                text += line;
                ++samples;
            }
        }
        // Whole or not at all, and never through a link planted at the name.
        std::string why;
        if (!replacefile::SaveBytes(path.c_str(), replacefile::OutputFileOptions(), text.data(),
                                    text.size(), &why)) {
            return Fail("cannot write " + path + ": " + why);
        }
    }
    std::printf(
        "planegen: wrote plane1.txt ... plane%d.txt to %s: %d samples each on a %dx%d "
        "image (every %d pixels), heights",
        options.planes, options.out.c_str(), samples, s.width, s.height, options.spacing);
    for (double h : options.heights)
        std::printf(" %g", h);
    std::printf(" mm, phases %.3f to %.3f rad\n", lowest, highest);
    if (!options.scene.empty()) {
        std::string error;
        Noise sceneNoise(options.seed ^ 0x5CE9E5CE9E5CE9E5ull);
        if (!scenefile::Write(
                model, options.heights, options.ripple, options.phaseNoise,
                [&sceneNoise] { return sceneNoise.Normal(); }, options.scene, &error)) {
            return Fail(error);
        }
    }
    const std::function<double()> artefactNormal = [&artefactNoise] { return artefactNoise.Normal(); };
    if (!artefactscene::Write(model, options.heights,
                              artefactscene::PhaseMapWriter(model, options.phaseNoise, artefactNormal),
                              options.artefacts, &artefactError)) {
        return Fail(artefactError);
    }
    return writeBoards();
}

// Kept apart from RunTool so that its strings and vectors are already released when the handler
// prints. The handler uses a fixed text and builds no string of its own.
int main(int argc, char** argv) {
    // Running out of memory ends the program with a message and status 1,
    // not with an abort.
    try {
        return RunTool(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: not enough memory\n", "planegen");
        return 1;
    }
}
