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
    // Python's bool is a subclass of int, so without the first test True would pass as 1.
    if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value))
        throw py::type_error(std::string(name) + " must be a whole number");
    // A value too large even for long long sets overflow instead of raising, and one such as 2**40
    // fits long long but fails the int bounds. Both end in the same ValueError, and the cast below
    // cannot change the number.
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
    // A str or a path object is taken as a file name, so JSON text handed over as a str would be
    // opened as a path, not parsed.
    if (py::isinstance<py::str>(object) || py::hasattr(object, "__fspath__")) {
        // os.fspath returns a str unchanged and asks any other object for its __fspath__, so one
        // call serves both kinds.
        const std::string path =
            py::str(py::module_::import("os").attr("fspath")(object)).cast<std::string>();
        if (!ripple::ReadRippleFile(path, &r, &error))
            throw py::value_error(error);
        return r;
    }
    if (!py::isinstance<py::dict>(object))
        throw py::type_error("ripple must be a dict (estimate_ripple) or a ripple file's path");
    // The dict is turned into JSON text so that ParseRipple does the checking of its content. A
    // value that json cannot write, such as a NumPy array, raises from dumps before that.
    const std::string text = py::module_::import("json").attr("dumps")(object).cast<std::string>();
    if (!ripple::ParseRipple(text, &r, &error))
        throw py::value_error(error);
    return r;
}

// Checks both options, loads the planes, runs the pooled estimate on views of them and returns the
// result by way of its JSON text. Both numbers pass through Whole first, so a wrong one is
// reported before any plane is read.
py::dict EstimateRipple(const py::object& planesObject, const py::handle& harmonicsObject,
                        const py::handle& intpObject, const py::object& countObject) {
    ripple::EstimateOptions options;
    options.harmonics = Whole(harmonicsObject, "harmonics");
    options.intp = Whole(intpObject, "intp_order");
    const std::vector<validation::Plane> planes = ValidationPlanes(planesObject, countObject);
    // The views hold bare pointers into the sample buffers of planes, so planes must outlive them
    // and must not be resized while the estimate runs.
    std::vector<ripple::PlaneView> views;
    for (const validation::Plane& plane : planes)
        views.push_back({plane.number, plane.samples.data(), plane.samples.size()});
    ripple::Estimate e;
    {
        // Only C++ data is touched while the lock is released. The failure is raised after this
        // scope, because making a Python exception needs the lock again.
        py::gil_scoped_release release;
        e = ripple::EstimateRipple(views, options);
    }
    if (!e.ok)
        throw py::value_error("no estimate: " + e.reason);
    // The returned dict has the form that RippleArgument turns back into a Ripple, so it can go
    // straight into correct_phase or correct_planes.
    return py::module_::import("json").attr("loads")(ripple::RippleJson(e));
}

py::array_t<double> CorrectPhase(const py::object& rippleObject, const py::object& phaseObject) {
    const ripple::Ripple r = RippleArgument(rippleObject);
    // ensure yields an empty handle instead of raising when the conversion fails, which the next
    // test turns into a TypeError. The c_style flag makes the values contiguous, as the flat copy
    // below needs.
    py::array_t<double> phase =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(phaseObject);
    if (!phase)
        throw py::type_error("phase must be an array of numbers");
    // The result is a new array because ensure may hand back the caller's own array when it
    // already fits, and Correct works in place. A plain number has no dimensions, so its shape is
    // empty and its size is 1.
    py::array_t<double> out(std::vector<py::ssize_t>(phase.shape(), phase.shape() + phase.ndim()));
    std::copy(phase.data(), phase.data() + phase.size(), out.mutable_data());
    {
        py::gil_scoped_release release;
        r.Correct(out.mutable_data(), static_cast<std::size_t>(out.size()));
    }
    return out;
}

// Loads the planes as EstimateRipple does, corrects the samples of each in place and copies them
// into one new array per plane, in the order of the input.
std::vector<py::array_t<double>> CorrectPlanes(const py::object& rippleObject,
                                               const py::object& planesObject) {
    const ripple::Ripple r = RippleArgument(rippleObject);
    std::vector<validation::Plane> planes = ValidationPlanes(planesObject, py::none());
    std::vector<py::array_t<double>> out;
    for (validation::Plane& plane : planes) {
        ripple::CorrectSamples(r, &plane.samples);
        py::array_t<double> a({static_cast<py::ssize_t>(plane.samples.size()), py::ssize_t(4)});
        // The new array is contiguous by rows, so one running pointer fills it: two samples write
        // d[0] to d[7], four values each in the column order x, y, phase, height.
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
    // The two numbers are bound as plain Python objects, not as int, so that Whole sees what the
    // caller passed. pybind11's own int conversion would take True as 1.
    m.def("estimate_ripple", &EstimateRipple, py::arg("planes"), py::arg("harmonics") = 4,
          py::arg("intp_order") = 15, py::arg("planes_count") = py::none(),
          R"doc(Find the phase ripple locked to the fringe in calibration planes, as ``coftool ripple``.

Each plane's phase surface is fitted together with sin and cos of k times
the wrapped phase, k = 1 ... harmonics, the planes pooled (a projector and
camera that are not linear).

Parameters
----------
planes : str, os.PathLike or sequence of array_like
    A folder of plane files or N x 4 sample arrays.
harmonics : int, optional
    Harmonics to fit.
intp_order : int, optional
    Terms of each plane's phase surface.
planes_count : int, optional
    Read exactly this many plane files (default: up to the first missing).

Returns
-------
dict
    The ripple file's content (docs/file-formats.md): per harmonic the
    amplitude and phase (rad) with uncertainties, the amplitude in mm,
    p_value and significant.

Raises
------
ValueError
    The planes have too few samples.
)doc");
    m.def("correct_phase", &CorrectPhase, py::arg("ripple"), py::arg("phase"),
          R"doc(Take the ripple out of measured phases.

Parameters
----------
ripple : dict or str or os.PathLike
    A dict from `estimate_ripple`, or a ripple file's path.
phase : array_like
    Measured phases (rad), any shape.

Returns
-------
numpy.ndarray
    float64 of phase's shape: each value's true phase t, with
    t + ripple(t) = phase; values that are not finite stay as they are.
)doc");
    m.def("correct_planes", &CorrectPlanes, py::arg("ripple"), py::arg("planes"),
          R"doc(The planes with every phase replaced by its true phase.

Parameters
----------
ripple : dict or str or os.PathLike
    A dict from `estimate_ripple`, or a ripple file's path.
planes : str, os.PathLike or sequence of array_like
    A folder of plane files or N x 4 sample arrays.

Returns
-------
list of numpy.ndarray
    N x 4 arrays, each phase rounded as a plane file holds it;
    `write_plane_files` writes them for the builder.
)doc");
}
