/*
 * Simulates what a camera sees of a ball bar or of tilted flat plates and writes the result with
 * the true geometry, as arrays and JSON. Objects are sized from the height range of the
 * calibration planes, then one ray per pixel is followed to the nearest surface. Write runs the
 * sequence: check the request, lay out, trace, hand the points to the SceneWriter, then save the
 * points and the JSON. The writer callback decides what form the simulated measurement takes.
 * Failures return false with a reason in *error, and files already written stay in place.
 */
#include "artefactscene.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "npy.h"
#include "replacefile.h"

namespace artefactscene {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Shares of the height range and the layout (see artefactscene.h).
constexpr double kBaseCentre = 0.1;
// A rise across the whole field as a share of the height range, not a slope; LayOutBallBar divides
// it by the field width.
constexpr double kBaseRise = 0.05;
constexpr double kTop = 0.8;
constexpr double kTurn = 10.0 * kPi / 180.0;
constexpr double kPlateCentre = 0.5;

struct Field {
    double x, y;  // the image field's size on the reference plane
};

// Similar triangles turn pixel spacings into lengths at the camera distance. There are width - 1
// spacings between the outer pixel centres, so an image one pixel wide has size 0, and the slope
// calculations guard against that.
Field FieldOf(const fringemodel::Setup& s) {
    return {(s.width - 1) / s.cameraFocal * s.cameraDistance,
            (s.height - 1) / s.cameraFocal * s.cameraDistance};
}

// The ray of pixel (c, r): from the camera centre (0, 0, D) along the model's
// direction (dx, dy, -1); the point at parameter t lies at height D - t.
struct Ray {
    double origin[3];
    // Not a unit vector. With a third component of -1, t is the depth below the camera, and the
    // intersection functions return t in that same scale so that their results can be compared.
    double d[3];
    double At(int axis, double t) const { return origin[axis] + t * d[axis]; }
};

Ray PixelRay(const fringemodel::FringeModel& model, int c, int r) {
    Ray ray{{0.0, 0.0, model.GetSetup().cameraDistance}, {0.0, 0.0, -1.0}};
    model.Ray(c, r, ray.d);
    return ray;
}

// The plane z = h + sx x + sy y.
double PlaneHit(const Ray& ray, double h, double sx, double sy) {
    // D - t = h + sx t u + sy t v.
    return (ray.origin[2] - h) / (1.0 + sx * ray.d[0] + sy * ray.d[1]);
}

// Solves dd t^2 + 2 dw t + (ww - radius^2) = 0 for the ray parameter. A miss returns HUGE_VAL,
// which loses against any finite hit in std::min. Example: a vertical ray from height 500 towards
// a sphere of radius 10 centred at height 40 has dw = -460 and discriminant 100, so t = 450 and
// the hit lies at height 50.
double SphereHit(const Ray& ray, const double centre[3], double radius) {
    double w[3], dd = 0.0, dw = 0.0, ww = 0.0;
    for (int i = 0; i < 3; ++i) {
        w[i] = ray.origin[i] - centre[i];
        dd += ray.d[i] * ray.d[i];
        dw += ray.d[i] * w[i];
        ww += w[i] * w[i];
    }
    const double discriminant = dw * dw - dd * (ww - radius * radius);
    if (discriminant < 0.0)
        return HUGE_VAL;
    // The smaller root is the side facing the camera. The division by dd is needed because the
    // direction is not normalised.
    const double t = (-dw - std::sqrt(discriminant)) / dd;
    return t > 0.0 ? t : HUGE_VAL;
}

// A vertical cylinder around (x, y) between heights lo and hi.
double StemHit(const Ray& ray, double x, double y, double radius, double lo, double hi) {
    // The same quadratic as for the sphere, but in x and y only, because the cylinder's axis is
    // vertical.
    const double wx = ray.origin[0] - x, wy = ray.origin[1] - y;
    const double a = ray.d[0] * ray.d[0] + ray.d[1] * ray.d[1];
    const double b = ray.d[0] * wx + ray.d[1] * wy;
    const double c = wx * wx + wy * wy - radius * radius;
    const double discriminant = b * b - a * c;
    // With a == 0 the ray runs parallel to the axis and cannot cross the side wall; the test also
    // prevents a division by zero below.
    if (a == 0.0 || discriminant < 0.0)
        return HUGE_VAL;
    const double t = (-b - std::sqrt(discriminant)) / a;
    const double z = ray.At(2, t);
    // Only the near crossing of the side wall counts, and there are no end caps. SeenPoints ends
    // each stem at its sphere's centre, so the open top is hidden inside the sphere.
    return t > 0.0 && z >= lo && z <= hi ? t : HUGE_VAL;
}

// Returns x, y, z for each pixel, row by row. The hit function must give a finite t for every ray,
// or the point would not be finite; both callers ensure a background by including a plane.
template <class Hit>
std::vector<double> Trace(const fringemodel::FringeModel& model, Hit hit) {
    const fringemodel::Setup& s = model.GetSetup();
    std::vector<double> points(static_cast<std::size_t>(s.width) *
                               static_cast<std::size_t>(s.height) * 3);
    for (int r = 0; r < s.height; ++r) {
        for (int c = 0; c < s.width; ++c) {
            const Ray ray = PixelRay(model, c, r);
            const double t = hit(ray);
            // Three doubles per pixel: in an image 640 wide, row 2, column 5 starts at (2 * 640 +
            // 5) * 3 = 3855.
            double* p = &points[(static_cast<std::size_t>(r) * static_cast<std::size_t>(s.width) +
                                 static_cast<std::size_t>(c)) *
                                3];
            for (int i = 0; i < 3; ++i)
                p[i] = ray.At(i, t);
        }
    }
    return points;
}

// The shape must multiply out to the number of values, in row-major order.
bool WriteArray(const std::string& path, std::vector<std::size_t> shape,
                const std::vector<double>& values, std::string* error) {
    npy::Array array;
    array.type = npy::DType::Float64;
    array.shape = std::move(shape);
    array.data.resize(values.size() * sizeof(double));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty())
        std::memcpy(array.data.data(), values.data(), array.data.size());
    std::string why;
    if (!npy::Write(path, array, &why)) {
        *error = "cannot write " + path + ": " + why;
        return false;
    }
    return true;
}

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
    std::string why;
    if (!replacefile::SaveBytes(path.c_str(), replacefile::OutputFileOptions(), text.data(),
                                text.size(), &why)) {
        *error = "cannot write " + path + ": " + why;
        return false;
    }
    return true;
}

