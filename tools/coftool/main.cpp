// coftool: inspects a coefficient file, applies it to phase maps, renders
// coefficient, height and error maps as heat maps and exports the matrices.
//
// Exit status: 0 on success, 1 when an input is unusable or an output cannot
// be written, 2 when the command line is wrong.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "acceptancecommands.h"
#include "applyio.h"
#include "applyoutputs.h"
#include "applystream.h"
#include "calibratecommand.h"
#include "cli.h"
#include "coefficientfile.h"
#include "evaluate.h"
#include "heatmap.h"
#include "lateralcommands.h"
#include "libraries.h"
#include "maps.h"
#include "picturemodule.h"
#include "planelistcommand.h"
#include "ply.h"
#include "provenance.h"
#include "qualitycommands.h"
#include "recordingcommands.h"
#include "reportcommand.h"
#include "ripplecommand.h"
#include "screencommand.h"
#include "settingscommand.h"
#include "uncertaintycommands.h"

using namespace tablebuilder;

namespace {

using namespace coftool;

// This text, the topics after "help" and the dispatch in Run are three separate lists, and none is
// derived from another: a new command has to be entered in each of them.
const char kMainHelp[] =
    "usage: coftool COMMAND [ARGS...]\n"
    "\n"
    "Works with coefficient files (.cof), the per-pixel phase-to-height\n"
    "polynomials of a calibration: height = sum over k of M_k * phase^k.\n"
    "\n"
    "commands:\n"
    "  info FILE                     header and per-matrix statistics of a table\n"
    "                                or a lateral model\n"
    "  apply FILE.cof PHASE OUT      turn a phase map into a height map\n"
    "  render INPUT --out FILE.png   heat map with a colour bar\n"
    "  export FILE.cof OUT           all matrices as one .npy array or multi-page TIFF\n"
    "  validate PLANEDIR --order O --intp I\n"
    "                                held-out plane errors of one setting, in mm\n"
    "  sweep PLANEDIR [--orders LIST --intp LIST]\n"
    "                                held-out errors of many settings, the best named\n"
    "  check PLANEDIR FILE.cof       in-sample errors of a table on its plane files\n"
    "  calibrate PLANEDIR --size WxH --order N --intp T\n"
    "                                build the tables as the Mirelund plug-in does\n"
    "  listplanes PLANEDIR           what each plane file holds, the table size it spans\n"
    "  report PLANEDIR FILE.cof OUT.html\n"
    "                                a calibration report: one self-contained HTML page\n"
    "  settings FILE                 a settings file (fringecal-settings 1) checked\n"
    "  ripple PLANEDIR OUTDIR        the fringe-locked phase ripple, taken out of the planes\n"
    "  planes MANIFEST OUTDIR        the camera's recordings of planes to plane files\n"
    "  phase OUT FILE...             the recordings of one position to a phase map\n"
    "  patterns --size WxH OUTDIR    the projector's phase-shifted fringe patterns\n"
    "  psi --steps N --out REC.hxf IMAGE...\n"
    "                                the camera's images of the patterns to a recording\n"
    "  spheres CLOUD --diameter D    spheres in a metric cloud: PF, PS (and SD)\n"
    "  flatness CLOUD                a flat plate in a metric cloud: F\n"
    "  acceptance PLAN               every figure of an acceptance plan, and a verdict\n"
    "  screen PLANEDIR OUTDIR        repair or drop the samples that would spoil a table\n"
    "  lateral MANIFEST --corners CxR --square-mm S --out FILE\n"
    "                                a lateral model (X, Y in mm) from board recordings\n"
    "  uncertainty PLANEDIR FILE.cof --intp I\n"
    "                                the model beside a table for apply --sigma/--range\n"
    "  drift PLANEDIR FILE.cof --tolerance MM\n"
    "                                re-measured planes against a table: bias, tilt,\n"
    "                                rms, a verdict, a history and a corrected table\n"
    "  measure --table FILE.cof --out-dir DIR RECORDING...\n"
    "                                decode, correct and apply one measurement\n"
    "\n"
    "Maps are NumPy .npy (float32/float64, rows x columns) or 32-bit float TIFF\n"
    "(.tif/.tiff), chosen by the file ending.  'coftool COMMAND --help' describes\n"
    "each command; 'coftool --version' names the version.  Exit status:\n"
    "0 success, 1 unusable input or output failure, 2 bad usage.\n";

const char kInfoHelp[] =
    "usage: coftool info FILE\n"
    "\n"
    "FILE is a coefficient file (.cof) or a lateral model (coftool lateral),\n"
    "told apart by their first bytes.  For a lateral model: its board, heights,\n"
    "errors, frame and the statistics of the matrices a, b, c, d.\n"
    "\n"
    "Prints the header fields of a coefficient file and, for each matrix k (the\n"
    "coefficient of phase^k), the minimum, maximum and mean of its finite\n"
    "elements and the number of non-finite ones.  A file whose header is not\n"
    "valid or that is shorter than its header announces is refused (status 1).\n"
    "Bytes after the last matrix are reported and otherwise ignored.\n";

// The %s near the end is a marker that ApplyHelp replaces, not a printf format. ApplyHelp takes
// the first one it finds, so no other %s may stand before it.
const char kApplyHelp[] =
    "usage: coftool apply FILE.cof PHASE OUT [--truth HEIGHT] [--mask MASK]\n"
    "                     [--errors ERRORS] [--lateral FILE | --pixel-size SX [SY]]\n"
    "                     [--xyz FILE.npy] [--modulation MAP] [--truth-rays RAYS.npy]\n"
    "                     [--ripple FILE] [--sigma FILE] [--range FILE] [--clip]\n"
    "                     [--uncertainty MODEL]\n"
    "       coftool apply FILE.cof PHASE... --out-dir DIR [--mask MASK]\n"
    "                     [--truth TRUTH [--errors]] [--sigma] [--range] [--clip]\n"
    "                     [--modulation MOD] [--uncertainty MODEL] [--ripple FILE]\n"
    "                     [--lateral FILE --xyz]\n"
    "\n"
    "Evaluates every pixel's polynomial at the phase of PHASE and writes the\n"
    "heights to OUT as 32-bit floats.  PHASE, HEIGHT and MASK must be as large\n"
    "as the table (rows = height, columns = width).\n"
    "\n"
    "OUT ending in .ply is a point cloud (binary little-endian PLY): one vertex\n"
    "per valid pixel (masked and NaN pixels left out): float x, y, z, grey from\n"
    "the modulation as uchar red = green = blue, and float quality (the\n"
    "modulation; higher is better).\n"
    "\n"
    "  --lateral FILE   a metric cloud: X, Y, Z in mm in the board's right-handed\n"
    "                   frame, from a lateral model (coftool lateral)\n"
    "  --pixel-size SX [SY]\n"
    "                   NOT metric: x = column * SX, y = (rows - 1 - row) * SY\n"
    "                   (SY = SX when not given), exact only for telecentric\n"
    "                   optics; y runs up the image so that the frame is\n"
    "                   right-handed\n"
    "  --xyz FILE.npy   with --lateral: also write rows x columns x 3 float32\n"
    "                   (X, Y, Z in mm; NaN where there is no height)\n"
    "  --modulation MAP the modulation map (coftool phase --modulation) for the\n"
    "                   cloud's grey and quality; without it every point is\n"
    "                   white with quality 1\n"
    "  --truth-rays RAYS.npy\n"
    "                   a simulator's true rays (planegen --board: rows x columns\n"
    "                   x 4 float64, x0, dx, y0, dy): print how far the points lie\n"
    "                   from where each pixel's ray meets its height, after the\n"
    "                   best rotation and shift\n"
    "\n"
    "  --mask MASK      pixels where MASK is 0 (or NaN) are not valid: they get\n"
    "                   NaN in OUT and are left out of the statistics\n"
    "  --truth HEIGHT   compare with the known heights and print the RMS, the 99th\n"
    "                   percentile and the largest absolute error over the valid\n"
    "                   pixels (mask nonzero, height and truth finite)\n"
    "  --errors ERRORS  with --truth: also write height - truth (NaN where not\n"
    "                   valid)\n"
    "  --ripple FILE    take the fringe-locked ripple of a ripple file (coftool\n"
    "                   ripple) out of the phases first\n"
    "%s"
    "\n"
    "Maps are .npy (float32, float64; masks also uint8 or bool) or TIFF (32/64-bit\n"
    "float; masks also 8/16-bit unsigned), by their file ending.  A map may have at\n"
    "most 1048576 rows and columns, a TIFF page at most 67108864 pixels (8192 x\n"
    "8192): larger ones are refused before they are decoded.\n";

const char kRenderHelp[] =
    "usage: coftool render INPUT --out FILE.png [--matrix K] [--range LO HI]\n"
    "                      [--title TEXT] [--label TEXT] [--cmap NAME]\n"
    "\n"
    "Draws a map as a heat map over its pixel axes (column x, row y) with a\n"
    "title and a colour bar labelled with its values, quantity and unit.  INPUT\n"
    "is a coefficient file (.cof), or a height or error map (.npy, .tif, .tiff).\n"
    "Non-finite elements are drawn grey; maps smaller than 256 pixels are\n"
    "enlarged.  A map with values of both signs is drawn with the diverging\n"
    "colour map, centred on zero; others with viridis.\n"
    "\n"
    "  --out FILE.png  the picture to write (required)\n"
    "  --matrix K      which matrix of a .cof, slice of a 3-D .npy or page of a\n"
    "                  TIFF to draw (default 0)\n"
    "  --range LO HI   values mapped to the ends of the colour map (default: the\n"
    "                  smallest and largest finite value, or -M to M for signed\n"
    "                  values); others are clamped\n"
    "  --title TEXT    the title (default: the file's name, and the matrix)\n"
    "  --label TEXT    the colour bar's quantity and unit (default for a .cof:\n"
    "                  the coefficient's, in mm/rad^k; for a map: height [mm])\n"
    "  --cmap NAME     viridis, diverging (also rdbu: blue, white, red) or grey\n"
    "                  (also gray)\n";

// "", "\u00b2", "\u00b3" ...: the exponent of phase^k as written after "phase"
// (nothing for k = 1).
std::string PhasePower(std::size_t k) {
    // Entry 1 is empty because phase^1 is written as plain "phase". The table ends at 9, so larger
    // exponents are spelled with a caret: 12 gives "^12".
    static const char* const powers[] = {"\u2070", "", "\u00b2", "\u00b3", "\u2074",
                                         "\u2075", "\u2076", "\u2077", "\u2078", "\u2079"};
    return k < 10 ? powers[k] : "^" + std::to_string(k);
}

// "[mm]", "[mm/rad]", "[mm/rad\u00b2]" ...: the unit of coefficient k.
std::string CoefficientUnit(std::size_t k) {
    // The constant term needs its own case, since PhasePower(0) would otherwise put rad to the
    // power of zero into the unit.
    return k == 0 ? "[mm]" : "[mm/rad" + PhasePower(k) + "]";
}

// Only '/' separates folders: "runs/a.cof" gives "a.cof", a name without a slash comes back
// unchanged, and a path that ends in a slash gives an empty string.
std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char kExportHelp[] =
    "usage: coftool export FILE.cof OUT\n"
    "\n"
    "Writes all coefficient matrices as 32-bit floats: to OUT.npy as one array\n"
    "of shape (order, rows, columns), element [k, r, c] the coefficient of\n"
    "phase^k at row r and column c; or to OUT.tif as a multi-page TIFF with\n"
    "page k holding matrix k.\n";

// The help of apply is joined from three texts: the main one, the uncertainty options put in at
// its marker, and the streaming form at the end. Being a function, it can also be handed to
// ApplyStreamCommand, so both forms of the command show the same help.
int ApplyHelp() {
    std::string text = kApplyHelp;
    text.replace(text.find("%s"), 2, kApplyUncertaintyHelp);
    text += kApplyStreamHelp;
    return Help(text.c_str());
}

// Refuses only names that end like a map, which are surely the wrong argument. Other names just go
// through WarnUnlessCofName and are let through, so a table under an unusual name can still be
// read. status is set only when the result is false.
bool RequireCof(const char* command, const std::string& path, int* status) {
    if (MapFormatOf(path) != MapFormat::Unknown) {
        *status = Usage(command, path + ": expected a coefficient file (.cof), not a map");
        return false;
    }
    WarnUnlessCofName(command, path);
    return true;
}

// Judges by the name alone and opens nothing, so it serves for outputs that do not exist yet as
// well as for inputs.
bool RequireMapPath(const char* command, const std::string& path, int* status) {
    if (MapFormatOf(path) == MapFormat::Unknown) {
        *status = Usage(command, path + ": unknown map format (use .npy, .tif or .tiff)");
        return false;
    }
    return true;
}

// The output of apply: a map, or a point cloud.
bool RequireHeightOutput(const char* command, const std::string& path, int* status) {
    // The .ply ending has to be tested on its own because MapFormatOf knows only map formats; with
    // RequireMapPath each cloud name would be refused.
    if (!IsPlyPath(path) && MapFormatOf(path) == MapFormat::Unknown) {
        *status = Usage(command, path + ": unknown map format (use .npy, .tif or .tiff, or .ply for "
                                        "a point cloud)");
        return false;
    }
    return true;
}

int Info(int argc, char** argv) {
    const char* cmd = "info";
    Parsed p = ParseArgs(argc, argv, {});
    if (p.help)
        return Help(kInfoHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 1)
        return Usage(cmd, "expected one coefficient file");
    // Asked before the table reader and the check of the name, so a lateral model is neither
    // warned about for its ending nor refused as a broken table.
    if (IsLateralModel(p.positional[0]))
        return InfoLateral(p.positional[0]);
    coefficientfile::Table table;
    std::string error;
    WarnUnlessCofName(cmd, p.positional[0]);
    if (!coefficientfile::Read(p.positional[0], &table, &error))
        return Failure(cmd, error);
    const coefficientfile::Header& h = table.header;
    std::printf("file         %s\n", p.positional[0].c_str());
    // The cast makes the argument match %llu whatever integer type the field has on the platform.
    std::printf("length       %llu bytes\n", static_cast<unsigned long long>(table.fileBytes));
    std::printf("magic        COF\n");
    std::printf("padding      0x%02x\n", h.padding);
    std::printf("version      %d\n", h.version);
    std::printf("matrixCount  %d\n", h.matrixCount);
    std::printf("width        %d\n", h.width);
    std::printf("height       %d\n", h.height);
    std::printf("elementSize  %d\n", h.elementSize);
    if (table.trailingBytes > 0) {
        std::printf("trailing     %llu bytes after the last matrix (ignored)\n",
                    static_cast<unsigned long long>(table.trailingBytes));
    }
    // A table may hold no matrices; its header is then the whole report, and no column heading is
    // printed over nothing.
    if (h.matrixCount == 0)
        return kOk;
    std::printf("%-6s %16s %16s %16s %10s\n", "matrix", "min", "max", "mean", "nonfinite");
    const std::size_t n = table.MatrixElements();
    for (int k = 0; k < h.matrixCount; ++k) {
        const float* m = table.Matrix(k);
        double lo = 0, hi = 0, sum = 0;
        std::size_t finite = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // Widened to double before summing, so that the mean of millions of floats does not
            // lose its low digits.
            double v = m[i];
            if (!std::isfinite(v))
                continue;
            // The first finite element sets both ends. Without this the initial zeros would take
            // part, and a matrix holding only -3 and -1 would report a maximum of 0 instead of -1.
            if (finite == 0)
                lo = hi = v;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            sum += v;
            ++finite;
        }
        const double nan = std::nan("");
        // With no finite element the three figures are given as NaN and the last column equals n;
        // an empty matrix takes the same path and shows 0 there.
        std::printf("%-6d %16s %16s %16s %10zu\n", k, Number(finite ? lo : nan).c_str(),
                    Number(finite ? hi : nan).c_str(),
                    Number(finite ? sum / static_cast<double>(finite) : nan).c_str(), n - finite);
    }
    return kOk;
}

