// fringecal.screen(): the screening of calibration planes (screening/) for
// Python, as coftool screen runs it, with NumPy arrays in and out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "screening.h"

namespace py = pybind11;

namespace {

// One plane as the screen takes it, with the way back to the caller's rows. samples and rows run
// in parallel, and count also includes the rows left out. Five rows with a NaN in the third give
// four samples, rows 0, 1, 3, 4 and count 5.
struct Input {
    std::string name;                             // the file, or planes[k]
    std::vector<screening::PlaneSample> samples;  // the finite ones
    std::vector<py::ssize_t> rows;                // row of each sample in the input
    // This stays empty for planes given as arrays, and Screen tests for that before it reads a
    // line number.
    std::vector<std::size_t> lines;               // line of each sample (files)
    py::ssize_t count = 0;                        // rows of the input
};

// Reads plane1.txt, plane2.txt and so on until count files are read or, with count 0, until a
// number is missing. The first file that fails raises, so no partial list is returned.
std::vector<Input> FromFolder(const std::string& folder, int count) {
    std::vector<Input> planes;
    for (int k = 1; count == 0 || k <= count; ++k) {
        Input in;
        in.name = folder + "/plane" + std::to_string(k) + ".txt";
        py::object exists = py::module_::import("os").attr("path").attr("exists")(in.name);
        // The first file is exempt from this test, so a folder without plane1.txt reaches the
        // reader and raises instead of giving an empty list. With a given count a gap is likewise
        // an error, not the end.
        if (count == 0 && k > 1 && !exists.cast<bool>())
            break;
        screening::NumberedPlane plane;
        std::string error;
        bool read;
        {
            // Only the file reading runs without the interpreter lock. The call to os.path.exists
            // above and the exceptions below need it.
            py::gil_scoped_release release;
            read = screening::ReadNumberedPlane(in.name, &plane, &error);
        }
        if (!read) {
            // rfind with position 0 can match at the start only, so this asks whether the message
            // begins with that text. The choice of exception depends on the reader's exact
            // wording, and the two must change together.
            PyErr_SetString(error.rfind("Error opening file: ", 0) == 0 ? PyExc_FileNotFoundError
                                                                        : PyExc_OSError,
                            error.c_str());
            throw py::error_already_set();
        }
        // A plane that was read only up to a bad token is refused here, since screening its first
        // part would report on fewer samples than the file holds.
        if (plane.stopLine > 0 && !plane.stopToken.empty()) {
            throw py::value_error(in.name + ": line " + std::to_string(plane.stopLine) +
                                  " holds '" + plane.stopToken +
                                  "', not a number: the builder reads no further");
        }
        in.samples = std::move(plane.samples);
        in.lines = std::move(plane.lines);
        // The count is taken from in.samples because plane.samples has just been moved from.
        in.count = static_cast<py::ssize_t>(in.samples.size());
        // Each sample read from a file counts as its own row, so the mapping is the identity:
        // three samples give rows 0, 1, 2.
        for (py::ssize_t i = 0; i < in.count; ++i)
            in.rows.push_back(i);
        planes.push_back(std::move(in));
    }
    return planes;
}

// Turns each item of the iterable into an Input, keeping the finite rows and where they stood. A
// count of 0 sets no limit.
std::vector<Input> FromArrays(const py::object& planesObject, int count) {
    std::vector<Input> planes;
    std::size_t index = 0;
    // Iterating a three-dimensional array yields its planes. A single N x 4 array passed without a
    // list around it yields rows of one dimension, and the shape test refuses it as planes[0].
    for (py::handle item : py::iter(planesObject)) {
        if (count > 0 && static_cast<int>(index) >= count)
            break;
        Input in;
        // The name uses the index before it is raised, so messages count from 0 as Python does,
        // while the report's plane number counts from 1.
        in.name = "planes[" + std::to_string(index++) + "]";
        // No contiguous layout is asked for here, because the unchecked accessor below follows the
        // array's strides.
        py::array_t<double, py::array::forcecast> a =
            py::array_t<double, py::array::forcecast>::ensure(item);
        if (!a || a.ndim() != 2 || a.shape(1) != 4)
            throw py::value_error(in.name + " must be an N x 4 array of x, y, phase, height");
        auto v = a.unchecked<2>();
        in.count = a.shape(0);
        for (py::ssize_t r = 0; r < in.count; ++r) {
            const screening::PlaneSample s{static_cast<float>(v(r, 0)), static_cast<float>(v(r, 1)),
                                           static_cast<float>(v(r, 2)),
                                           static_cast<float>(v(r, 3))};
            // The test comes after the narrowing to float, so it judges the values that the screen
            // will get. A row that fails in one column is left out whole but still counts in
            // in.count.
            if (std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.phase) &&
                std::isfinite(s.height)) {
                in.samples.push_back(s);
                in.rows.push_back(r);
            }
        }
        planes.push_back(std::move(in));
    }
    // An iterable without items is refused here, so Screen does not return a report on nothing.
    if (planes.empty())
        throw py::value_error("planes holds no plane");
    return planes;
}