// Seventeen significant digits let a reader recover exactly the same double from the JSON. The
// longest result, such as -1.7976931348623157e+308, fits easily in 40 characters.
std::string Number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Creates one level only, so the parent must exist. A folder that is already there leaves the
// error code clear and counts as success, which is why the code is tested and not the return
// value.
bool MakeFolder(const std::string& path, std::string* error) {
    std::error_code why;
    std::filesystem::create_directory(path, why);
    if (why) {
        *error = "cannot create " + path + ": " + why.message();
        return false;
    }
    return true;
}

// The true points, rows x columns x 3, as stem_xyz.npy.
bool WritePoints(const fringemodel::Setup& s, const std::vector<double>& points,
                 const std::string& stem, std::string* error) {
    return WriteArray(stem + "_xyz.npy",
                      {static_cast<std::size_t>(s.height), static_cast<std::size_t>(s.width), 3},
                      points, error);
}

}  // namespace

// Fills *bar step by step while checking it, so its contents are complete only when true is
// returned. With lo = 0, hi = 50 and diameter 20, the base is at 5 and the sphere tops at 40,
// which puts the centres at 30 and the lowest points at 20.
bool LayOutBallBar(const fringemodel::Setup& setup, double lo, double hi, double diameter,
                   double distance, BallBar* bar, std::string* error) {
    const double span = hi - lo;
    const double radius = 0.5 * diameter;
    const Field field = FieldOf(setup);
    bar->diameter = diameter;
    bar->distance = distance;
    bar->base = lo + kBaseCentre * span;
    bar->slopeX = field.x > 0 ? kBaseRise * span / field.x : 0.0;
    bar->slopeY = 0.0;
    bar->stemRadius = 0.25 * radius;
    const double top = lo + kTop * span;
    // Written as a negated comparison so that a NaN is refused too.
    if (!(distance > diameter)) {
        *error = "--ball-distance must exceed --ball-diameter: the spheres would overlap";
        return false;
    }
    for (int k = 0; k < 2; ++k) {
        const double sign = k == 0 ? -1.0 : 1.0;
        double* c = bar->centres[k];
        // The centres lie opposite each other about the origin, so their separation is exactly the
        // requested distance up to rounding: 60 gives x = ±29.544 and y = ±5.209.
        c[0] = sign * 0.5 * distance * std::cos(kTurn);
        c[1] = sign * 0.5 * distance * std::sin(kTurn);
        c[2] = top - radius;
        // The base is tilted, so each stem has its own foot height. With a span of 50 and a field
        // 200 wide, the slope is 0.0125 and the feet lie about 0.37 below and above the base
        // height.
        bar->stemFoot[k] = bar->base + bar->slopeX * c[0] + bar->slopeY * c[1];
        if (c[2] - radius <= bar->stemFoot[k]) {
            *error = "spheres of that diameter do not fit into the planes' height range above "
                     "the ball bar's base: use higher planes or smaller spheres";
            return false;
        }
        // Each sphere's outer edge must stay within 0.45 of the field on either side of the
        // centre, leaving a margin of 5 percent per side. The sphere reaching to 39.544 in x needs
        // a field at least about 87.9 wide.
        if (std::fabs(c[0]) + radius > 0.45 * field.x || std::fabs(c[1]) + radius > 0.45 * field.y) {
            *error = "the ball bar does not fit into the image field";
            return false;
        }
    }
    return true;
}