// Works in stages: the options are checked against each other, then the names, then the inputs are
// loaded and the heights evaluated, and the outputs are written last. Mistakes that the command
// line alone reveals therefore cost no reading of large files.
int Apply(int argc, char** argv) {
    const char* cmd = "apply";
    // Has to look at the raw arguments before ParseArgs does, because the --out-dir form takes
    // other options: there --errors, --sigma and --range carry no value, while here each takes a
    // file name.
    if (WantsStream(argc, argv))
        return ApplyStreamCommand(argc, argv, ApplyHelp);
    Parsed p = ParseArgs(argc, argv,
                         {{"--truth", 1},
                          {"--mask", 1},
                          {"--errors", 1},
                          {"--pixel-size", kOneOrTwoNumbers},
                          {"--ripple", 1},
                          {"--lateral", 1},
                          {"--xyz", 1},
                          {"--modulation", 1},
                          {"--truth-rays", 1},
                          {"--sigma", 1},
                          {"--range", 1},
                          {"--clip", 0},
                          {"--uncertainty", 1}});
    if (p.help)
        return ApplyHelp();
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 3) {
        return Usage(cmd, "expected a coefficient file, a phase map and an output map");
    }
    const std::vector<std::string>* truthPath = p.Option("--truth");
    const std::vector<std::string>* maskPath = p.Option("--mask");
    const std::vector<std::string>* errorsPath = p.Option("--errors");
    // This rule also lets the block by block path further down test only for --truth: errors
    // cannot be asked for without it.
    if (errorsPath && !truthPath)
        return Usage(cmd, "--errors needs --truth");
    const bool cloud = IsPlyPath(p.positional[2]);
    const std::vector<std::string>* pixelSize = p.Option("--pixel-size");
    const std::vector<std::string>* lateralPath = p.Option("--lateral");
    const std::vector<std::string>* xyzPath = p.Option("--xyz");
    const std::vector<std::string>* modulationPath = p.Option("--modulation");
    double sx = 0.0, sy = 0.0;
    if (cloud && !pixelSize && !lateralPath)
        return Usage(cmd, "a .ply point cloud needs --lateral FILE (metric) or --pixel-size SX "
                          "[SY] (not metric)");
    if (pixelSize && lateralPath)
        return Usage(cmd, "--lateral and --pixel-size exclude each other");
    if (!cloud && pixelSize)
        return Usage(cmd, "--pixel-size is for .ply point clouds only");
    if (xyzPath && !lateralPath)
        return Usage(cmd, "--xyz needs --lateral FILE");
    // A lateral model changes nothing in a height map, so it is refused unless some output holds
    // points.
    if (lateralPath && !cloud && !xyzPath)
        return Usage(cmd, "--lateral is for a .ply point cloud or --xyz FILE.npy");
    if (xyzPath && MapFormatOf(xyzPath->at(0)) != MapFormat::Npy)
        return Usage(cmd, "--xyz writes a .npy file");
    UncertaintyRequest uncertain;
    uncertain.table = p.positional[0];
    // Each option's name is paired with the field it fills. An option that was not given leaves
    // its field empty, and the later tests take an empty string to mean "not asked for".
    for (auto [name, field] : {std::pair{"--sigma", &uncertain.sigma},
                               std::pair{"--range", &uncertain.range},
                               std::pair{"--uncertainty", &uncertain.model}}) {
        if (const std::vector<std::string>* v = p.Option(name))
            *field = v->at(0);
    }
    uncertain.clip = p.Option("--clip") != nullptr;
    // Naming a model without asking for anything that uses it is treated as a mistake rather than
    // ignored.
    if (!uncertain.model.empty() && !uncertain.Wanted())
        return Usage(cmd, "--uncertainty is for --sigma, --range or --clip");
    // Modulation is accepted without a cloud when an uncertainty output is wanted, because it is
    // then an input there as well.
    if (modulationPath && !cloud && !uncertain.Wanted())
        return Usage(cmd, "--modulation is for .ply point clouds and --sigma only");
    const std::vector<std::string>* raysPath = p.Option("--truth-rays");
    if (raysPath && !cloud && !xyzPath)
        return Usage(cmd, "--truth-rays is for point outputs (.ply or --xyz)");
    if (pixelSize) {
        // Only sx is checked for its sign here, since sy may still be unset; it is tested below,
        // after the default has been filled in. The comparison is written as !(sx > 0.0) so that
        // NaN fails too.
        if (!ParseDouble(pixelSize->at(0).c_str(), &sx) ||
            (pixelSize->size() > 1 && !ParseDouble(pixelSize->at(1).c_str(), &sy)) ||
            !(sx > 0.0)) {
            return Usage(cmd, "--pixel-size takes one or two positive numbers");
        }
        // One number means square pixels: "--pixel-size 0.1" gives 0.1 both ways, while "0.1 0.2"
        // keeps the two apart.
        if (pixelSize->size() == 1)
            sy = sx;
        if (!(sy > 0.0))
            return Usage(cmd, "--pixel-size takes one or two positive numbers");
    }
    int status = kOk;
    // The chain stops at the first name that is refused, and that check has already reported it
    // and set status. --xyz is absent because its ending was tested above; the ripple, lateral and
    // ray files are absent because they are not maps in this sense.
    if (!RequireCof(cmd, p.positional[0], &status) ||
        !RequireMapPath(cmd, p.positional[1], &status) ||
        !RequireHeightOutput(cmd, p.positional[2], &status) ||
        (truthPath && !RequireMapPath(cmd, truthPath->at(0), &status)) ||
        (maskPath && !RequireMapPath(cmd, maskPath->at(0), &status)) ||
        (modulationPath && !RequireMapPath(cmd, modulationPath->at(0), &status)) ||
        (errorsPath && !RequireMapPath(cmd, errorsPath->at(0), &status)) ||
        (!uncertain.sigma.empty() && !RequireMapPath(cmd, uncertain.sigma, &status)) ||
        (!uncertain.range.empty() && !RequireMapPath(cmd, uncertain.range, &status))) {
        return status;
    }
    // The inputs are kept: no output may replace one, nor another output.
    CommandFiles files;
    // Inputs have to be entered before the outputs are claimed, since an output is compared with
    // what is known at that moment.
    files.Input(p.positional[0]);
    files.Input(p.positional[1]);
    for (const char* option :
         {"--truth", "--mask", "--ripple", "--modulation", "--lateral", "--truth-rays"}) {
        if (const std::vector<std::string>* input = p.Option(option))
            files.Input(input->at(0));
    }
    // The model is an input even when --uncertainty was not given: that any uncertainty output is
    // wanted is enough, and ModelPath supplies the name.
    if (uncertain.Wanted())
        files.Input(uncertain.ModelPath());
    // All outputs are claimed before the first input is loaded, so a clash of names ends the
    // command before any long work and before any file is changed.
    if (!files.Output(cmd, p.positional[2], &status) ||
        (errorsPath && !files.Output(cmd, errorsPath->at(0), &status)) ||
        (xyzPath && !files.Output(cmd, xyzPath->at(0), &status)) ||
        (!uncertain.sigma.empty() && !files.Output(cmd, uncertain.sigma, &status)) ||
        (!uncertain.range.empty() && !files.Output(cmd, uncertain.range, &status))) {
        return status;
    }

    LoadedTable loaded;
    std::string error;
    // The uncertainty model reads the matrices from the table's values.
    if (!LoadTable(p.positional[0], &loaded, &error, uncertain.Wanted()))
        return Failure(cmd, error);
    const coefficientfile::Table& table = loaded.table;
    InputMap phase, mask, truth, modulation;
    // The table is passed along with each map because the maps have to be as large as it. Optional
    // maps are loaded only when their option was given, and the first failure ends the chain with
    // its reason in error.
    if (!LoadMap("phase", p.positional[1], table, &phase, &error) ||
        (maskPath && !LoadMap("mask", maskPath->at(0), table, &mask, &error)) ||
        (modulationPath &&
         !LoadMap("modulation", modulationPath->at(0), table, &modulation, &error)) ||
        (truthPath && !LoadMap("truth", truthPath->at(0), table, &truth, &error))) {
        return Failure(cmd, error);
    }
    if (const std::vector<std::string>* ripplePath = p.Option("--ripple")) {
        // Changes the phases in place, so it has to come before both ways of evaluating below.
        if (!TakeRippleOut(ripplePath->at(0), &phase.Values(), &error))
            return Failure(cmd, error);
        // The view is taken again from the map, which now holds the corrected values; an older
        // view could still refer to the samples as they were loaded.
        phase.view = SampleView::Of(phase.map);
    }
    // Heights alone to a .npy file go from the evaluation to the file block
    // by block, never whole in memory.
    if (!cloud && !xyzPath && !truthPath && !uncertain.Wanted() &&
        MapFormatOf(p.positional[2]) == MapFormat::Npy) {
        // Open only when nothing else needs the heights afterwards. A cloud, --xyz, --truth and
        // the uncertainty outputs all read them again, so those go the longer way, as does a TIFF
        // output. A mask can be applied here too. Nothing after this return runs, so an output
        // added later must also be added to the condition.
        if (!SaveEvaluatedNpy(p.positional[2], loaded, phase.view, maskPath ? &mask.view : nullptr,
                              ApplyThreads(), &error))
            return Failure(cmd, error);
        return kOk;
    }
    const std::size_t rows = phase.rows, cols = phase.cols;
    FloatMap heights;
    heights.Allocate(rows, cols);
    // Fills the whole map at once, because several outputs may read it afterwards. The mask is
    // passed as null when none was given, which leaves it to the phases alone which pixels get a
    // height.
    EvaluateAll(table, loaded.coefficients, phase.view, maskPath ? &mask.view : nullptr,
                EvaluateRules(), heights.data(), ApplyThreads());
    ApplyOutputs outputs;
    outputs.table = p.positional[0];
    outputs.phase = p.positional[1];
    // Gives an empty string for an option that was not given, the same sign for "none" that
    // PointOutputs uses for its paths.
    auto given = [&](const char* option) {
        const std::vector<std::string>* v = p.Option(option);
        return v ? v->at(0) : std::string();
    };
    outputs.mask = given("--mask");
    outputs.ripple = given("--ripple");
    outputs.lateral = given("--lateral");
    outputs.truth = given("--truth");
    (cloud ? outputs.ply : outputs.heights) = p.positional[2];
    // Both are still 0.0 when no --pixel-size was given; the checks above make sure that a cloud
    // then has a lateral model.
    outputs.sx = sx;
    outputs.sy = sy;
    outputs.xyz = given("--xyz");
    outputs.truthRays = given("--truth-rays");
    outputs.errors = given("--errors");
    outputs.uncertain = uncertain;
    // Holds only addresses of the maps in this function, which therefore have to outlive the call
    // below. Null marks a map that was not given, so an optional map that was never loaded cannot
    // be mistaken for an empty one.
    AppliedMap applied;
    applied.phase = &phase;
    applied.mask = maskPath ? &mask : nullptr;
    applied.modulation = modulationPath ? &modulation : nullptr;
    applied.truth = truthPath ? &truth : nullptr;
    applied.heights = &heights;
    // The result is compared with kOk and any failure is reported here, so the reason has to come
    // back through error.
    if (WriteApplyOutputs(outputs, loaded, applied, &error) != kOk)
        return Failure(cmd, error);
    return kOk;
}

