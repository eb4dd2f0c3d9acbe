// The acceptance figures for Python: the spheres, the ball bar and the plate
// of a metric point cloud held in a NumPy array, and acceptance plans, with
// the acceptance library that coftool's spheres, flatness and acceptance
// commands use.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <vector>

#include "acceptancehistory.h"
#include "acceptanceplan.h"
#include "pathargument.h"
#include "artefactsearch.h"

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// An N x 3 or rows x columns x 3 array (NaN: no point) as the library's points.
std::vector<acceptance::Point> Points(const Array& cloud) {
    // The axis count is tested first, so that shape() is not asked for an axis that a scalar or a
    // one-dimensional array lacks. NaN points pass through unchanged, and dropping them here would
    // shift the indices that UsedPoints reports.
    if (cloud.ndim() < 2 || cloud.ndim() > 3 || cloud.shape(cloud.ndim() - 1) != 3) {
        throw py::value_error(
            "a cloud is an N x 3 or a rows x columns x 3 array of X, Y, Z (NaN where a pixel "
            "has no point)");
    }
    // The last axis is 3, so the division is exact. A 480 x 640 x 3 cloud gives 307200 points, and
    // the pixel in row 2, column 5 becomes point 2 * 640 + 5 = 1285. The flat reading with v[3 *
    // i] relies on the c_style flag of Array, which makes pybind11 copy an input with gaps or in
    // another order.
    const std::size_t n = static_cast<std::size_t>(cloud.size() / 3);
    const double* v = cloud.data();
    std::vector<acceptance::Point> points(n);
    for (std::size_t i = 0; i < n; ++i)
        points[i] = {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
    return points;
}

py::array_t<double> Vector(const acceptance::Point& p) {
    py::array_t<double> a(3);
    a.mutable_at(0) = p.x;
    a.mutable_at(1) = p.y;
    a.mutable_at(2) = p.z;
    return a;
}

// The points at `which` (N x 3) and the indices themselves (into the cloud
// read as a list of points, row-major).
py::dict UsedPoints(const std::vector<acceptance::Point>& points,
                    const std::vector<std::size_t>& which) {
    // Both arrays follow the order of `which`, so row j of the points belongs to entry j of the
    // indices. The unchecked accessors test no bounds: each index has to lie within `points`,
    // which holds as long as the figures were computed from this same vector.
    py::array_t<double> used({static_cast<py::ssize_t>(which.size()), py::ssize_t(3)});
    py::array_t<std::int64_t> indices(static_cast<py::ssize_t>(which.size()));
    auto u = used.mutable_unchecked<2>();
    auto k = indices.mutable_unchecked<1>();
    for (std::size_t j = 0; j < which.size(); ++j) {
        const acceptance::Point& p = points[which[j]];
        const py::ssize_t row = static_cast<py::ssize_t>(j);
        u(row, 0) = p.x;
        u(row, 1) = p.y;
        u(row, 2) = p.z;
        k(row) = static_cast<std::int64_t>(which[j]);
    }
    py::dict d;
    d["used"] = used;
    d["indices"] = indices;
    return d;
}

py::dict SphereDict(const std::vector<acceptance::Point>& points,
                    const acceptance::SphereFigures& s) {
    // Starts from the dict that UsedPoints returns and adds the figures to it, so `points` must be
    // the very cloud the sphere was found in.
    py::dict d = UsedPoints(points, s.used);
    d["centre"] = Vector(s.sphere.centre);
    d["diameter"] = s.diameter;
    d["form_error"] = s.formError;
    d["size_error"] = s.sizeError;
    d["points"] = s.used.size();
    d["left_out"] = s.leftOut;
    return d;
}

py::dict FitSphere(const Array& cloud) {
    const std::vector<acceptance::Point> points = Points(cloud);
    acceptance::Sphere s;
    std::string why;
    // The library reports a failed fit by returning false with its reason in `why`, and that text
    // becomes the message of the ValueError. The fit runs with the GIL held, unlike the searches
    // in FindSpheres and Flatness.
    if (!acceptance::FitSphere(points, &s, &why))
        throw py::value_error(why);
    py::dict d;
    d["centre"] = Vector(s.centre);
    d["radius"] = s.radius;
    return d;
}

py::dict FitPlane(const Array& cloud) {
    const std::vector<acceptance::Point> points = Points(cloud);
    acceptance::Plane plane;
    std::string why;
    if (!acceptance::FitPlane(points, &plane, &why))
        throw py::value_error(why);
    py::dict d;
    d["normal"] = Vector(plane.normal);
    d["offset"] = plane.offset;
    return d;
}

py::dict FindSpheres(const Array& cloud, double diameter, py::object count, py::object distance,
                     double rim) {
    // The arguments are checked one by one before the cloud is copied and searched, so a wrong
    // number is reported at once even with a large cloud.
    acceptance::SphereSearch search;
    search.diameter = diameter;
    search.rimAngle = rim;
    // Written as a negated comparison so that NaN is refused too, since each comparison with NaN
    // is false. The rim test below works in the same way; it excludes 0 and admits 90.
    if (!(diameter > 0.0) || !std::isfinite(diameter))
        throw py::value_error("the diameter must be a positive number");
    if (!(rim > 0.0 && rim <= 90.0))
        throw py::value_error("rim is an angle from 0 to 90 degrees");
    const bool spacing = !distance.is_none();
    // A distance implies a ball bar, so the count defaults to 2 with it and to 1 without it. A
    // count given by the caller wins here, and a distance together with a count other than 2 is
    // then refused below.
    search.count = count.is_none() ? (spacing ? 2 : 1) : count.cast<int>();
    if (search.count < 1 || search.count > 100)
        throw py::value_error("count is a whole number from 1 to 100");
    const double calibrated = spacing ? distance.cast<double>() : 0.0;
    if (spacing && (search.count != 2 || !(calibrated > 0.0)))
        throw py::value_error("distance is the positive spacing of two spheres (count 2)");
    const std::vector<acceptance::Point> points = Points(cloud);
    acceptance::SphereFinding found;
    {
        // The search works on the copied points and a plain settings struct, so no Python object
        // is touched while other Python threads run. The exception for a failed search is raised
        // after this block, when the GIL is held again.
        py::gil_scoped_release release;
        found = acceptance::FindSpheres(points, search);
    }
    if (!found.problem.empty())
        throw py::value_error(found.problem);
    py::list spheres;
    for (const acceptance::SphereFigures& s : found.spheres)
        spheres.append(SphereDict(points, s));
    py::dict d;
    d["spheres"] = spheres;
    if (spacing) {
        // Reads the first two spheres without a size check: it relies on an empty `problem`
        // meaning that the two spheres asked for were found.
        const double error = acceptance::SpacingError(found.spheres[0].sphere,
                                                      found.spheres[1].sphere, calibrated);
        d["spacing_error"] = error;
        // The measured distance is recovered from the error, which is measured minus calibrated:
        // with 100 mm calibrated and an error of 0.02 mm it is 100.02 mm.
        d["distance"] = error + calibrated;
        d["calibrated_distance"] = calibrated;
    }
    return d;
}

py::dict Flatness(const Array& cloud) {
    const std::vector<acceptance::Point> points = Points(cloud);
    acceptance::PlaneFinding found;
    {
        py::gil_scoped_release release;
        found = acceptance::FindPlate(points);
    }
    // A search that finds no plate says why in `problem`, and this has to be looked at before the
    // figures, which have no meaning then.
    if (!found.problem.empty())
        throw py::value_error(found.problem);
    py::dict d = UsedPoints(points, found.plate.used);
    d["flatness"] = found.plate.flatness;
    d["points"] = found.plate.used.size();
    d["left_out"] = found.plate.leftOut;
    d["normal"] = Vector(found.plate.plane.normal);
    d["offset"] = found.plate.plane.offset;
    return d;
}

py::object Limit(double v) {
    // NaN marks a limit that is not set, and Python gets None for it.
    return std::isnan(v) ? py::object(py::none()) : py::object(py::float_(v));
}

// The order of the steps matters. The plan and the history are both read first, so that an
// unusable file stops the call before the measuring; the history line is added last, once there is
// a result to record.
py::dict Acceptance(const py::object& planPath, const py::object& historyPath) {
    const std::string path = PathArgument(planPath);
    acceptance::Plan plan;
    std::string error;
    if (!acceptance::ReadPlan(path, &plan, &error))
        throw py::value_error(error);
    // None becomes an empty path, and the tests on `history` below then skip both the reading and
    // the appending.
    const std::string history = historyPath.is_none() ? std::string() : PathArgument(historyPath);
    std::vector<acceptance::HistoryEntry> runs;
    if (!history.empty() && !acceptance::ReadHistoryToAppend(history, &runs, &error))
        throw py::value_error(error);
    acceptance::PlanResult result;
    {
        py::gil_scoped_release release;
        result = acceptance::EvaluatePlan(plan);
    }
    py::dict limits;
    // The same number k names the figure and indexes the plan's limits, so the order of FigureName
    // and that of plan.limits have to agree. The bound 4 is written out here and must follow when
    // a figure is added.
    for (int k = 0; k < 4; ++k)
        limits[acceptance::FigureText(static_cast<acceptance::FigureName>(k))] =
            Limit(plan.limits[k]);
    py::list positions;
    for (const acceptance::PositionResult& r : result.positions) {
        py::dict p;
        p["line"] = r.position.line;
        p["artefact"] = acceptance::ArtefactName(r.position.artefact);
        p["cloud"] = r.position.cloud;
        p["pass"] = r.pass;
        // None stands for a position without a problem. The two branches need a common type, hence
        // the explicit py::object.
        p["problem"] = r.problem.empty() ? py::object(py::none()) : py::str(r.problem);
        py::list figures;
        for (const acceptance::Figure& f : r.figures) {
            py::dict figure;
            figure["name"] = acceptance::FigureText(f.name);
            figure["value"] = f.value;
            figure["limit"] = Limit(f.limit);
            figure["within"] = f.within;
            figures.append(figure);
        }
        p["figures"] = figures;
        positions.append(p);
    }
    py::dict d;
    d["pass"] = result.pass;
    d["limits"] = limits;
    d["positions"] = positions;
    if (!history.empty()) {
        // When the line cannot be added the call raises, and the figures measured in this run are
        // not returned.
        if (!acceptance::AppendHistory(history, acceptance::HistoryOf(result, path), &error))
            throw py::value_error(error);
        // Counts the runs read before the measuring plus the one just added: a history with 4 runs
        // gives 5.
        d["history_runs"] = runs.size() + 1;
    }
    return d;
}

}  // namespace