// Widens the float samples to a float64 array of N x 4 in the column order that FromArrays
// accepts, so a cleaned plane can be given to screen again.
py::array_t<double> SampleArray(const std::vector<screening::PlaneSample>& samples) {
    py::array_t<double> out({static_cast<py::ssize_t>(samples.size()), py::ssize_t{4}});
    auto o = out.mutable_unchecked<2>();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const py::ssize_t r = static_cast<py::ssize_t>(i);
        o(r, 0) = samples[i].x;
        o(r, 1) = samples[i].y;
        o(r, 2) = samples[i].phase;
        o(r, 3) = samples[i].height;
    }
    return out;
}

// Checks the numbers, loads the planes, screens them all without the interpreter lock and then
// builds the report. The work on Python objects is kept in the two stretches around the screening,
// since nothing in between may touch them.
py::dict Screen(const py::object& planesObject, int intpOrder, const py::object& countObject) {
    if (intpOrder < 1)
        throw py::value_error("intp_order must be at least 1, not " + std::to_string(intpOrder));
    // The bounds of coftool screen.
    if (intpOrder > 1000)
        throw py::value_error("intp_order must be at most 1000, not " + std::to_string(intpOrder));
    // The number is read as long long so that one beyond int, such as 3000000000, can be named in
    // the message below. 0 stands for no count given, which is why a caller's own 0 is refused.
    const long long wanted = countObject.is_none() ? 0 : countObject.cast<long long>();
    if (!countObject.is_none() && (wanted < 1 || wanted > 1000000))
        throw py::value_error("planes_count must be from 1 to 1000000, not " + std::to_string(wanted));
    const int count = static_cast<int>(wanted);
    const bool folder =
        py::isinstance<py::str>(planesObject) || py::hasattr(planesObject, "__fspath__");
    std::vector<Input> inputs =
        folder ? FromFolder(py::str(py::module_::import("os").attr("fspath")(planesObject)), count)
               : FromArrays(planesObject, count);
    screening::Options options;
    options.terms = intpOrder;

    // Both vectors are indexed by the same k, so screens[k] belongs to inputs[k] here and in the
    // report loop.
    std::vector<screening::PlaneScreen> screens(inputs.size());
    {
        py::gil_scoped_release release;
        for (std::size_t k = 0; k < inputs.size(); ++k)
            screens[k] = screening::ScreenPlane(inputs[k].samples, options);
    }
    py::list planes;
    std::size_t total = 0, kept = 0, repaired = 0, dropped = 0;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const Input& in = inputs[k];
        const screening::PlaneScreen& s = screens[k];
        // A plane without a fit ends the call, and the entries built so far go with it. With
        // several such planes the first in input order is the one named.
        if (!s.fitted)
            throw py::value_error(in.name + ": cannot be screened: " + s.reason);
        // One entry per input row; a row that is not finite is an outlier
        // with no residual.
        py::array_t<std::int8_t> kinds(in.count);
        py::array_t<double> residuals(in.count);
        py::array_t<std::int32_t> cycles(in.count);
        auto kv = kinds.mutable_unchecked<1>();
        auto rv = residuals.mutable_unchecked<1>();
        auto cv = cycles.mutable_unchecked<1>();
        // NumPy arrays made this way start with undefined content, so each row gets a value first.
        // The finite rows are overwritten below, and what keeps this filling are the rows that
        // were left out as not finite.
        for (py::ssize_t r = 0; r < in.count; ++r) {
            kv(r) = static_cast<std::int8_t>(screening::Kind::Outlier);
            rv(r) = std::numeric_limits<double>::quiet_NaN();
            cv(r) = 0;
        }
        py::list named;
        for (std::size_t i = 0; i < in.samples.size(); ++i) {
            // The results are indexed by sample and the arrays by input row. With the third of
            // five rows left out, sample 2 lands in row 3.
            const py::ssize_t r = in.rows[i];
            kv(r) = static_cast<std::int8_t>(s.kinds[i]);
            rv(r) = s.residuals[i];
            cv(r) = s.cycles[i];
            // Only repaired and dropped samples get an entry in the list. Rows that are not finite
            // get none either, as this loop does not visit them, and they show only in the arrays
            // and counts.
            if (s.kinds[i] == screening::Kind::Kept)
                continue;
            py::dict n;
            // A line of 0 marks a plane that came from an array.
            n["line"] = in.lines.empty() ? 0 : in.lines[i];
            // The sample number is the input row counted from 1, not the position among the finite
            // samples, so row 3 is reported as 4.
            n["sample"] = r + 1;
            n["x"] = static_cast<double>(in.samples[i].x);
            n["y"] = static_cast<double>(in.samples[i].y);
            n["kind"] = screening::KindName(s.kinds[i]);
            n["residual"] = s.residuals[i];
            n["cycles"] = s.cycles[i];
            named.append(n);
        }
        py::dict p;
        p["plane"] = k + 1;
        p["file"] = in.name;
        p["count"] = in.count;
        p["kept"] = s.kept;
        p["repaired"] = s.repaired;
        // The screen never saw the rows that are not finite, so they are added here. With 100
        // rows, 97 of them finite and 2 dropped by the screen, this gives 2 + 100 - 97 = 5. Adding
        // before subtracting keeps the unsigned sum from passing below zero.
        p["dropped"] = s.dropped + static_cast<std::size_t>(in.count) - in.samples.size();
        p["scale"] = s.scale;
        p["tolerance"] = s.tolerance;
        p["residual_rms"] = s.rms;
        p["residual_sumsq"] = s.sumsq;
        p["samples"] = named;
        p["kinds"] = kinds;
        p["residuals"] = residuals;
        p["cycles"] = cycles;
        // Cleaned needs the very samples that were screened, because the result s refers to them
        // by index.
        p["cleaned"] = SampleArray(screening::Cleaned(in.samples, s));
        planes.append(p);
        total += static_cast<std::size_t>(in.count);
        kept += s.kept;
        repaired += s.repaired;
        // The total is read back from the entry and not from s.dropped, so that it includes the
        // rows that are not finite.
        dropped += p["dropped"].cast<std::size_t>();
    }
    py::dict all;
    all["count"] = total;
    all["kept"] = kept;
    all["repaired"] = repaired;
    all["dropped"] = dropped;
    py::dict d;
    d["kind"] = "fringecal-screen";
    d["version"] = 1;
    d["intp"] = intpOrder;
    // Screen sets only the number of terms, so this reports the library's own default for clip.
    d["clip"] = options.clip;
    d["planes"] = planes;
    d["all"] = all;
    return d;
}

}  // namespace