int Render(int argc, char** argv) {
    const char* cmd = "render";
    Parsed p = ParseArgs(argc, argv,
                         {{"--out", 1}, {"--matrix", 1}, {"--range", 2}, {"--title", 1},
                          {"--label", 1}, {"--cmap", 1}});
    if (p.help)
        return Help(kRenderHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 1)
        return Usage(cmd, "expected one input file");
    const std::vector<std::string>* out = p.Option("--out");
    if (!out)
        return Usage(cmd, "--out FILE.png is required");
    // Checked at once, so that a wrong ending is found before a large input is read.
    if (!IsPngPath(out->at(0)))
        return Usage(cmd, "--out writes a PNG picture: its name must end in .png");
    // Without --matrix the first matrix, slice or page is drawn. Whether a larger index exists can
    // be told only after the input has been opened.
    std::size_t index = 0;
    if (const std::vector<std::string>* k = p.Option("--matrix")) {
        if (!ParseIndex(k->at(0).c_str(), &index)) {
            return Usage(cmd, "--matrix takes a whole number from 0, not '" + k->at(0) + "'");
        }
    }
    double lo = 0, hi = 0;
    const std::vector<std::string>* range = p.Option("--range");
    if (range) {
        if (!ParseDouble(range->at(0).c_str(), &lo) || !ParseDouble(range->at(1).c_str(), &hi)) {
            return Usage(cmd, "--range takes two finite numbers");
        }
        // Equal ends are refused as well: they would leave no span over which to spread the
        // colours.
        if (!(lo < hi))
            return Usage(cmd, "--range needs LO < HI");
    }
    HeatMapText text;
    // Needed because text.colors holds a value from the start, so its content alone cannot show
    // whether the user asked for it. A map named with --cmap must not be replaced by the automatic
    // choice below.
    bool colorsChosen = false;
    if (const std::vector<std::string>* name = p.Option("--cmap")) {
        if (!ColorMapNamed(name->at(0), &text.colors)) {
            return Usage(cmd, "unknown colour map '" + name->at(0) + "' (use " + kColorMapNames +
                                  ")");
        }
        colorsChosen = true;
    }

    const std::string& input = p.positional[0];
    CommandFiles files;
    files.Input(input);
    int status = kOk;
    // Claimed before reading, so the picture cannot take the place of its own input.
    if (!files.Output(cmd, out->at(0), &status))
        return status;
    Map map;
    std::string error;
    // Any name that is not a known map format is tried as a coefficient file; if it is not one,
    // the reader's error tells the user.
    if (MapFormatOf(input) == MapFormat::Unknown) {
        coefficientfile::Table table;
        WarnUnlessCofName(cmd, input);
        if (!coefficientfile::Read(input, &table, &error))
            return Failure(cmd, error);
        // Has to come before Matrix is called with this index. It also keeps the cast to int below
        // within range, since the count itself is an int.
        if (index >= static_cast<std::size_t>(table.MatrixCount())) {
            return Failure(cmd, input + " has " + std::to_string(table.MatrixCount()) +
                                    " matrices, no matrix " + std::to_string(index));
        }
        map.rows = static_cast<std::size_t>(table.Height());
        map.cols = static_cast<std::size_t>(table.Width());
        const float* m = table.Matrix(static_cast<int>(index));
        // Copies the matrix and widens it from float to double, so map no longer depends on table,
        // which ends with this block.
        map.values.assign(m, m + table.MatrixElements());
        text.title = BaseName(input) + ", matrix " + std::to_string(index);
        text.barLabel = "M" + std::to_string(index) + ", " +
                        (index == 0 ? std::string("constant term")
                                    : "coefficient of phase" + PhasePower(index)) +
                        " " + CoefficientUnit(index);
    } else if (!ReadMap(input, index, &map, &error)) {
        return Failure(cmd, error);
    } else {
        // Page 0 is not mentioned in the title, as most maps have just one; from index 1 on the
        // page is named to tell the pictures of one file apart.
        text.title = BaseName(input) + (index > 0 ? ", page " + std::to_string(index) : "");
        text.barLabel = "height [mm]";
    }
    // The user's texts are put in after the defaults of both kinds of input, so they win in either
    // case.
    if (const std::vector<std::string>* title = p.Option("--title"))
        text.title = title->at(0);
    if (const std::vector<std::string>* label = p.Option("--label"))
        text.barLabel = label->at(0);
    // An empty map is refused here because RenderHeatMap requires at least one element.
    if (map.values.empty())
        return Failure(cmd, input + ": the map is empty, nothing to draw");
    if (!range) {
        // Without a finite value there is no range to take, but the picture is still drawn: 0 to 1
        // only serves to label the bar, and the elements all get the grey of missing data.
        if (!FiniteRange(map, &lo, &hi)) {
            std::fprintf(stderr, "coftool render: warning: %s has no finite values\n",
                         input.c_str());
            lo = 0.0;
            hi = 1.0;
        } else if (!(lo < hi)) {
            // A constant map: centre its value in a small range.
            double d = lo != 0.0 ? std::fabs(lo) * 0.01 : 1.0;
            // A constant 50 gets d = 0.5 and the range 49.5 to 50.5, so its colour is the middle
            // one. A constant 0 has no size to take one percent of and gets -1 to 1 instead.
            lo -= d;
            hi += d;
        }
        // Tested after the widening above, so a map that is zero throughout counts as signed, with
        // its range of -1 to 1, and is drawn in the middle of the diverging map.
        const bool signedValues = lo < 0.0 && hi > 0.0;
        if (!colorsChosen && signedValues)
            text.colors = ColorMapKind::Diverging;
        // A diverging map chosen by the user for values of one sign keeps their own range;
        // stretching it around zero would leave half the colours unused.
        if (text.colors == ColorMapKind::Diverging && signedValues) {
            // Zero in the middle of the diverging map.
            hi = std::max(-lo, hi);
            // hi is set first, as the larger distance from zero, and lo mirrors it. Values from
            // -0.2 to 0.5 give -0.5 to 0.5, so equal errors up and down get equally strong
            // colours.
            lo = -hi;
        }
    } else if (!colorsChosen && lo < 0.0 && hi > 0.0) {
        // With --range only the colours are chosen automatically. The limits stay as the user gave
        // them, so zero lies in the middle only if they are symmetric.
        text.colors = ColorMapKind::Diverging;
    }
    // Needs lo < hi. A given range was checked for this, and the automatic one was widened for a
    // constant map or replaced by 0 to 1.
    Picture picture = RenderHeatMap(map, lo, hi, text);
    if (!WritePng(out->at(0), picture, &error))
        return Failure(cmd, error);
    return kOk;
}