std::vector<Plate> LayOutPlates(const fringemodel::Setup& setup, double lo, double hi) {
    const double span = hi - lo;
    const Field field = FieldOf(setup);
    const double centre = lo + kPlateCentre * span;
    // Turns a share of the span into a slope over one side of the field. A share of 0.3 with a
    // span of 50 changes the height by 15 across the field, so 7.5 either way from the centre. A
    // side of zero length gives a level plate.
    auto slope = [span](double share, double side) { return side > 0 ? share * span / side : 0.0; };
    return {{centre, slope(0.3, field.x), 0.0},
            {centre, 0.0, slope(0.3, field.y)},
            {centre, slope(0.25, field.x), slope(0.25, field.y)}};
}

std::vector<double> SeenPoints(const fringemodel::FringeModel& model, const BallBar& bar) {
    const double radius = 0.5 * bar.diameter;
    return Trace(model, [&bar, radius](const Ray& ray) {
        // The base plane has no edges here, so it supplies the background for rays that miss both
        // spheres and stems.
        double t = PlaneHit(ray, bar.base, bar.slopeX, bar.slopeY);
        for (int k = 0; k < 2; ++k) {
            const double* c = bar.centres[k];
            // The smallest t is the surface nearest the camera, so spheres hide the parts of the
            // stems and base behind them.
            t = std::min({t, SphereHit(ray, c, radius),
                          StemHit(ray, c[0], c[1], bar.stemRadius, bar.stemFoot[k], c[2])});
        }
        return t;
    });
}

std::vector<double> SeenPoints(const fringemodel::FringeModel& model, const Plate& plate) {
    return Trace(model, [&plate](const Ray& ray) {
        return PlaneHit(ray, plate.height, plate.slopeX, plate.slopeY);
    });
}