// Called from the module function in fringecal.cpp, which declares it by hand, so a change of the
// signature has to be made in both places. The defaults for count and distance are None so that
// FindSpheres can tell an argument left out from one that was given.
void BindAcceptance(py::module_& m) {
    m.def("fit_sphere", &FitSphere, py::arg("points"),
          R"doc(Fit a sphere by least squares on the geometric distances, centre and radius free.

Parameters
----------
points : array_like
    N x 3 (or rows x columns x 3) points in mm.

Returns
-------
dict
    'centre' (mm) and 'radius' (mm).

Raises
------
ValueError
    Fewer than 4 points, or points on one plane.
)doc");
    m.def("fit_plane", &FitPlane, py::arg("points"),
          R"doc(Fit a plane by least squares on the orthogonal distances.

Parameters
----------
points : array_like
    N x 3 (or rows x columns x 3) points in mm.

Returns
-------
dict
    'normal' (toward +Z) and 'offset' (mm): normal . p = offset.

Raises
------
ValueError
    Fewer than 3 points, or points on one line.
)doc");
    m.def("find_spheres", &FindSpheres, py::arg("cloud"), py::arg("diameter"),
          py::arg("count") = py::none(), py::arg("distance") = py::none(),
          py::arg("rim") = 75.0,
          R"doc(Find and measure spheres in a cloud, as ``coftool spheres``.

Parameters
----------
cloud : array_like
    rows x columns x 3 (NaN where there is no point) or N x 3, in mm, Z
    toward the instrument.
diameter : float
    The spheres' nominal diameter (mm).
count : int, optional
    How many spheres (default 1, or 2 with `distance`).
distance : float, optional
    The calibrated spacing of two spheres (a ball bar, count 2), mm.
rim : float, optional
    Rim angle in degrees (0 to 90) up to which a sphere's points are used.

Returns
-------
dict
    {'spheres': [{'centre', 'diameter', 'form_error' (PF), 'size_error'
    (PS), 'points', 'left_out', 'used' (N x 3), 'indices' (into the cloud's
    points, row-major)}]} ordered by centre X, then Y; with distance also
    'spacing_error' (SD), 'distance' (measured) and 'calibrated_distance'.
    Lengths in mm.

Raises
------
ValueError
    With the reason when the spheres are not found.
)doc");
    m.def("flatness", &Flatness, py::arg("cloud"),
          R"doc(The flatness of a plate in a cloud, as ``coftool flatness``.

Parameters
----------
cloud : array_like
    rows x columns x 3 (NaN where there is no point) or N x 3, in mm.

Returns
-------
dict
    'flatness' (F, mm), 'points', 'left_out', 'normal', 'offset', 'used',
    'indices'.
)doc");
    m.def("acceptance", &Acceptance, py::arg("plan"), py::arg("history") = py::none(),
          R"doc(The acceptance figures of a plan file, as ``coftool acceptance``.

Parameters
----------
plan : str or os.PathLike
    A plan file (fringecal-plan 1).
history : str or os.PathLike, optional
    A history (fringecal-history 1) to append this run's line to, made
    owner-only when missing, as ``coftool acceptance --history``.

Returns
-------
dict
    {'pass', 'limits', 'positions': [{'line', 'artefact', 'cloud', 'pass',
    'problem', 'figures': [{'name', 'value', 'limit', 'within'}]}]}, with
    `history` also 'history_runs' (the runs it holds now).

Raises
------
ValueError
    The plan cannot be read, or the history is a link or no history, with
    the reason (nothing is measured then).
)doc");
}
