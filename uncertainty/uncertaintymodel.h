// What a height map needs besides its table to say how sure each height is:
// the calibration planes' surfaces (so that every pixel knows the phases and
// heights its polynomial was fitted through, hence its phase range and the
// fit's covariance) and the phase noise the planes showed over the image.
//
// The model is built once from the plane files and the table made from them
// (coftool uncertainty), kept in a small text file beside the table
// (TABLE.unc, docs/file-formats.md) and read whenever the table is applied.
// It names the table by its checksum, so that it is never used with another.
#ifndef CALIB_UNCERTAINTY_UNCERTAINTYMODEL_H
#define CALIB_UNCERTAINTY_UNCERTAINTYMODEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "coefficientfile.h"
#include "planefile.h"

namespace uncertainty {

namespace coefficientfile = tablebuilder::coefficientfile;
using tablebuilder::planefile::PlaneSample;

// Terms of the surface of the planes' phase noise variance over the image
// (up to degree 4: enough for the fall of a lens's vignetting toward the
// corners).
constexpr int kNoiseTerms = 15;
// Terms of a plane's height surface, as the builder fits it: a plane in x, y.
constexpr int kHeightTerms = 3;

// A polynomial surface's coefficients in the builder's term order (degree
// by degree, x exponent falling), for the unscaled pixel coordinates.
struct Surface {
    std::vector<double> coefficients;
    double At(double x, double y) const;
    // The highest total degree of its terms.
    int Degree() const;
    // The value from the powers 0..Degree() of x and of y.
    double AtPowers(const double* xPowers, const double* yPowers) const;
};

// powers[e] = base^e for e = 0..top.
void Powers(double base, int top, double* powers);

struct PlaneSurfaces {
    Surface phase;   // intp terms
    Surface height;  // kHeightTerms terms
    int samples = 0;
};

struct Model {
    int width = 0;
    int height = 0;
    int order = 0;                // the table's matrix count
    std::uint32_t checksum = 0;   // TableChecksum of the table
    int intp = 0;                 // terms of each plane's phase surface
    std::vector<PlaneSurfaces> planes;
    Surface phaseNoise;           // variance of a sample's phase, rad^2, over the image
    double heightNoise = 0.0;     // variance of a sample's height about its plane, mm^2
};

// zlib's CRC-32 of the table's content as Mirelund writes it (the 24-byte
// header and the matrices): the checksum by which coftool's provenance names
// a table, so that a model, a drift history and a measurement's record name
// it alike.
std::uint32_t TableChecksum(const coefficientfile::Table& table);
// The checksum as 8 lower-case hexadecimal digits.
std::string ChecksumText(std::uint32_t checksum);

// Fits every plane's surfaces (the builder's fit, intp phase terms) and the
// noise surface to the planes' residuals.  False with the reason when the
// planes cannot make the table's polynomials (fewer planes than its order,
// a plane with fewer samples than intp) or the table is empty.
bool BuildModel(const std::vector<std::vector<PlaneSample>>& planes,
                const coefficientfile::Table& table, int intp, Model* model, std::string* error);

// Why model cannot be used with table ("" when it can).
std::string Mismatch(const Model& model, const coefficientfile::Table& table);

// The text of the file, and writing it whole (never through a link).
std::string ModelText(const Model& model);
bool WriteModel(const std::string& path, const Model& model, std::string* error);
// Reads the text of a model file; errors name path and the line.
bool ParseModel(const std::string& text, const std::string& path, Model* model,
                std::string* error);
// Reads a model file (a regular file of at most kMostModelBytes).
bool ReadModel(const std::string& path, Model* model, std::string* error);
constexpr std::size_t kMostModelBytes = std::size_t(4) << 20;

// Where the model of a table is kept: the table's path with its last three
// characters replaced by "unc" (as the run log's "err").
std::string ModelPathOf(const std::string& tablePath);

}  // namespace uncertainty

#endif