int Export(int argc, char** argv) {
    const char* cmd = "export";
    Parsed p = ParseArgs(argc, argv, {});
    if (p.help)
        return Help(kExportHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 2)
        return Usage(cmd, "expected a coefficient file and an output");
    int status = kOk;
    // The table's name is checked first, so swapped arguments are reported as a map given where a
    // table belongs.
    if (!RequireCof(cmd, p.positional[0], &status) ||
        !RequireMapPath(cmd, p.positional[1], &status)) {
        return status;
    }
    CommandFiles files;
    files.Input(p.positional[0]);
    // Claimed before the table is read: an output that names the table itself is turned down while
    // the file is still untouched.
    if (!files.Output(cmd, p.positional[1], &status))
        return status;
    coefficientfile::Table table;
    std::string error;
    if (!coefficientfile::Read(p.positional[0], &table, &error))
        return Failure(cmd, error);
    // The output's ending decides between one array and a file of pages, and only the paged kind
    // has to hold something.
    const bool tiff = MapFormatOf(p.positional[1]) == MapFormat::Tiff;
    // An .npy array can have a dimension of zero, so an empty table still exports there with its
    // shape. A TIFF page needs pixels, which is why this case is caught before a file is begun.
    if (tiff && (table.MatrixCount() == 0 || table.MatrixElements() == 0)) {
        return Failure(cmd, p.positional[0] +
                                " holds no coefficients: a TIFF file needs at "
                                "least one non-empty page (.npy can hold none)");
    }
    // The pointers lead into the table's own values, so nothing is copied, but table has to stay
    // alive and unchanged until WriteMaps returns. Their order sets the order in the file: entry k
    // becomes page k.
    std::vector<const float*> pages;
    for (int k = 0; k < table.MatrixCount(); ++k)
        pages.push_back(table.Matrix(k));
    // Records the command, the table and its checksum beside the matrices, so that an exported
    // file can be matched to the table it came from even after that table has been renamed.
    Provenance made;
    made.command = "export";
    made.table = p.positional[0];
    made.tableCrc32 = TableChecksum(table);
    made.settings.push_back({"quantity", "coefficient of phase^k [mm/rad^k], page k"});
    if (!WriteMaps(p.positional[1], static_cast<std::size_t>(table.Height()),
                   static_cast<std::size_t>(table.Width()), pages, true, &error,
                   ProvenanceJson(made))) {
        return Failure(cmd, error);
    }
    return kOk;
}

