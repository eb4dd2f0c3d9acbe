// The module's ripple functions: the fringe-locked phase ripple estimated
// from calibration planes, and taken out of phases and planes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <limits>
#include <string>
#include <vector>

#include "planesargument.h"
#include "rippleestimate.h"
#include "ripplefile.h"

namespace py = pybind11;

namespace {

// A whole number that the estimate then bounds; one beyond the int range is
// refused here.
int Whole(const py::handle& value, const char* name) {
    if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value))
        throw py::type_error(std::string(name) + " must be a whole number");
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        throw py::value_error(std::string(name) + " is out of range");
    return static_cast<int>(v);
}

// A ripple: a dict as estimate_ripple gives it (or as json.load reads a ripple
// file), or the path of a ripple file.
ripple::Ripple RippleArgument(const py::object& object) {
    ripple::Ripple r;
    std::string error;
    if (py::isinstance<py::str>(object) || py::hasattr(object, "__fspath__")) {
        const std::string path =
            py::str(py::module_::import("os").attr("fspath")(object)).cast<std::string>();
        if (!ripple::ReadRippleFile(path, &r, &error))
            throw py::value_error(error);
        return r;
    }
    if (!py::isinstance<py::dict>(object))
        throw py::type_error("ripple must be a dict (estimate_ripple) or a ripple file's path");
    const std::string text = py::module_::import("json").attr("dumps")(object).cast<std::string>();
    if (!ripple::ParseRipple(text, &r, &error))
        throw py::value_error(error);
    return r;
}

py::dict EstimateRipple(const py::object& planesObject, const py::handle& harmonicsObject,
                        const py::handle& intpObject, const py::object& countObject) {
    ripple::EstimateOptions options;
    options.harmonics = Whole(harmonicsObject, "harmonics");
    options.intp = Whole(intpObject, "intp_order");
    const std::vector<validation::Plane> planes = ValidationPlanes(planesObject, countObject);
    std::vector<ripple::PlaneView> views;
    for (const validation::Plane& plane : planes)
        views.push_back({plane.number, plane.samples.data(), plane.samples.size()});
    ripple::Estimate e;
    {
        py::gil_scoped_release release;
        e = ripple::EstimateRipple(views, options);
    }
    if (!e.ok)
        throw py::value_error("no estimate: " + e.reason);
    return py::module_::import("json").attr("loads")(ripple::RippleJson(e));
}

py::array_t<double> CorrectPhase(const py::object& rippleObject, const py::object& phaseObject) {
    const ripple::Ripple r = RippleArgument(rippleObject);
    py::array_t<double> phase =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(phaseObject);
    if (!phase)
        throw py::type_error("phase must be an array of numbers");
    py::array_t<double> out(std::vector<py::ssize_t>(phase.shape(), phase.shape() + phase.ndim()));
    std::copy(phase.data(), phase.data() + phase.size(), out.mutable_data());
    {
        py::gil_scoped_release release;
        r.Correct(out.mutable_data(), static_cast<std::size_t>(out.size()));
    }
    return out;
}

std::vector<py::array_t<double>> CorrectPlanes(const py::object& rippleObject,
                                               const py::object& planesObject) {
    const ripple::Ripple r = RippleArgument(rippleObject);
    std::vector<validation::Plane> planes = ValidationPlanes(planesObject, py::none());
    std::vector<py::array_t<double>> out;
    for (validation::Plane& plane : planes) {
        ripple::CorrectSamples(r, &plane.samples);
        py::array_t<double> a({static_cast<py::ssize_t>(plane.samples.size()), py::ssize_t(4)});
        double* d = a.mutable_data();
        for (const auto& s : plane.samples) {
            *d++ = s.x;
            *d++ = s.y;
            *d++ = s.phase;
            *d++ = s.height;
        }
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace

void BindRipple(py::module_& m) {
    m.def("estimate_ripple", &EstimateRipple, py::arg("planes"), py::arg("harmonics") = 4,
          py::arg("intp_order") = 15, py::arg("planes_count") = py::none(),
          "estimate_ripple(planes, harmonics=4, intp_order=15, planes_count=None) -> dict\n\n"
          "The phase ripple locked to the fringe (a projector and camera that are not\n"
          "linear), found in calibration planes as coftool ripple finds it: each plane's\n"
          "phase surface fitted together with sin and cos of k times the wrapped phase,\n"
          "k = 1..harmonics, the planes pooled.  planes: a folder of plane files or N x 4\n"
          "arrays.  Returns the ripple file's content (docs/file-formats.md) as a dict:\n"
          "per harmonic amplitude and phase (rad) with uncertainties, the amplitude in mm,\n"
          "p_value and significant.  ValueError when the planes have too few samples.");
    m.def("correct_phase", &CorrectPhase, py::arg("ripple"), py::arg("phase"),
          "correct_phase(ripple, phase) -> float64 array of phase's shape\n\n"
          "Takes the ripple (a dict from estimate_ripple, or a ripple file's path) out of\n"
          "measured phases: each becomes the true phase t with t + ripple(t) = phase.\n"
          "Values that are not finite stay as they are.");
    m.def("correct_planes", &CorrectPlanes, py::arg("ripple"), py::arg("planes"),
          "correct_planes(ripple, planes) -> list of N x 4 arrays\n\n"
          "The planes (a folder of plane files or N x 4 arrays) with every phase replaced\n"
          "by its true phase, rounded as a plane file holds it; write_plane_files() writes\n"
          "them for the builder.");
}
