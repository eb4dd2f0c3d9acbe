/*
 * Turns board recordings into a lateral model, prints such a model, and writes the point outputs
 * that apply asks for. The fit is reached only through a table of functions fetched from a module
 * at run time, so a build without COFTOOL_HAVE_LATERAL_FIT still reads models and writes points
 * while the command itself ends with a message. The command checks its arguments, runs the fit,
 * claims its output names against the inputs, prints the figures and then writes the model ahead
 * of the JSON. WritePoints forms a single set of points, from a lateral model or a fixed pixel
 * size, which the cloud, the ray comparison and the array share.
 */
#include "lateralcommands.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "cli.h"
#include "lateralmodel.h"
#include "libraries.h"
#include "npy.h"
#include "ply.h"
#include "replacefile.h"
#if COFTOOL_HAVE_LATERAL_FIT
#include "lateralmodule.h"
#include "toolmodule.h"
#endif

namespace coftool {

// The extern declaration in the header gives this const array external linkage; without that
// include it would be local to this file and the help topics in main.cpp could not link to it.
const char kLateralHelp[] =
    "usage: coftool lateral MANIFEST --corners CxR --square-mm S --out FILE\n"
    "                       [--json FILE]\n"
    "\n"
    "The lateral calibration: from recordings of a flat checkerboard lying on the\n"
    "calibration plane at two or more known heights (not moved sideways between\n"
    "them), every pixel's ray in millimetres, X = a + b Z and Y = c + d Z, written\n"
    "to FILE (a lateral model, for 'coftool apply ... --lateral FILE').\n"
    "\n"
    "MANIFEST is a board manifest: first line 'fringecal-board 1', then one line a\n"
    "recording, 'HEIGHT FILE' (the height of the board's top face in mm, an HXF\n"
    "recording whose magnitude shows the board; the path relative to the\n"
    "manifest's folder), # comments.\n"
    "\n"
    "  --corners CxR   the board's inner corners along its two directions\n"
    "  --square-mm S   the side of one square in mm\n"
    "  --out FILE      the lateral model to write\n"
    "  --json FILE     also write the report: {\"kind\": \"fringecal-lateral-report\",\n"
    "                  \"version\": 1, \"reprojection_px\", \"residual_mm\",\n"
    "                  \"largest_residual_mm\", \"heights\": [{\"height\", \"file\",\n"
    "                  \"residual_mm\", \"corners\": [[column, row], ...]}]}, the corners\n"
    "                  in the board frame's order (i along X first)\n"
    "\n"
    "The frame is the board's: origin at inner corner (0, 0), X along the first\n"
    "corner direction (C corners), Y along the second, Z the height of the\n"
    "tables (up); right-handed for a real camera.  Of the two corners that can\n"
    "be the origin, it is the one from which X runs most nearly to the right\n"
    "(toward higher columns).  The command reports the corners found at each\n"
    "height, the corners' reprojection error (px) and the fit's residual (mm).\n";

namespace {

// The trailing %c catches leftover text: "9x6" converts two items and passes, "9x6mm" converts
// three and "9x" one, and both are refused. The count is tested before the limits, so the numbers
// are judged only once both have been read. The outputs may already be changed when the result is
// false.
bool ParseCorners(const std::string& text, int* columns, int* rows) {
    char extra = 0;
    return std::sscanf(text.c_str(), "%dx%d%c", columns, rows, &extra) == 2 && *columns >= 2 &&
           *rows >= 2 && *columns <= 1000 && *rows <= 1000;
}

// Prints one row in the columns of InfoLateral's heading. Non-finite elements are skipped and only
// counted: for 5, NaN and 7 the row shows 5, 7, the mean 6 and one non-finite element. The sum is
// kept in double, so many floats add up with little rounding.
void PrintStats(const char* name, const std::vector<float>& m) {
    double lo = 0, hi = 0, sum = 0;
    std::size_t finite = 0;
    for (float f : m) {
        if (!std::isfinite(f))
            continue;
        // The first finite value seeds both ends; starting from the zeros above would report a
        // minimum of 0 for a matrix of positive values.
        if (finite == 0)
            lo = hi = f;
        lo = std::min<double>(lo, f);
        hi = std::max<double>(hi, f);
        sum += f;
        ++finite;
    }
    // A matrix without finite elements has no minimum, maximum or mean, so NaN goes to Number in
    // their place and the division by zero is avoided.
    const double nan = std::nan("");
    std::printf("%-6s %16s %16s %16s %10zu\n", name, Number(finite ? lo : nan).c_str(),
                Number(finite ? hi : nan).c_str(),
                Number(finite ? sum / static_cast<double>(finite) : nan).c_str(),
                m.size() - finite);
}

}  // namespace

// Usage errors are found before the module is loaded, and they are reported in the same way by
// builds that lack the fit.
int LateralCommand(int argc, char** argv) {
    const char* cmd = "lateral";
    Parsed p = ParseArgs(argc, argv,
                         {{"--corners", 1}, {"--square-mm", 1}, {"--out", 1}, {"--json", 1}});
    if (p.help)
        return Help(kLateralHelp);
    if (!p.problem.empty())
        return Usage(cmd, p.problem);
    if (p.positional.size() != 1)
        return Usage(cmd, "expected one board manifest");
    const std::vector<std::string>* corners = p.Option("--corners");
    const std::vector<std::string>* square = p.Option("--square-mm");
    const std::vector<std::string>* out = p.Option("--out");
    if (!corners || !square || !out)
        return Usage(cmd, "--corners CxR, --square-mm S and --out FILE are required");
    int columns = 0, rows = 0;
    if (!ParseCorners(corners->at(0), &columns, &rows))
        return Usage(cmd, "--corners takes CxR, two whole numbers from 2 to 1000");
    double side = 0.0;
    // Written as !(side > 0.0) so that a NaN is refused as well, which side <= 0.0 would let
    // through.
    if (!ParseDouble(square->at(0).c_str(), &side) || !(side > 0.0) || side > 1e6)
        return Usage(cmd, "--square-mm takes a positive number of millimetres");
#if COFTOOL_HAVE_LATERAL_FIT
    std::string error;
    using Getter = const LateralFunctions* (*)();
    // The loader hands back an untyped symbol, so this type has to agree with the declaration of
    // coftool_lateral_functions in lateralmodule.cpp; the compiler cannot check it across the
    // module's border.
    auto get = reinterpret_cast<Getter>(
        LoadToolModule(kLateralModuleName, kLateralFunctionsSymbol, &error));
    const LateralFunctions* module = get ? get() : nullptr;
    // The version is compared before the function pointer is used, because BoardCalibration is
    // passed across by address and both sides must agree on its layout. The message tells a module
    // that did not load, with the loader's reason, from one that loaded but does not match.
    if (module == nullptr || module->version != kLateralFunctionsVersion) {
        return Failure(cmd, std::string("cannot load the lateral calibration's module ") +
                                kLateralModuleName + ": " +
                                (get ? "it is not the module of this coftool" : error));
    }
    lateral::BoardCalibration calibration;
    // The fit runs before the output names are checked, because the recordings that the manifest
    // lists are known only from its result. A clash of names is therefore reported only after the
    // fit's work is done.
    if (!module->calibrate(p.positional[0], columns, rows, side, &calibration, &error))
        return Failure(cmd, error);
    const std::string& target = out->at(0);
    CommandFiles files;
    files.Input(p.positional[0]);
    // Each recording counts as an input too, so neither --out nor --json can replace one of them.
    for (const lateral::BoardImage& image : calibration.images)
        files.Input(image.file);
    int status = kOk;
    const std::vector<std::string>* report = p.Option("--json");
    // Both names are claimed before anything is written, so an unusable --json name leaves no
    // model behind.
    if (!files.Output(cmd, target, &status) ||
        (report && !files.Output(cmd, report->at(0), &status)))
        return status;
    const lateral::FitReport& r = calibration.report;
    std::printf("board            %d x %d inner corners, squares of %s mm\n", columns, rows,
                Number(side).c_str());
    // images, views and residualMmPerHeight run in parallel: index k is the same height in all
    // three.
    for (std::size_t k = 0; k < calibration.images.size(); ++k) {
        std::printf("height %-9s %zu corners found in %s, residual %s mm rms\n",
                    Number(calibration.images[k].height).c_str(),
                    calibration.views[k].corners.size(), calibration.images[k].file.c_str(),
                    Number(r.residualMmPerHeight[k]).c_str());
    }
    std::printf("camera           focal length %s x %s px, principal point %s %s px, radial "
                "term %s, centre %s mm above the board\n",
                Number(r.fx).c_str(), Number(r.fy).c_str(), Number(r.cx).c_str(),
                Number(r.cy).c_str(), r.radial.empty() ? "none" : Number(r.radial[0]).c_str(),
                Number(r.cameraHeight).c_str());
    // The total takes the first view's corner count for each view, so it relies on at least one
    // view and on equal counts. Three heights of a 9 x 6 board give 3 * 54 = 162 corners.
    std::printf("reprojection     %s px rms over %zu corners\n", Number(r.reprojectionPx).c_str(),
                calibration.views.size() * calibration.views[0].corners.size());
    std::printf("residual         %s mm rms, largest %s mm\n", Number(r.residualMm).c_str(),
                Number(r.largestResidualMm).c_str());
    // The model goes first: if the JSON fails afterwards, the command reports failure although the
    // model file has been written.
    if (!lateral::Write(target, calibration.model, &error))
        return Failure(cmd, error);
    if (const std::vector<std::string>* json = p.Option("--json")) {
        // The JSON is put together by hand, so file names have to pass through JsonString, which
        // quotes them, and numbers through JsonNumber.
        std::string text = "{\"kind\": \"fringecal-lateral-report\", \"version\": 1, \"model\": " +
                           JsonString(target) + ", \"corners\": [" + std::to_string(columns) +
                           ", " + std::to_string(rows) + "], \"square_mm\": " + JsonNumber(side) +
                           ", \"reprojection_px\": " + JsonNumber(r.reprojectionPx) +
                           ", \"residual_mm\": " + JsonNumber(r.residualMm) +
                           ", \"largest_residual_mm\": " + JsonNumber(r.largestResidualMm) +
                           ", \"heights\": [";
        for (std::size_t k = 0; k < calibration.images.size(); ++k) {
            // The separator goes in front of each entry but the first, which leaves no trailing
            // comma; the corners below do the same.
            text += std::string(k ? ", " : "") + "{\"height\": " +
                    JsonNumber(calibration.images[k].height) +
                    ", \"file\": " + JsonString(calibration.images[k].file) +
                    ", \"residual_mm\": " + JsonNumber(r.residualMmPerHeight[k]) +
                    ", \"corners\": [";
            const std::vector<lateral::Corner>& c = calibration.views[k].corners;
            for (std::size_t i = 0; i < c.size(); ++i) {
                text += std::string(i ? ", " : "") + "[" + JsonNumber(c[i].x) + ", " +
                        JsonNumber(c[i].y) + "]";
            }
            text += "]}";
        }
        text += "]}\n";
        // The whole text is built in memory and handed over in one call, so an error in building
        // it cannot leave half a report.
        if (!replacefile::SaveBytes(json->at(0).c_str(), replacefile::OutputFileOptions(),
                                    text.data(), text.size(), &error)) {
            return Failure(cmd, error);
        }
    }
    std::printf("wrote            %s (%d x %d pixels)\n", target.c_str(), calibration.model.width,
                calibration.model.height);
    return kOk;
#else
    return Failure(cmd,
                   "the lateral calibration is not in this build: it needs OpenCV (Debian "
                   "package libopencv-dev), which cross builds do not have");
#endif
}

bool IsLateralModel(const std::string& path) {
    return lateral::LooksLikeModel(path);
}

// Info has already recognised the file when it calls this, so a failure here is reported under the
// name info.
int InfoLateral(const std::string& path) {
    lateral::Model m;
    std::string error;
    if (!lateral::Read(path, &m, &error))
        return Failure("info", error);
    std::printf("file         %s\n", path.c_str());
    std::printf("kind         lateral model (FCLATMDL), version %d\n", lateral::kVersion);
    std::printf("width        %d\n", m.width);
    std::printf("height       %d\n", m.height);
    std::printf("board        %d x %d inner corners, squares of %s mm\n", m.boardColumns,
                m.boardRows, Number(m.square).c_str());
    // The label has no line end: the loop adds one number after another to the same line, and the
    // "mm" after it closes the line.
    std::printf("heights     ");
    for (double h : m.boardHeights)
        std::printf(" %s", Number(h).c_str());
    std::printf(" mm\n");
    std::printf("reprojection %s px rms\n", Number(m.reprojectionPx).c_str());
    std::printf("residual     %s mm rms\n", Number(m.residualMm).c_str());
    std::printf("note         %s\n", m.note.c_str());
    std::printf("%-6s %16s %16s %16s %10s\n", "matrix", "min", "max", "mean", "nonfinite");
    PrintStats("a", m.a);
    PrintStats("b", m.b);
    PrintStats("c", m.c);
    PrintStats("d", m.d);
    return kOk;
}

// Expects heights to hold rows * cols values, row by row. The outputs are written in turn, cloud,
// ray comparison, array, and the first failure returns at once, so files written before it stay.
bool WritePoints(const PointOutputs& outputs, std::size_t rows, std::size_t cols,
                 const std::vector<float>& heights, std::string* error) {
    std::vector<float> xyz;
    std::vector<std::string> comments;
    if (!outputs.lateral.empty()) {
        lateral::Model model;
        if (!lateral::Read(outputs.lateral, &model, error))
            return false;
        // PointsFromHeights gets a bare pointer without a length, so this comparison is what ties
        // the model's pixels to the heights.
        if (static_cast<std::size_t>(model.height) != rows ||
            static_cast<std::size_t>(model.width) != cols) {
            *error = "the lateral model " + outputs.lateral + " is " +
                     std::to_string(model.height) + " x " + std::to_string(model.width) +
                     " (rows x columns) but the table is " + std::to_string(rows) + " x " +
                     std::to_string(cols);
            return false;
        }
        xyz = lateral::PointsFromHeights(model, heights.data());
        comments.push_back("metric: x, y, z in mm, the frame of the lateral model " +
                           outputs.lateral);
        comments.push_back(
            "frame: the board's; origin at inner corner (0, 0), x along the first corner "
            "direction, y along the second, z the height (up); right-handed");
    } else {
        xyz = PixelSizePoints(rows, cols, heights, outputs.sx, outputs.sy);
        char text[200];
        // Nine significant digits are enough to tell apart two pixel sizes that differ as floats.
        // The text is cut at the buffer's end should it ever grow too long.
        std::snprintf(text, sizeof text,
                      "not metric: x = column * %.9g, y = (rows - 1 - row) * %.9g, z = height "
                      "(exact only for telecentric optics)",
                      outputs.sx, outputs.sy);
        comments.push_back(text);
    }
    // The meaning of quality depends on sigma, so the file's own comments have to say which of the
    // two it holds.
    if (outputs.sigma != nullptr)
        comments.push_back("grey: red = green = blue from the modulation; sigma: the height's "
                           "standard uncertainty in mm; quality: 1 / sigma; out_of_range: 1 where "
                           "the phase lies outside the calibration planes' range");
    else
        comments.push_back("grey: red = green = blue from the modulation; quality: the modulation");
    if (!outputs.ply.empty()) {
        Cloud cloud;
        cloud.rows = rows;
        cloud.cols = cols;
        // The cloud only borrows its arrays. xyz, and the modulation declared outside the block
        // that fills it, must stay alive and unchanged until WritePly returns.
        cloud.xyz = xyz.data();
        std::vector<float> modulation;
        if (outputs.modulation != nullptr) {
            for (double v : outputs.modulation->values)
                modulation.push_back(static_cast<float>(v));
            cloud.modulation = modulation.data();
        }
        cloud.comments = outputs.provenance;
        cloud.comments.insert(cloud.comments.end(), comments.begin(), comments.end());
        if (outputs.sigma != nullptr) {
            // outOfRange is read without a test of its own, so a caller that sets sigma has to set
            // it too.
            cloud.sigma = outputs.sigma->data();
            cloud.outOfRange = outputs.outOfRange->data();
        }
        if (!WritePly(outputs.ply, cloud, error))
            return false;
    }
    if (!outputs.truthRays.empty()) {
        npy::Array rays;
        if (!npy::Read(outputs.truthRays, &rays, error))
            return false;
        // Type, element order and shape are all checked before the raw copy below. For a 2 x 3 map
        // that copy takes 2 * 3 * 4 = 24 doubles, 192 bytes.
        if (rays.type != npy::DType::Float64 || rays.fortranOrder ||
            rays.shape != std::vector<std::size_t>{rows, cols, 4}) {
            *error = outputs.truthRays + ": expected rows x columns x 4 float64 (x0, dx, y0, dy "
                                         "of each pixel's ray), " +
                     std::to_string(rows) + " x " + std::to_string(cols) + " x 4";
            return false;
        }
        std::vector<double> values(rows * cols * 4);
        std::memcpy(values.data(), rays.data.data(), values.size() * 8);
        // The rounding that follows ends in + 0.0 because a tiny negative angle rounds to -0.0,
        // which would print with a minus sign; adding 0.0 makes it plain zero.
        const lateral::RayErrors e = lateral::CompareWithRays(xyz, values.data());
        // The rotation to a ten-thousandth of a degree: a frame that needs none
        // reads 0.0000, not a rounding residue such as -1.1e-16.
        const double rotation = std::round(e.rotationDegrees * 1e4) / 1e4 + 0.0;
        std::printf("lateral error     %s mm rms, p99 %s mm, largest %s mm over %zu points\n"
                    "                  (after the best rotation and shift, %.4f degrees)\n",
                    Number(e.rms).c_str(), Number(e.p99).c_str(), Number(e.largest).c_str(),
                    e.points, rotation);
    }
    if (!outputs.xyz.empty()) {
        npy::Array array;
        array.type = npy::DType::Float32;
        array.shape = {rows, cols, 3};
        // The array's data is counted in bytes, four to a float32: a 2 x 3 map has 18 coordinates
        // and takes 72 bytes.
        array.data.resize(xyz.size() * 4);
        std::memcpy(array.data.data(), xyz.data(), array.data.size());
        if (!npy::Write(outputs.xyz, array, error))
            return false;
    }
    return true;
}

}  // namespace coftool