// Picks the command by its exact name and returns that command's exit status, which main passes on
// unchanged. Nothing is guessed from abbreviations.
int Run(int argc, char** argv) {
    if (argc < 2)
        return Usage(nullptr, "no command given");
    std::string command = argv[1];
    if (command == "--version" || command == "version") {
        std::printf("coftool %s\n", CALIB_VERSION);
        return kOk;
    }
    if (command == "--help" || command == "-h" || command == "help") {
        // "help" without a topic falls through to the general text. Only the word "help" takes a
        // topic; after --help or -h further arguments are ignored.
        if (command == "help" && argc > 2) {
            std::string topic = argv[2];
            if (topic == "info")
                return Help(kInfoHelp);
            // The only topic that calls a function of its own, since the text of apply has to be
            // assembled before it can be printed.
            if (topic == "apply")
                return ApplyHelp();
            if (topic == "render")
                return Help(kRenderHelp);
            if (topic == "export")
                return Help(kExportHelp);
            if (topic == "validate")
                return Help(kValidateHelp);
            if (topic == "sweep")
                return Help(kSweepHelp);
            if (topic == "check")
                return Help(kCheckHelp);
            if (topic == "calibrate")
                return Help(kCalibrateHelp);
            if (topic == "listplanes")
                return Help(kListPlanesHelp);
            if (topic == "report")
                return Help(kReportHelp);
            if (topic == "settings")
                return Help(kSettingsHelp);
            if (topic == "ripple")
                return Help(kRippleHelp);
            if (topic == "planes")
                return Help(kPlanesHelp);
            if (topic == "phase")
                return Help(kPhaseHelp);
            if (topic == "patterns")
                return Help(kPatternsHelp);
            if (topic == "psi")
                return Help(kPsiHelp);
            if (topic == "lateral")
                return Help(kLateralHelp);
            if (topic == "spheres")
                return Help(kSpheresHelp);
            if (topic == "flatness")
                return Help(kFlatnessHelp);
            if (topic == "acceptance")
                return Help(kAcceptanceHelp);
            if (topic == "screen")
                return Help(kScreenHelp);
            if (topic == "uncertainty")
                return Help(kUncertaintyHelp);
            if (topic == "drift")
                return Help(kDriftHelp);
            if (topic == "measure")
                return Help(kMeasureHelp);
            // A mistyped topic is a usage error rather than a reason to print the general help, so
            // a script sees it in the exit status.
            return Usage(nullptr, "unknown command '" + topic + "'");
        }
        std::fputs(kMainHelp, stdout);
        return kOk;
    }
    // Each command gets only what follows its name: for "coftool info t.cof", argc 3 becomes 1 and
    // argv[0] is "t.cof". The handlers therefore must not skip a program name at argv[0].
    if (command == "info")
        return Info(argc - 2, argv + 2);
    if (command == "apply")
        return Apply(argc - 2, argv + 2);
    if (command == "render")
        return Render(argc - 2, argv + 2);
    if (command == "export")
        return Export(argc - 2, argv + 2);
    if (command == "validate")
        return ValidateCommand(argc - 2, argv + 2);
    if (command == "sweep")
        return SweepCommand(argc - 2, argv + 2);
    if (command == "check")
        return CheckCommand(argc - 2, argv + 2);
    if (command == "calibrate")
        return CalibrateCommand(argc - 2, argv + 2);
    if (command == "listplanes")
        return ListPlanesCommand(argc - 2, argv + 2);
    if (command == "report")
        return ReportCommand(argc - 2, argv + 2);
    if (command == "settings")
        return SettingsCommand(argc - 2, argv + 2);
    if (command == "ripple")
        return RippleCommand(argc - 2, argv + 2);
    if (command == "planes")
        return PlanesCommand(argc - 2, argv + 2);
    if (command == "phase")
        return PhaseCommand(argc - 2, argv + 2);
    if (command == "patterns")
        return PatternsCommand(argc - 2, argv + 2);
    if (command == "psi")
        return PsiCommand(argc - 2, argv + 2);
    if (command == "lateral")
        return LateralCommand(argc - 2, argv + 2);
    if (command == "spheres")
        return SpheresCommand(argc - 2, argv + 2);
    if (command == "flatness")
        return FlatnessCommand(argc - 2, argv + 2);
    if (command == "acceptance")
        return AcceptanceCommand(argc - 2, argv + 2);
    if (command == "screen")
        return ScreenCommand(argc - 2, argv + 2);
    if (command == "uncertainty")
        return UncertaintyCommand(argc - 2, argv + 2);
    if (command == "drift")
        return DriftCommand(argc - 2, argv + 2);
    if (command == "measure")
        return MeasureCommand(argc - 2, argv + 2);
    // Reached only when no name above has matched, since each branch returns.
    return Usage(nullptr, "unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
    // An input too large for the memory at hand ends the command with a
    // message, not with an abort.
    int status = kBadInput;
    // status starts as kBadInput and is replaced only when Run returns, so running out of memory
    // ends with that value without being set in the handler.
    try {
        status = Run(argc, argv);
    } catch (const std::bad_alloc&) {
        // A fixed text, so that reporting the shortage does not itself need a string to be built.
        std::fprintf(stderr, "coftool: not enough memory for this input\n");
    }
    // Placed after the handler, so it runs both after a normal return from Run and after a failed
    // allocation.
    ReleasePictureCaches();
    return status;
}
