/*
 * Produces and decodes fringe recordings: plane files and phase maps out of recordings, projector
 * patterns as PNG images, and a recording out of the camera's images of such patterns. The four
 * commands follow one course: the arguments are parsed and checked, the inputs are registered with
 * a CommandFiles before an output name is tested against it, and the decoding and writing come
 * last. PatternsCommand reads no files and so skips the registering. An error ends a command with
 * the status that Usage, Failure or the output test supplies. The commands share helpers but no
 * mutable state.
 */
#include "recordingcommands.h"
#include "libraries.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "maps.h"
#include "grayimage.h"
#include "psi.h"
#include "recordingset.h"
#include "ripplefile.h"

namespace coftool {

const char kPlanesHelp[] =
    "usage: coftool planes MANIFEST OUTDIR [--step S] [--min-modulation M] [--phase-maps]\n"
    "\n"
    "Decodes the recordings that a recordings manifest lists (first line\n"
    "'fringecal-recordings 1', then one 'HEIGHT FRINGES FILE' line a recording;\n"
    "'fringecal-recordings 1 heterodyne' for a heterodyne set; see\n"
    "docs/file-formats.md) and writes the plane files of its positions,\n"
    "OUTDIR/plane1.txt ... planeN.txt in the order of their first line: one\n"
    "sample 'x y phase height' (%.9g) a valid pixel on the grid of columns and\n"
    "rows S/2 + k S.  The phase is the unwrapped phase of the finest fringe\n"
    "count in rad.  For each position a line tells the share of valid pixels and\n"
    "how many fringe orders the neighbours repaired or refused.  Then\n"
    "'mexrun Mirelund' in OUTDIR builds the table.\n"
    "\n"
    "  --step S            the grid's spacing in pixels (default 8)\n"
    "  --min-modulation M  the least modulation |z| of a valid pixel in every\n"
    "                      recording (default: a quarter of each recording's\n"
    "                      median modulation)\n"
    "  --phase-maps        also write each position's whole phase map as\n"
    "                      OUTDIR/planeK-phase.npy (float32, NaN where not valid)\n"
    "\n"
    "A pixel is valid when every recording's mask marks it, every modulation\n"
    "reaches its threshold and its fringe orders agree with its neighbours'.\n"
    "OUTDIR is made when missing; no plane file may be one of the inputs.\n";

// In the heterodyne example the neighbouring counts differ by 56 - 49 = 7 and 64 - 56 = 8, and
// these beats differ by 8 - 7 = 1, the single fringe from which the unwrapping starts.
const char kPhaseHelp[] =
    "usage: coftool phase [--fringes F1,F2,...] [--min-modulation M]\n"
    "                     [--modulation FILE] [--heterodyne] [--ripple FILE]\n"
    "                     OUT FILE...\n"
    "\n"
    "Decodes the recordings of one position (HXF files, coarsest fringe count\n"
    "first, the coarsest 1) into the unwrapped phase of the finest count and\n"
    "writes it to OUT (.npy or float TIFF, float32, rows x columns, NaN where not\n"
    "valid), which 'coftool apply' turns into heights.\n"
    "\n"
    "  --fringes F1,...    the fringe counts of the files, in their order\n"
    "                      (needed for more than one file; one file is count 1)\n"
    "  --min-modulation M  the least modulation of a valid pixel (default: a\n"
    "                      quarter of each recording's median modulation)\n"
    "  --modulation FILE   also write the modulation |z| of the finest count's\n"
    "                      recording, every pixel, as a map\n"
    "  --heterodyne        the recordings are a heterodyne set: counts (such as\n"
    "                      49,56,64) whose beats (7, 8) beat to a single fringe;\n"
    "                      the beats are unwrapped from it up to the finest count\n"
    "  --ripple FILE       take the fringe-locked ripple of a ripple file (coftool\n"
    "                      ripple) out of the phase\n";

// The formula spans 127.5 - 127 = 0.5 to 127.5 + 127 = 254.5, so no grey value leaves the 8-bit
// range. The plus sign of the shift 2 pi k / N belongs together with the minus sign in the
// exponent of the psi help; changing one alone would reverse the sign of the decoded phase.
const char kPatternsHelp[] =
    "usage: coftool patterns --size WxH --fringes F1,F2,... --steps N OUTDIR\n"
    "\n"
    "Writes the projector's phase-shifted fringe patterns for a projector of W x H\n"
    "pixels: for every count F and k = 0 ... N-1 the 8-bit grey PNG\n"
    "OUTDIR/pattern-fF-kK.png, which shows at projector column u (0 at the left)\n"
    "\n"
    "    127.5 + 127 cos(2 pi F u / W + 2 pi k / N)\n"
    "\n"
    "rounded, on every row: F whole fringes across the projector's width, pattern k\n"
    "shifted by k / N of a fringe.  N is at least 3.  The camera's images of the N\n"
    "patterns of one count make a recording with 'coftool psi'; that recording's\n"
    "phase is 2 pi F u / W at the point a pixel sees, as the recordings manifest\n"
    "expects (the coarsest count 1).  OUTDIR is made when missing.\n";

// For N = 4 and phi = 0 the images are B + A, B, B - A and B. The weights 1, -i, -1 and i leave 2
// A, the factor 2 / 4 makes it A, and the background B is gone. With N = 2 the term in e^(-i phi)
// would not cancel, so at least 3 steps are needed.
const char kPsiHelp[] =
    "usage: coftool psi --steps N [--min-modulation M] --out REC.hxf IMAGE_0 ... IMAGE_N-1\n"
    "\n"
    "Turns the camera's N images of the N patterns of one count (grey PNG or TIFF,\n"
    "8 or 16 bit, image k taken of pattern k of 'coftool patterns') into a\n"
    "recording: complex pixel (2 / N) sum over k of I_k e^(-2 pi i k / N), which for\n"
    "I_k = B + A cos(phi + 2 pi k / N) is A e^(i phi).  Its mask is 0 where any\n"
    "image is saturated (at its format's largest value, 255 or 65535) or the\n"
    "modulation is under M (default: a quarter of the median modulation).  The\n"
    "recording (HXF, with its mask) can be named in a recordings manifest.\n";

namespace {

// Without the option the field keeps the default of DecodeOptions and the result is true. On a
// refused value the status of the usage error goes to status, which the caller has to return at
// once; on success status is left alone.
bool ParseModulation(const Parsed& p, const char* cmd, recordings::DecodeOptions* options, int* status) {
    if (const auto* m = p.Option("--min-modulation")) {
        if (!ParseDouble((*m)[0].c_str(), &options->minModulation) || options->minModulation <= 0) {
            *status = Usage(cmd, "--min-modulation takes a positive number, not '" + (*m)[0] + "'");
            return false;
        }
    }
    return true;
}


std::string Percent(std::size_t part, std::size_t whole) {
    char text[32];
    // The share has two decimals: 1 of 8 gives 12.50 %. An empty whole gives 0.00 % instead of a
    // division by zero.
    std::snprintf(text, sizeof text, "%.2f %%", whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return text;
}

std::string Describe(const recordings::DecodeReport& r) {
    return Percent(r.valid, r.pixels) + " valid (" + std::to_string(r.masked) + " masked, " +
           std::to_string(r.weak) + " under the modulation threshold), " + std::to_string(r.repaired) +
           " fringe orders repaired, " + std::to_string(r.refused) + " pixels refused";
}

bool MakeFolder(const std::string& path, std::string* error) {
    // Makes only the last folder of the path, since mkdir does not make missing parents. Trying
    // first and looking at errno afterwards leaves no gap between a test for the folder and its
    // making.
    if (mkdir(path.c_str(), 0777) == 0)
        return true;
    struct stat info;
    // A folder that is there already counts as success, so a command can run again into the same
    // place. stat follows symbolic links: a link to a folder is accepted too, a plain file of that
    // name is not.
    if (errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return true;
    *error = "cannot make the folder " + path + ": " + (errno == EEXIST ? "a file is in the way" : std::strerror(errno));
    return false;
}

}  // namespace

// On false, counts holds the items read before the bad one, so a caller must not use it then.
bool ParseCounts(const std::string& list, std::vector<int>* counts) {
    counts->clear();
    std::size_t at = 0;
    // The test is <= so that an empty item at the end is looked at as well: '1,8,' has size 4 and
    // at becomes 4, so ParseIndex gets an empty string instead of the last comma being passed
    // over. '1,8' has size 3; after its last item at is 4 and the loop ends.
    while (at <= list.size()) {
        // find gives npos when no comma follows. The minimum turns that into the end of the list
        // and keeps comma + 1 from wrapping round to 0, which would start the list again.
        const std::size_t comma = std::min(list.find(',', at), list.size());
        std::size_t count = 0;
        if (!ParseIndex(list.substr(at, comma - at).c_str(), &count) || count < 1 || count > 1000000)
            return false;
        counts->push_back(static_cast<int>(count));
        at = comma + 1;
    }
    return true;
}

// Passes twice over the positions: first the output names are tested against the inputs, then the
// positions are decoded and written. A clash of names at the last position thus stops the command
// before plane1.txt is written.
int PlanesCommand(int argc, char** argv) {
    const char* cmd = "planes";
    const Parsed p = ParseArgs(argc, argv, {{"--step", 1}, {"--min-modulation", 1}, {"--phase-maps", 0}});
    if (p.help)
        return Help(kPlanesHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 2)
        return Usage(cmd, "expected a recordings manifest and an output folder");
    int status = kOk;
    recordings::DecodeOptions options;
    if (!ParseModulation(p, cmd, &options, &status))
        return status;
    std::size_t step = 8;
    if (const auto* s = p.Option("--step")) {
        // SamplePlane takes the step as an int; the upper limit keeps the cast further down exact.
        if (!ParseIndex((*s)[0].c_str(), &step) || step < 1 || step > 100000)
            return Usage(cmd, "--step takes a whole number from 1 to 100000, not '" + (*s)[0] + "'");
    }
    const std::string& manifest = p.positional[0];
    const std::string& folder = p.positional[1];
    recordings::RecordingSet set;
    std::string error;
    if (!recordings::ReadRecordingSet(manifest, &set, &error))
        return Failure(cmd, error);
    // The manifest and the recordings it names have to be registered before the first call of
    // Output, because they are what an output is tested against.
    CommandFiles files;
    files.Input(manifest);
    for (const recordings::Position& position : set.positions) {
        for (const std::string& file : position.files)
            files.Input(file);
    }
    if (!MakeFolder(folder, &error))
        return Failure(cmd, error);
    const bool phaseMaps = p.Option("--phase-maps") != nullptr;
    for (std::size_t k = 0; k < set.positions.size(); ++k) {
        // Names count from 1 and positions from 0, so position 0 gives plane1.txt and
        // plane1-phase.npy. The second pass builds the same names again; a change here has to be
        // made there too, or the test would cover other files than those written.
        const std::string stem = folder + "/plane" + std::to_string(k + 1);
        for (const std::string& path : {stem + ".txt", stem + "-phase.npy"}) {
            if (!files.Output(cmd, path, &status))
                return status;
            // Without --phase-maps the loop stops after the .txt name, as the .npy file will not
            // be written.
            if (!phaseMaps)
                break;
        }
    }
    for (std::size_t k = 0; k < set.positions.size(); ++k) {
        // The map lives for one turn of the loop, so the pixels of one position are held at a
        // time. A failure at a later position leaves the plane files already written in the
        // folder.
        recordings::PhaseMap map;
        if (!recordings::DecodePosition(set, k, options, &map, &error))
            return Failure(cmd, error);
        const std::vector<recordings::PlaneSample> samples = recordings::SamplePlane(map, static_cast<int>(step));
        const std::string name = "plane" + std::to_string(k + 1) + ".txt";
        // Valid pixels may exist and still all miss a coarse grid, so the message speaks of the
        // grid and adds the decoder's counts. It begins with the manifest's name and the
        // position's first line, as file:line, to lead the user to the entry.
        if (samples.empty()) {
            return Failure(cmd, manifest + ":" + std::to_string(set.positions[k].lines.front()) + ": height " +
                                    Number(set.positions[k].height) + ": no valid pixel on the grid (" +
                                    Describe(map.report) + ")");
        }
        if (!recordings::WritePlaneFile(folder + "/" + name, samples, set.positions[k].height, &error))
            return Failure(cmd, error);
        if (phaseMaps && !WriteMap(folder + "/plane" + std::to_string(k + 1) + "-phase.npy",
                                   static_cast<std::size_t>(map.height), static_cast<std::size_t>(map.width),
                                   map.phase.data(), &error))
            return Failure(cmd, error);
        std::printf("%s  height %s mm: %zu samples; %s\n", name.c_str(), Number(set.positions[k].height).c_str(),
                    samples.size(), Describe(map.report).c_str());
    }
    std::printf("wrote %zu plane files to %s\n", set.positions.size(), folder.c_str());
    return kOk;
}

// Decodes one position named on the command line instead of in a manifest. The first positional
// argument is the output; the recordings after it are paired with --fringes by their order, so
// 'OUT a b c' with 1,8,64 gives a the count 1, b 8 and c 64.
int PhaseCommand(int argc, char** argv) {
    const char* cmd = "phase";
    const Parsed p = ParseArgs(argc, argv,
                               {{"--fringes", 1}, {"--min-modulation", 1}, {"--modulation", 1},
                                {"--heterodyne", 0}, {"--ripple", 1}});
    if (p.help)
        return Help(kPhaseHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() < 2)
        return Usage(cmd, "expected the output map and at least one recording");
    int status = kOk;
    recordings::DecodeOptions options;
    if (!ParseModulation(p, cmd, &options, &status))
        return status;
    options.heterodyne = p.Option("--heterodyne") != nullptr;
    const std::string& out = p.positional[0];
    const std::vector<std::string> files(p.positional.begin() + 1, p.positional.end());
    std::vector<int> fringes;
    if (const auto* f = p.Option("--fringes")) {
        if (!ParseCounts((*f)[0], &fringes))
            return Usage(cmd, "--fringes takes whole numbers from 1 to 1000000 separated by commas, not '" +
                                  (*f)[0] + "'");
    } else if (files.size() == 1) {
        fringes = {1};
    } else {
        return Usage(cmd, "--fringes is needed for more than one recording");
    }
    // This holds for a lone file as well: one recording with --fringes 1,8 is refused.
    if (fringes.size() != files.size()) {
        return Usage(cmd, "--fringes names " + std::to_string(fringes.size()) + " counts for " +
                              std::to_string(files.size()) + " recordings");
    }
    // The format follows from the file's name, so a wrong ending is refused here rather than after
    // a long decode.
    if (MapFormatOf(out) == MapFormat::Unknown)
        return Usage(cmd, out + ": unknown map format (use .npy, .tif or .tiff)");
    const auto* modulationOut = p.Option("--modulation");
    if (modulationOut != nullptr) {
        if (MapFormatOf((*modulationOut)[0]) == MapFormat::Unknown)
            return Usage(cmd, (*modulationOut)[0] + ": unknown map format (use .npy, .tif or .tiff)");
        // Has to be set before DecodeFiles runs, since map.modulation is written to a file
        // afterwards.
        options.keepModulation = true;
    }
    CommandFiles kept;
    for (const std::string& file : files)
        kept.Input(file);
    const auto* rippleFile = p.Option("--ripple");
    if (rippleFile != nullptr)
        kept.Input((*rippleFile)[0]);
    // Both outputs are tested before either is written, and against the ripple file as well as the
    // recordings. Output sets status when it refuses a name.
    if (!kept.Output(cmd, out, &status) ||
        (modulationOut != nullptr && !kept.Output(cmd, (*modulationOut)[0], &status)))
        return status;
    recordings::PhaseMap map;
    std::string error;
    ripple::Ripple ripple;  // none unless asked for
    if (rippleFile != nullptr && !ripple::ReadRippleFile((*rippleFile)[0], &ripple, &error))
        return Failure(cmd, error);
    if (!recordings::DecodeFiles(files, fringes, options, &map, &error))
        return Failure(cmd, error);
    // Works in place on the decoded phase, so it has to stay between DecodeFiles and WriteMap. The
    // modulation map is not touched.
    ripple.Correct(map.phase.data(), map.phase.size());
    const std::size_t rows = static_cast<std::size_t>(map.height);
    const std::size_t cols = static_cast<std::size_t>(map.width);
    if (!WriteMap(out, rows, cols, map.phase.data(), &error))
        return Failure(cmd, error);
    if (modulationOut != nullptr && !WriteMap((*modulationOut)[0], rows, cols, map.modulation.data(), &error))
        return Failure(cmd, error);
    std::printf("%s: %zu x %zu phase map; %s\n", out.c_str(), rows, cols, Describe(map.report).c_str());
    return kOk;
}

int PatternsCommand(int argc, char** argv) {
    const char* cmd = "patterns";
    const Parsed p = ParseArgs(argc, argv, {{"--size", 1}, {"--fringes", 1}, {"--steps", 1}});
    if (p.help)
        return Help(kPatternsHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 1)
        return Usage(cmd, "expected one output folder");
    const auto* size = p.Option("--size");
    const auto* fringesOption = p.Option("--fringes");
    const auto* stepsOption = p.Option("--steps");
    if (size == nullptr || fringesOption == nullptr || stepsOption == nullptr)
        return Usage(cmd, "--size, --fringes and --steps are needed");
    int width = 0, height = 0;
    char extra = 0;
    // The %c is there to catch a surplus character: '1920x1080' fills two fields and passes,
    // '1920x1080p' fills three and '1920x' one, and both are refused. The sides are bounded before
    // the product is formed, which needs 64 bits: 65536 x 65536 is 4294967296, more than an int
    // holds.
    if (std::sscanf((*size)[0].c_str(), "%dx%d%c", &width, &height, &extra) != 2 || width < 1 || height < 1 ||
        width > 65536 || height > 65536 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > recordings::kMostRecordingPixels)
        return Usage(cmd, "--size takes WxH, at most 65536 a side and 67108864 pixels, not '" + (*size)[0] + "'");
    std::vector<int> fringes;
    if (!ParseCounts((*fringesOption)[0], &fringes))
        return Usage(cmd, "--fringes takes whole numbers from 1 to 1000000 separated by commas, not '" +
                              (*fringesOption)[0] + "'");
    std::size_t steps = 0;
    if (!ParseIndex((*stepsOption)[0].c_str(), &steps) || steps < 3 || steps > 1000)
        return Usage(cmd, "--steps takes a whole number from 3 to 1000, not '" + (*stepsOption)[0] + "'");
    const std::string& folder = p.positional[0];
    std::string error;
    if (!MakeFolder(folder, &error))
        return Failure(cmd, error);
    // Writes one file per pair of count and step, so three counts with 4 steps make 12 files. A
    // pattern is dropped before the next is made, which keeps one image in memory at a time.
    for (int f : fringes) {
        for (std::size_t k = 0; k < steps; ++k) {
            const std::vector<unsigned char> pattern =
                recordings::FringePattern(width, height, f, static_cast<int>(steps), static_cast<int>(k));
            const std::string path =
                folder + "/pattern-f" + std::to_string(f) + "-k" + std::to_string(k) + ".png";
            if (!WriteGrayPng(path, width, height, pattern.data(), nullptr, &error))
                return Failure(cmd, error);
        }
    }
    std::printf("wrote %zu patterns of %dx%d pixels to %s (pattern-fF-kK.png)\n", fringes.size() * steps, width,
                height, folder.c_str());
    return kOk;
}

int PsiCommand(int argc, char** argv) {
    const char* cmd = "psi";
    const Parsed p = ParseArgs(argc, argv, {{"--steps", 1}, {"--min-modulation", 1}, {"--out", 1}});
    if (p.help)
        return Help(kPsiHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    const auto* stepsOption = p.Option("--steps");
    const auto* outOption = p.Option("--out");
    if (stepsOption == nullptr || outOption == nullptr)
        return Usage(cmd, "--steps and --out are needed");
    std::size_t steps = 0;
    if (!ParseIndex((*stepsOption)[0].c_str(), &steps) || steps < 3 || steps > 1000)
        return Usage(cmd, "--steps takes a whole number from 3 to 1000, not '" + (*stepsOption)[0] + "'");
    // An image's place on the command line is its shift number k, so the number of images has to
    // equal the steps exactly.
    if (p.positional.size() != steps)
        return Usage(cmd, "--steps " + std::to_string(steps) + " needs " + std::to_string(steps) + " images, not " +
                              std::to_string(p.positional.size()));
    int status = kOk;
    recordings::DecodeOptions options;
    if (!ParseModulation(p, cmd, &options, &status))
        return status;
    const std::string& out = (*outOption)[0];
    CommandFiles files;
    for (const std::string& image : p.positional)
        files.Input(image);
    if (!files.Output(cmd, out, &status))
        return status;
    // The list gets its final size here. PhaseShift needs the images together, so they stay in
    // memory until the end.
    std::vector<GrayImage> images(steps);
    std::string error;
    for (std::size_t k = 0; k < steps; ++k) {
        if (!ReadGrayImage(p.positional[k], &images[k], &error))
            return Failure(cmd, error);
        // Image 0 is the reference and passes against itself. The bit depth has to agree as well
        // as the size, because the saturation level is taken from image 0 alone: 255 is the top of
        // an 8-bit image but a dark value in a 16-bit one.
        if (images[k].width != images[0].width || images[k].height != images[0].height ||
            images[k].bits != images[0].bits) {
            return Failure(cmd, p.positional[k] + ": " + std::to_string(images[k].width) + " x " +
                                    std::to_string(images[k].height) + " pixels of " + std::to_string(images[k].bits) +
                                    " bits, but " + p.positional[0] + " has " + std::to_string(images[0].width) +
                                    " x " + std::to_string(images[0].height) + " of " +
                                    std::to_string(images[0].bits));
        }
    }
    // The views own nothing: they point into images, which must not be resized or destroyed before
    // PhaseShift has returned.
    std::vector<const float*> views;
    for (const GrayImage& image : images)
        views.push_back(image.values.data());
    recordings::Recording recording;
    recordings::PhaseShiftReport report;
    // The chain stops at the first failure, so no recording is written when PhaseShift fails, and
    // error is that of the step that failed.
    if (!recordings::PhaseShift(images[0].width, images[0].height, views, images[0].Largest(),
                                options.minModulation, &recording, &report, &error) ||
        !recordings::WriteRecording(out, recording, &error))
        return Failure(cmd, error);
    std::printf("%s: %d x %d recording of %zu images; %zu pixels saturated, %zu under the modulation threshold %s\n",
                out.c_str(), recording.width, recording.height, steps, report.saturated, report.weak,
                Number(report.threshold).c_str());
    return kOk;
}

}  // namespace coftool
