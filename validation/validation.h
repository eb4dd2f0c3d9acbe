// How many millimetres a calibration is off, measured on its own plane files.
//
// A plane left out of the per-pixel fit is a flat object of known height: at
// each of its sample positions the pixel polynomial is fitted, exactly as the
// table builder fits it, through the other planes' surfaces, evaluated at the
// sample's raw phase and compared with the sample's height.  The surfaces, the
// per-pixel fit and the plane reader are the builder's own code, so the
// numbers describe the tables that the builder makes with the same settings.
#ifndef CALIB_TOOLS_COFTOOL_VALIDATION_H
#define CALIB_TOOLS_COFTOOL_VALIDATION_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coefficientfile.h"
#include "planefile.h"
#include "planeset.h"
#include "polynomialsurface.h"
#include "threadpool.h"

namespace validation {

// The table builder's plane files, coefficient files and surfaces.
namespace planefile = tablebuilder::planefile;
namespace coefficientfile = tablebuilder::coefficientfile;
using tablebuilder::PolynomialSurface;
using tablebuilder::SurfacePoint;

// The samples of one plane file.
struct Plane {
    int number = 0;    // k of plane<k>.txt
    std::string path;  // as opened
    std::vector<planefile::PlaneSample> samples;
    double meanHeight = 0.0;  // of its samples, in double
};

// Reads plane1.txt, plane2.txt, ... from folder with the builder's plane
// reader (tablebuilder::ReadPlaneFolder).  count > 0 reads exactly that many;
// count == 0 reads until the first missing file (plane1.txt must exist).  A
// file that cannot be opened, or is not a regular file, and a plane without
// any sample are refused: on failure error holds one line naming the file.
// The files are read side by side on the pool's threads when given.
bool ReadPlanes(const std::string& folder, int count, std::vector<Plane>* planes,
                std::string* error, tablebuilder::ThreadPool* pool = nullptr,
                tablebuilder::PlaneFolderFailure* failure = nullptr);

// Statistics of a set of errors (lengths in the samples' height unit, mm).
struct Stats {
    std::size_t count = 0;
    double rms = 0.0;   // sqrt(mean(e^2))
    double p99 = 0.0;   // 99th percentile of |e|, interpolated between ranks
    double max = 0.0;   // largest |e|
    double mean = 0.0;  // mean e, the bias
};
// Not-a-number statistics when errors is empty.  errors is reordered.
Stats StatsOf(std::vector<double>* errors);

enum class Role { Interior, End };
const char* RoleName(Role role);  // "interior", "end"

// The planes with the lowest and the highest mean sample height are end
// planes (the first of equal ones), the others interior.  With fewer than
// three planes every plane is an end plane.
std::vector<Role> AssignRoles(const std::vector<Plane>& planes);

struct PlaneResult {
    int plane = 0;  // k of plane<k>.txt
    Role role = Role::Interior;
    Stats stats;
    std::vector<double> errors;  // per sample, in file order (when kept)
};

struct Result {
    int order = 0;
    int intp = 0;
    bool fitted = false;
    std::string reason;  // why not, when not fitted
    std::vector<PlaneResult> planes;
    Stats heldout;  // over all interior planes' samples
    // Samples whose fit could not be made (a phase value that is not finite):
    // left out of the statistics.
    std::size_t unfitted = 0;
};

// Called on the caller's thread: done of total held-out fits.
using Progress = std::function<void(long done, long total)>;

struct Options {
    int threads = 0;  // the threads that share the work, the caller's included; 0: every core
    // The threads to run on besides the caller's (at most threads - 1 of
    // them); null: the call starts its own.
    tablebuilder::ThreadPool* pool = nullptr;
    bool keepErrors = false;  // fill PlaneResult::errors
    // False: only the interior planes are fitted (all that the held-out
    // summary needs); the end planes' results are then empty.
    bool endPlanes = true;
    Progress progress;  // may be empty
};

// Why a setting cannot be fitted on these planes, or empty when it can.
std::string Unfittable(const std::vector<Plane>& planes, int order, int intp);

// The held-out errors of every plane for one setting.
Result Validate(const std::vector<Plane>& planes, int order, int intp, const Options& options);

// Every setting of orders x intps, intps outer: the surfaces of one intp are
// fitted once for all orders, and the held-out fits of all orders share the
// surfaces' values gathered for them.
std::vector<Result> Sweep(const std::vector<Plane>& planes, const std::vector<int>& orders,
                          const std::vector<int>& intps, const Options& options);

// The fitted setting with the smallest interior held-out rms; -1 when none.
int BestSetting(const std::vector<Result>& results);

// In-sample errors of an existing table: at each sample's nearest pixel the
// table's polynomial at the sample's raw phase minus the sample's height.
struct CheckPlane {
    int plane = 0;
    Stats stats;
    std::size_t outside = 0;    // samples whose nearest pixel is not in the table
    std::size_t nonfinite = 0;  // samples where the table gives no finite height
};
struct CheckResult {
    std::vector<CheckPlane> planes;
    Stats all;
    std::size_t outside = 0;
    std::size_t nonfinite = 0;
};
CheckResult Check(const std::vector<Plane>& planes, const coefficientfile::Table& table);

// The height of the polynomial a[1..order] that the builder fits to the
// phase divided by 64, stored as the table stores it (coefficient k / 64^k
// rounded to float) and evaluated at the raw phase.
double TableHeight(const double* a, int order, double phase);

}  // namespace validation

#endif