void BindScreening(py::module_& m) {
    // The constants are plain integers with the values stored in the kinds arrays, so a caller can
    // write kinds == OUTLIER. Both sides come from the same enum and stay in step.
    m.attr("KEPT") = static_cast<int>(screening::Kind::Kept);
    m.attr("FRINGE_ORDER") = static_cast<int>(screening::Kind::FringeOrder);
    m.attr("OUTLIER") = static_cast<int>(screening::Kind::Outlier);
    m.def("screen", &Screen, py::arg("planes"), py::arg("intp_order") = 21,
          py::arg("planes_count") = py::none(),
          R"doc(Find the samples of calibration planes that would spoil a table.

Each plane's phase is fitted robustly (iterative clipping in units of the
median absolute deviation, from a stiff surface up to ``intp_order`` terms)
and every sample classified by its residual, as ``coftool screen`` does:
kept; fringe-order fault (within the tolerance of a non-zero multiple of
2 pi: repaired by taking that multiple off its phase); outlier (a spike, a
shadow, a specular spot: dropped).

Parameters
----------
planes : str, os.PathLike or sequence of array_like
    A folder holding ``plane1.txt ... planeN.txt`` (read up to the first
    missing number), or a sequence of N_k x 4 arrays of x, y, phase, height.
intp_order : int, optional
    Terms of each plane's phase surface (default 21).
planes_count : int, optional
    Read exactly this many planes (default: all).

Returns
-------
dict
    coftool's JSON report as a dict: ``kind``, ``version``, ``intp``,
    ``clip`` and ``all`` (counts), and ``planes``, one dict per plane with
    ``plane``, ``file``, ``count``, ``kept``, ``repaired``, ``dropped``,
    ``scale`` and ``tolerance`` (rad), ``residual_rms`` and
    ``residual_sumsq`` of the samples it keeps, ``samples`` (the repaired and
    dropped ones: ``line``, ``sample``, ``x``, ``y``, ``kind``, ``residual``,
    ``cycles``), and NumPy arrays with one entry per input sample: ``kinds``
    (int8: ``KEPT``, ``FRINGE_ORDER``, ``OUTLIER``; a sample that is not
    finite is an outlier), ``residuals`` (float64, rad; NaN where not
    finite) and ``cycles`` (int32, the multiple of 2 pi repaired), and
    ``cleaned``, the N x 4 float64 samples as the screen leaves them, for
    ``calibrate`` or ``write_plane_files``.

Raises
------
FileNotFoundError
    When a plane file is missing.
ValueError
    When a plane file stops before its end (a token that is not a number),
    or a plane has fewer samples than the surface has terms.
)doc");
}