// Checks a request without writing anything, so it can be called before other work starts; Write
// calls it again itself. With no artefact requested it succeeds whatever the planes are. Plates
// need only a height range, while the ball bar is also laid out on trial.
bool CanLayOut(const fringemodel::Setup& setup, const std::vector<double>& planeHeights,
               const Request& request, std::string* error) {
    if (request.ballBarFolder.empty() && request.plateFolder.empty())
        return true;
    const auto range = std::minmax_element(planeHeights.begin(), planeHeights.end());
    // The empty test must come first, because both iterators equal end() for an empty list and
    // must not be dereferenced.
    if (planeHeights.empty() || !(*range.first < *range.second)) {
        *error = "--ballbar and --plate need planes at two or more different heights: the "
                 "artefacts are laid out inside their height range";
        return false;
    }
    BallBar bar;
    return request.ballBarFolder.empty() ||
           LayOutBallBar(setup, *range.first, *range.second, request.diameter, request.distance,
                         &bar, error);
}

// The writer keeps a reference to the model, which must outlive it, but its own copy of the normal
// function object.
SceneWriter PhaseMapWriter(const fringemodel::FringeModel& model, double phaseNoise,
                           const std::function<double()>& normal) {
    SceneWriter writer;
    writer.files = "_phase.npy";
    writer.write = [&model, phaseNoise, normal](const std::vector<double>& points,
                                                const std::string& stem, std::string* error) {
        const fringemodel::Setup& s = model.GetSetup();
        std::vector<double> phases(points.size() / 3);
        for (int r = 0; r < s.height; ++r) {
            for (int c = 0; c < s.width; ++c) {
                const std::size_t k = static_cast<std::size_t>(r) * static_cast<std::size_t>(s.width) +
                                      static_cast<std::size_t>(c);
                // Only the point's height goes into the phase; the pixel position supplies the
                // rest.
                phases[k] = model.Phase(c, r, points[3 * k + 2]);
                // Random numbers are drawn one per pixel in row order, and none at all without
                // noise, so a noise-free run leaves the generator's sequence where it was.
                if (phaseNoise > 0)
                    phases[k] += phaseNoise * normal();
            }
        }
        return WriteArray(stem + "_phase.npy",
                          {static_cast<std::size_t>(s.height), static_cast<std::size_t>(s.width)},
                          phases, error);
    };
    return writer;
}

