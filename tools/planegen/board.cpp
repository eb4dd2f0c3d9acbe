/*
 * Renders a checkerboard as the simulated camera would record it and writes the images with their
 * ground truth. For each height, Write calls Recording, which visits the pixels row by row:
 * Reflectance maps a pixel's ray into the board's turned frame, then into units of squares, and
 * looks up the shade, while the phase comes straight from the FringeModel. All heights draw from
 * the same normal(), so a recording's noise depends on the draws made before it. The true rays
 * depend on neither board nor heights.
 */
#include "board.h"

#include <cmath>
#include <cstdio>

#include "npy.h"
#include "recordingfile.h"
#include "replacefile.h"

namespace board {

namespace {

constexpr double kBlack = 0.08;
constexpr double kWhite = 0.9;
constexpr double kTable = 0.5;
constexpr double kPeakModulation = 1000.0;
constexpr int kSubPixels = 16;  // per side, where an edge crosses the pixel

// The board's own coordinates (mm, from its centre, along its turned axes) of
// the point that pixel (column, row) sees at height h.
void BoardPoint(const fringemodel::FringeModel& model, const Board& board, double column,
                double row, double height, double* u, double* v) {
    double point[3];
    model.WorldPoint(column, row, height, point);
    // The offset comes off before the turn is undone, because the board turns about its own
    // centre. At 90 degrees, a point 10 mm from the centre along world y gets u = 10, v = 0.
    const double angle = board.angle * 3.14159265358979323846 / 180.0;
    const double x = point[0] - board.offsetX, y = point[1] - board.offsetY;
    *u = std::cos(angle) * x + std::sin(angle) * y;
    *v = -std::sin(angle) * x + std::cos(angle) * y;
}

// Positions in squares from the pattern's first edge, so that every edge of
// the pattern (squares, margin, board) lies at a whole number.
double Across(double u, int corners, double square) {
    // The corners + 1 squares are centred on u = 0. With 9 corners and 20 mm squares, u = -100
    // gives 0, u = 0 gives 5 and u = 100 gives 10.
    return u / square + 0.5 * (corners + 1);
}

double PointReflectance(const Board& board, double u, double v) {
    const double i = std::floor(Across(u, board.columns, board.square));
    const double j = std::floor(Across(v, board.rows, board.square));
    // With 9 columns the squares have i = 0 to 9 and the margin i = -1 and 10. The table has to be
    // tested first, since the margin's test would also accept its points.
    if (i < -1 || j < -1 || i > board.columns + 1 || j > board.rows + 1)
        return kTable;
    if (i < 0 || j < 0 || i > board.columns || j > board.rows)
        return kWhite;
    // Neither index is negative here, so the remainder is 0 or 1.
    const long parity = static_cast<long>(i) + static_cast<long>(j);
    return parity % 2 == 0 ? kBlack : kWhite;
}

// Distance in mm to the nearest whole number: 4.97 with 20 mm squares gives 0.6. Whole numbers out
// on the table count too, which costs samples there but does not change the shade.
double EdgeDistance(double across, double square) {
    return std::fabs(across - std::round(across)) * square;
}

bool Save(const std::string& path, const std::string& bytes, std::string* error) {
    return replacefile::SaveBytes(path.c_str(), replacefile::OutputFileOptions(), bytes.data(),
                                  bytes.size(), error);
}

}  // namespace

double Reflectance(const fringemodel::FringeModel& model, const Board& board, int column, int row,
                   double height) {
    double u, v;
    BoardPoint(model, board, column, row, height, &u, &v);
    // A pixel sees less than a millimetre of the board: one farther than that
    // from every edge sees one colour.
    const double near = 1.0;
    // Both directions must be clear, as one close edge is enough to mix two shades. If a setup's
    // pixels cover more of the board, near has to grow with them.
    if (EdgeDistance(Across(u, board.columns, board.square), board.square) > near &&
        EdgeDistance(Across(v, board.rows, board.square), board.square) > near) {
        return PointReflectance(board, u, v);
    }
    double sum = 0.0;
    for (int j = 0; j < kSubPixels; ++j) {
        for (int i = 0; i < kSubPixels; ++i) {
            // Samples sit at the centres of the cells, from -0.46875 to +0.46875 pixel, symmetric
            // about the pixel's centre so that edges are not shifted.
            const double dc = (i + 0.5) / kSubPixels - 0.5, dr = (j + 0.5) / kSubPixels - 0.5;
            BoardPoint(model, board, column + dc, row + dr, height, &u, &v);
            sum += PointReflectance(board, u, v);
        }
    }
    return sum / (kSubPixels * kSubPixels);
}

std::vector<std::complex<float>> Recording(const fringemodel::FringeModel& model,
                                           const Board& board, double height, double phaseNoise,
                                           const std::function<double()>& normal) {
    const fringemodel::Setup& setup = model.GetSetup();
    std::vector<std::complex<float>> image(static_cast<std::size_t>(setup.width) *
                                           static_cast<std::size_t>(setup.height));
    for (int r = 0; r < setup.height; ++r) {
        for (int c = 0; c < setup.width; ++c) {
            double d[3];
            model.Ray(c, r, d);
            const double slant = 1.0 + d[0] * d[0] + d[1] * d[1];  // 1 / cos^2
            // Squaring slant gives 1 / cos^4. For d[0] = 0.1, d[1] = 0 slant is 1.01, so a white
            // spot gets 1000 / 1.0201 * 0.9, about 882.
            const double magnitude =
                kPeakModulation / (slant * slant) * Reflectance(model, board, c, r, height);
            const double phase = model.Phase(c, r, height);
            double re = magnitude * std::cos(phase), im = magnitude * std::sin(phase);
            // Scaling by the magnitude gives black and white squares the same phase noise, about
            // phaseNoise rad while it is small. Without noise normal() is not called at all.
            if (phaseNoise > 0) {
                re += phaseNoise * magnitude * normal();
                im += phaseNoise * magnitude * normal();
            }
            image[static_cast<std::size_t>(r) * static_cast<std::size_t>(setup.width) +
                  static_cast<std::size_t>(c)] =
                std::complex<float>(static_cast<float>(re), static_cast<float>(im));
        }
    }
    return image;
}

bool Write(const fringemodel::FringeModel& model, const Board& board, double phaseNoise,
           const std::function<double()>& normal, const std::string& folder, std::string* error) {
    const fringemodel::Setup& setup = model.GetSetup();
    std::string manifest =
        "fringecal-board 1\n"
        "# A checkerboard of " + std::to_string(board.columns) + " x " +
        std::to_string(board.rows) + " inner corners, squares of ";
    char text[160];
    std::snprintf(text, sizeof text, "%g mm, turned %g degrees", board.square, board.angle);
    manifest += std::string(text) + ", written by planegen.\n# HEIGHT FILE\n";
    for (std::size_t k = 0; k < board.heights.size(); ++k) {
        const std::string name = "board_" + std::to_string(k + 1) + ".hxf";
        const std::vector<std::complex<float>> image =
            Recording(model, board, board.heights[k], phaseNoise, normal);
        recordings::Recording recording;
        recording.width = setup.width;
        recording.height = setup.height;
        for (const std::complex<float>& z : image) {
            recording.pixels.push_back(z.real());
            recording.pixels.push_back(z.imag());
        }
        if (!recordings::WriteRecording(folder + "/" + name, recording, error))
            return false;
        std::snprintf(text, sizeof text, "%.9g %s\n", board.heights[k], name.c_str());
        manifest += text;
    }
    // Saved after the recordings, so a failed one leaves no new manifest, though the recordings
    // already written stay in the folder.
    if (!Save(folder + "/board.txt", manifest, error))
        return false;

    npy::Array truth;
    truth.type = npy::DType::Float64;
    truth.shape = {static_cast<std::size_t>(setup.height), static_cast<std::size_t>(setup.width),
                   4};
    truth.data.resize(truth.ElementCount() * 8);
    double* out = reinterpret_cast<double*>(truth.data.data());
    for (int r = 0; r < setup.height; ++r) {
        for (int c = 0; c < setup.width; ++c) {
            double d[3];
            // Example: D = 500 and d[0] = 0.1 store x0 = 50, dx = -0.1; at z = 20 that gives x =
            // 48, matching WorldPoint's 0.1 * 480.
            model.Ray(c, r, d);
            // centre + (D - z) d = (D dx - z dx, D dy - z dy, z)
            *out++ = setup.cameraDistance * d[0];
            *out++ = -d[0];
            *out++ = setup.cameraDistance * d[1];
            *out++ = -d[1];
        }
    }
    if (!npy::Write(folder + "/lateral_truth.npy", truth, error))
        return false;
    std::printf("planegen: wrote %zu board recordings, %s/board.txt and lateral_truth.npy\n",
                board.heights.size(), folder.c_str());
    return true;
}

const char* Help() {
    return "Board (--board DIR): recordings of a flat checkerboard lying on the plane, for\n"
           "the lateral calibration (coftool lateral): DIR/board_1.hxf ... (one a height,\n"
           "the magnitude showing the board), the manifest DIR/board.txt and\n"
           "DIR/lateral_truth.npy (rows x columns x 4 float64: x0, dx, y0, dy of each\n"
           "pixel's true ray, which meets height z at (x0 + dx z, y0 + dy z)).\n"
           "  --board-heights H,...  heights of the board's top face (default 0,20,35)\n"
           "  --board-corners CxR    inner corners (default 9x6)\n"
           "  --board-square S       square side in mm (default 20)\n"
           "  --board-angle DEG      turn about the vertical (default 3)\n";
}

}  // namespace board