bool Write(const fringemodel::FringeModel& model, const std::vector<double>& planeHeights,
           const SceneWriter& writer, const Request& request, std::string* error) {
    // Has to precede the range lookup below, since it guarantees at least two different heights
    // whenever an artefact is requested.
    if (!CanLayOut(model.GetSetup(), planeHeights, request, error))
        return false;
    if (request.ballBarFolder.empty() && request.plateFolder.empty())
        return true;
    const auto range = std::minmax_element(planeHeights.begin(), planeHeights.end());
    const double lo = *range.first, hi = *range.second;
    if (!request.ballBarFolder.empty()) {
        BallBar bar;
        // The layout is computed again because CanLayOut discards its trial bar.
        if (!MakeFolder(request.ballBarFolder, error) ||
            !LayOutBallBar(model.GetSetup(), lo, hi, request.diameter, request.distance, &bar,
                           error))
            return false;
        const std::string stem = request.ballBarFolder + "/ballbar";
        const std::vector<double> points = SeenPoints(model, bar);
        // The same points feed the simulated measurement and the stored truth, so the two agree
        // pixel by pixel. The JSON follows only after both have been saved.
        if (!writer.write(points, stem, error) || !WritePoints(model.GetSetup(), points, stem, error))
            return false;
        std::string json = "{\"kind\": \"fringecal-ballbar\", \"version\": 1, \"diameter\": " +
                           Number(bar.diameter) + ", \"distance\": " + Number(bar.distance) +
                           ", \"centres\": [";
        for (int k = 0; k < 2; ++k) {
            json += std::string(k ? ", " : "") + "[" + Number(bar.centres[k][0]) + ", " +
                    Number(bar.centres[k][1]) + ", " + Number(bar.centres[k][2]) + "]";
        }
        // The base is stored as [h, sx, sy] of z = h + sx x + sy y, the same order as each plate's
        // "plane" entry.
        json += "], \"stem_radius\": " + Number(bar.stemRadius) + ", \"base\": [" +
                Number(bar.base) + ", " + Number(bar.slopeX) + ", " + Number(bar.slopeY) + "]}\n";
        if (!WriteText(stem + ".json", json, error))
            return false;
        std::printf("planegen: wrote the ball bar %s (%s, _xyz.npy and .json): two "
                    "spheres of %g mm, %g mm apart, centres at (%.3f, %.3f, %.3f) and (%.3f, "
                    "%.3f, %.3f) mm\n",
                    stem.c_str(), writer.files.c_str(), bar.diameter, bar.distance,
                    bar.centres[0][0], bar.centres[0][1], bar.centres[0][2], bar.centres[1][0],
                    bar.centres[1][1], bar.centres[1][2]);
    }
    if (!request.plateFolder.empty()) {
        if (!MakeFolder(request.plateFolder, error))
            return false;
        const std::vector<Plate> plates = LayOutPlates(model.GetSetup(), lo, hi);
        std::string json = "{\"kind\": \"fringecal-plates\", \"version\": 1, \"plates\": [";
        // The JSON text grows with each plate and is saved after the loop, so a failure on a later
        // plate leaves the earlier arrays but writes no new plates.json.
        for (std::size_t k = 0; k < plates.size(); ++k) {
            const std::string name = "plate" + std::to_string(k + 1);
            const std::vector<double> points = SeenPoints(model, plates[k]);
            const std::string stem = request.plateFolder + "/" + name;
            if (!writer.write(points, stem, error) || !WritePoints(model.GetSetup(), points, stem, error))
                return false;
            json += std::string(k ? ", " : "") + "{\"name\": \"" + name + "\", \"plane\": [" +
                    Number(plates[k].height) + ", " + Number(plates[k].slopeX) + ", " +
                    Number(plates[k].slopeY) + "]}";
        }
        json += "]}\n";
        if (!WriteText(request.plateFolder + "/plates.json", json, error))
            return false;
        std::printf("planegen: wrote %zu flat plates plateK (%s and _xyz.npy, K = 1 to %zu) "
                    "and plates.json to %s\n",
                    plates.size(), writer.files.c_str(), plates.size(), request.plateFolder.c_str());
    }
    return true;
}

// The shares and the angle quoted here repeat kTop, kBaseCentre, kPlateCentre and kTurn as plain
// text, so a change to those constants must be made here as well.
const char* Help() {
    return "Artefacts (--ballbar DIR, --plate DIR; DIR is created if missing), laid out\n"
           "inside the planes' height range lo..hi (span = hi - lo):\n"
           "  --ballbar DIR          a ball bar: two spheres of --ball-diameter D mm\n"
           "                         (default 20) whose centres lie --ball-distance L mm\n"
           "                         apart (default 60) on a line turned 10 degrees from\n"
           "                         the columns, tops at lo + 0.8 span, each on a stem\n"
           "                         above a base at lo + 0.1 span; ballbar_phase.npy,\n"
           "                         ballbar_xyz.npy and ballbar.json (the true centres)\n"
           "  --plate DIR            three flat plates filling the image through lo + 0.5\n"
           "                         span under its centre, tilted along the columns, the\n"
           "                         rows and both; plateK_phase.npy, plateK_xyz.npy and\n"
           "                         plates.json (each plate's z = h + sx x + sy y)\n"
           "_phase.npy is the unwrapped phase (rows x columns float64, with the planes'\n"
           "phase noise; with --recordings the recordings _fF.hxf in its place), _xyz.npy\n"
           "the true point each pixel sees (rows x columns x 3 float64, X, Y, Z in mm in\n"
           "the model's frame).\n";
}

}  // namespace artefactscene
