// How sure each height is, for Python: the uncertainty model beside a table,
// the per-pixel sigma and range check of a phase map, and the drift of a table
// against re-measured planes, with the library that coftool uncertainty,
// apply --sigma/--range and drift use.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "coefficientfile.h"
#include "drift.h"
#include "evaluate.h"
#include "lateralmodel.h"
#include "recordingset.h"
#include "ripplefile.h"
#include "heightuncertainty.h"
#include "history.h"
#include "uncertaintymodel.h"
#ifdef FRINGECAL_HAVE_VALIDATION
#include "validation.h"
#endif

namespace py = pybind11;

namespace {

using Samples = std::vector<tablebuilder::planefile::PlaneSample>;
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Bytes are not a path here, only str and objects with __fspath__. PlanesOf uses this to tell a
// folder from a sequence, and it has to ask before iterating, since a str can be iterated too.
bool IsPath(const py::object& o) {
    return py::isinstance<py::str>(o) || py::hasattr(o, "__fspath__");
}

// Gives the path as a string, or a TypeError that names the argument by what.
std::string PathOf(const py::object& o, const char* what) {
    if (!IsPath(o))
        throw py::type_error(std::string(what) + " must be a path (str or os.PathLike)");
    return py::str(py::module_::import("os").attr("fspath")(o)).cast<std::string>();
}

// Sets the Python error and throws the C++ exception that picks it up, so the interpreter lock
// must be held. Since it does not return, callers need no return of their own after it.
[[noreturn]] void RaiseOsError(const std::string& message) {
    PyErr_SetString(PyExc_OSError, message.c_str());
    throw py::error_already_set();
}

// A folder of plane files, or a sequence of N x 4 arrays (x, y, phase, height).
std::vector<Samples> PlanesOf(const py::object& planes) {
    // Both kinds of input end as one list of samples per plane, in input order, so the callers
    // need not know which was given.
    std::vector<Samples> out;
    if (IsPath(planes)) {
#ifdef FRINGECAL_HAVE_VALIDATION
        // Reading folders depends on the validation library. A build without it still takes arrays
        // and refuses a path with a ValueError.
        std::vector<validation::Plane> read;
        std::string error;
        const std::string folder = PathOf(planes, "planes");
        bool ok;
        {
            // The folder name was made into a C++ string beforehand, so the reading touches no
            // Python object. The error is raised once this scope has taken the lock back.
            py::gil_scoped_release release;
            ok = validation::ReadPlanes(folder, 0, &read, &error);
        }
        if (!ok)
            RaiseOsError(error);
        // The samples are moved out, which leaves the planes in read empty. That vector is local
        // and not used again.
        for (validation::Plane& p : read)
            out.push_back(std::move(p.samples));
        return out;
#else
        throw py::value_error("this build reads no plane folders: give N x 4 arrays");
#endif
    }
    std::size_t index = 0;
    for (py::handle item : py::iter(planes)) {
        // The Doubles type asks for contiguous rows of double, which the pointer steps below rely
        // on: row 2 starts at v + 8. Lists and arrays of other number types are converted into a
        // copy.
        const Doubles a = py::cast<Doubles>(item);
        if (a.ndim() != 2 || a.shape(1) != 4)
            throw py::value_error("planes[" + std::to_string(index) +
                                  "] must be an N x 4 array (x, y, phase, height)");
        Samples s;
        const double* v = a.data();
        for (py::ssize_t i = 0; i < a.shape(0); ++i) {
            const double* r = v + 4 * i;
            // A row with a NaN or an infinity in any column is skipped without an error. A
            // sample's index can therefore differ from its row, and nothing here keeps the row.
            if (std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]) && std::isfinite(r[3]))
                s.push_back({float(r[0]), float(r[1]), float(r[2]), float(r[3])});
        }
        out.push_back(std::move(s));
        ++index;
    }
    // An empty sequence is refused here, so the library functions behind the callers get at least
    // one plane, though a plane may hold no sample.
    if (out.empty())
        throw py::value_error("planes holds no plane");
    return out;
}

// Reads a coefficient file or raises: OSError when it cannot be read, ValueError when it reads
// well but holds no matrix. Callers can use the result without testing it again.
tablebuilder::coefficientfile::Table ReadTable(const std::string& path) {
    tablebuilder::coefficientfile::Table table;
    std::string error;
    if (!tablebuilder::coefficientfile::Read(path, &table, &error))
        RaiseOsError(error);
    if (table.MatrixCount() == 0)
        throw py::value_error(path + " holds no coefficients");
    return table;
}

// A rows x columns map of the table's size, or an empty array for None.
Doubles MapOf(const py::object& o, const tablebuilder::coefficientfile::Table& table,
              const char* what) {
    // The empty array keeps the return type the same for an optional map. HeightUncertainty tests
    // the Python argument, not this array, when it decides whether to pass a null pointer for the
    // modulation or the mask.
    if (o.is_none())
        return Doubles();
    Doubles a = py::cast<Doubles>(o);
    // The library gets these maps as bare pointers without a size, so a map of another shape has
    // to be stopped here. Rows are compared with the height and columns with the width, and a
    // transposed map fails unless the table is square.
    if (a.ndim() != 2 || a.shape(0) != table.Height() || a.shape(1) != table.Width()) {
        throw py::value_error(std::string(what) + " must be a rows x columns array of the table's size (" +
                              std::to_string(table.Height()) + " x " + std::to_string(table.Width()) + ")");
    }
    return a;
}

template <typename T>
py::array_t<T> Image(const std::vector<T>& values, int rows, int cols) {
    // The copy takes its length from values and not from the shape, so values must hold rows times
    // cols elements in row order. The array owns its memory, and the vector may go away
    // afterwards.
    py::array_t<T> a({py::ssize_t(rows), py::ssize_t(cols)});
    std::memcpy(a.mutable_data(), values.data(), values.size() * sizeof(T));
    return a;
}

// Fits the model to the planes and the table they made, then writes it to a file and returns a
// short summary. The file is written last, so a wrong argument or a failed fit leaves an existing
// model as it was.
py::dict BuildUncertaintyModel(const py::object& planes, const py::object& tableObject,
                               const py::handle& intpObject, const py::object& outObject) {
    const int intp = py::cast<int>(intpObject);
    if (intp < 1 || intp > 1000)
        throw py::value_error("intp_order must be 1 to 1000");
    const std::string tablePath = PathOf(tableObject, "table");
    // Without an explicit path the model goes where HeightUncertainty and Measure look for it,
    // since all of them ask ModelPathOf. A model written elsewhere has to be passed to
    // height_uncertainty by name, and measure has no argument for it.
    const std::string out =
        outObject.is_none() ? uncertainty::ModelPathOf(tablePath) : PathOf(outObject, "out");
    const auto table = ReadTable(tablePath);
    const std::vector<Samples> samples = PlanesOf(planes);
    uncertainty::Model model;
    std::string error;
    if (!uncertainty::BuildModel(samples, table, intp, &model, &error))
        throw py::value_error(error);
    // This test has to stay ahead of WriteModel, because writing to the table's own path would
    // destroy the coefficients.
    if (out == tablePath)
        throw py::value_error("the model " + out + " would replace the table");
    if (!uncertainty::WriteModel(out, model, &error))
        RaiseOsError(error);
    py::dict d;
    d["path"] = out;
    d["checksum"] = uncertainty::ChecksumText(model.checksum);
    d["planes"] = model.planes.size();
    // The centre lies midway between the first and last pixel index, so 640 columns give 319.5.
    // The fitted value is a variance, hence the root, and a fit can dip below zero, which the max
    // keeps from turning into NaN.
    d["phase_noise_centre"] =
        std::sqrt(std::max(0.0, model.phaseNoise.At((table.Width() - 1) / 2.0, (table.Height() - 1) / 2.0)));
    return d;
}

// Loads the table and its model, checks the maps against the table's size and evaluates every
// pixel in one call. The table comes first because the size check and the default model path both
// depend on it.
py::dict HeightUncertainty(const py::object& tableObject, const py::object& phaseObject,
                           const py::object& modulationObject, const py::object& maskObject,
                           const py::object& modelObject) {
    const std::string tablePath = PathOf(tableObject, "table");
    const std::string modelPath =
        modelObject.is_none() ? uncertainty::ModelPathOf(tablePath) : PathOf(modelObject, "model");
    const auto table = ReadTable(tablePath);
    uncertainty::Model model;
    std::string error;
    if (!uncertainty::ReadModel(modelPath, &model, &error))
        RaiseOsError(error);
    const Doubles phase = MapOf(phaseObject, table, "phase");
    const Doubles modulation = MapOf(modulationObject, table, "modulation");
    const Doubles mask = MapOf(maskObject, table, "mask");
    uncertainty::Inputs in;
    // Inputs carries pointers only. The table, the model and the three arrays are locals of this
    // function, and they have to stay alive until the evaluation returns.
    in.table = &table;
    in.model = &model;
    in.phase = phase.data();
    // A null pointer tells the library that no map was given. It is chosen from the argument
    // itself, since an empty array is no clear sign of absence.
    in.modulation = modulationObject.is_none() ? nullptr : modulation.data();
    in.mask = maskObject.is_none() ? nullptr : mask.data();
    uncertainty::Result r;
    bool ok;
    {
        py::gil_scoped_release release;
        ok = uncertainty::EvaluateUncertainty(in, &r, &error);
    }
    // Errors of the evaluation are reported under the model's path, so the caller sees which file
    // was used when the default was taken.
    if (!ok)
        throw py::value_error(modelPath + ": " + error);
    py::dict d;
    d["sigma"] = Image(r.sigma, table.Height(), table.Width());
    d["outside"] = Image(r.outside, table.Height(), table.Width());
    d["out_of_range"] = Image(r.outOfRange, table.Height(), table.Width());
    // The scale belongs to noise taken from the modulation, so without that map the caller gets
    // None instead of a number. Both branches are made a py::object because the conditional needs
    // one common type.
    d["noise_scale"] = modulationObject.is_none() ? py::object(py::none()) : py::float_(r.noiseScale);
    d["flagged"] = r.flagged;
    return d;
}

// Measures the drift first, then appends to the history and writes a corrected table if asked. The
// order matters: the history entry is built from the figures measured against the table as it was
// read, before any correction.
py::dict Drift(const py::object& planes, const py::object& tableObject, double tolerance,
               const py::object& historyObject, const py::object& updateObject) {
    const std::string tablePath = PathOf(tableObject, "table");
    const auto table = ReadTable(tablePath);
    const std::vector<Samples> samples = PlanesOf(planes);
    uncertainty::DriftFigures f;
    std::string error;
    // On failure this raises before the history or the update is touched, so neither file gets an
    // entry from a measurement that did not work.
    if (!uncertainty::MeasureDrift(samples, table, tolerance, &f, &error))
        throw py::value_error(error);
    py::dict d;
    d["bias"] = f.bias;
    d["tilt"] = f.tilt;
    d["rms"] = f.rms;
    d["samples"] = f.samples;
    // A drift beyond the tolerance is a normal result and not an exception. The caller has to look
    // at this value, and the history and update steps run in either case.
    d["passed"] = f.pass;
    // The tests stop at the first one that fails, so without a history argument no path is made
    // and no file is opened.
    if (!historyObject.is_none() &&
        !uncertainty::AppendHistory(PathOf(historyObject, "history"),
                                    uncertainty::DriftEntry(f, table), &error)) {
        RaiseOsError(error);
    }
    if (!updateObject.is_none()) {
        const std::string out = PathOf(updateObject, "update");
        // The table is only replaced by the caller's own decision: an update path equal to the
        // table's is refused before UpdateTable runs.
        if (out == tablePath)
            throw py::value_error("the update " + out + " would replace the table");
        uncertainty::Correction c;
        bool carried = false;
        // The correction is worked out from the same samples, table and tolerance as the figures
        // above, so its rms_after can be compared directly with the rms already in the dict.
        if (!uncertainty::UpdateTable(samples, table, tablePath, out, tolerance, &c, nullptr,
                                      &carried, &error)) {
            RaiseOsError(error);
        }
        d["correction"] = uncertainty::CorrectionName(c.kind);
        d["rms_after"] = c.rmsAfter;
        d["rms_other"] = c.rmsOther;
    }
    return d;
}

// Turns recordings into heights in one pass: decode to a phase map, take out the ripple, apply the
// table, and add uncertainty and points on request. All files except the recordings are read
// first, so a missing model or ripple file is reported before the long decoding starts.
py::dict Measure(const py::object& tableObject, const py::object& recordingsObject,
                 const py::object& fringesObject, const py::object& lateralObject,
                 const py::object& rippleObject, bool sigma, bool range) {
    const std::string tablePath = PathOf(tableObject, "table");
    std::vector<std::string> files;
    // A lone str is iterable as well, so it would be taken apart into single characters. The
    // argument has to be a sequence of paths even for one recording.
    for (py::handle f : py::iter(recordingsObject))
        files.push_back(PathOf(py::reinterpret_borrow<py::object>(f), "each recording"));
    std::vector<int> fringes;
    // One recording without a fringe count is taken as count 1. For several recordings there is no
    // default: three files without counts leave fringes empty, and the size test below refuses 0
    // against 3.
    if (fringesObject.is_none() && files.size() == 1)
        fringes = {1};
    else if (!fringesObject.is_none()) {
        for (py::handle f : py::iter(fringesObject))
            fringes.push_back(py::cast<int>(f));
    }
    // The sizes also agree when both lists are empty, so having no recording needs a test of its
    // own.
    if (fringes.size() != files.size() || files.empty())
        throw py::value_error("fringes must name one count for each recording (coarsest first)");
    const auto table = ReadTable(tablePath);
    std::string error;
    ripple::Ripple ripple;
    // Without a ripple argument the default-constructed object is kept, and the correction below
    // runs on it in the same way.
    if (!rippleObject.is_none() &&
        !ripple::ReadRippleFile(PathOf(rippleObject, "ripple"), &ripple, &error))
        RaiseOsError(error);
    lateral::Model lateralModel;
    if (!lateralObject.is_none() &&
        !lateral::Read(PathOf(lateralObject, "lateral"), &lateralModel, &error))
        RaiseOsError(error);
    uncertainty::Model model;
    // sigma and range come out of the same evaluation, so either one makes the model file
    // necessary. With neither, the table needs no model beside it.
    const bool uncertain = sigma || range;
    if (uncertain && !uncertainty::ReadModel(uncertainty::ModelPathOf(tablePath), &model, &error))
        RaiseOsError(error);
    recordings::DecodeOptions options;
    // The modulation has to be kept in any case: it is part of the returned dict and, with sigma
    // or range, also the source of the phase noise.
    options.keepModulation = true;
    recordings::PhaseMap map;
    std::vector<float> heights;
    uncertainty::Result r;
    mapfiles::Map phase;
    bool ok = true;
    {
        // The whole computation runs without the interpreter lock. Failures are therefore carried
        // in ok and error and raised only after the scope ends, since a Python exception cannot be
        // made in here.
        py::gil_scoped_release release;
        ok = recordings::DecodeFiles(files, fringes, options, &map, &error);
        // This has to come before the heights are computed, because table and phase map are
        // matched pixel by pixel. Both sides must agree, not just the number of pixels.
        if (ok && (map.width != table.Width() || map.height != table.Height())) {
            error = "the recordings are " + std::to_string(map.width) + " x " +
                    std::to_string(map.height) + " pixels but the table is not";
            ok = false;
        }
        if (ok) {
            // The ripple is taken out before the phase is copied, so the heights and the
            // uncertainty both start from the corrected phase.
            ripple.Correct(map.phase.data(), map.phase.size());
            phase.rows = static_cast<std::size_t>(map.height);
            phase.cols = static_cast<std::size_t>(map.width);
            phase.values.assign(map.phase.begin(), map.phase.end());
            heights = evaluation::EvaluateHeights(table, phase, nullptr);
        }
        if (ok && uncertain) {
            // Inputs takes its maps as pointers to double, so the modulation is copied into
            // doubles first. The copy lives until the end of this block, which covers the
            // evaluation that reads it.
            const std::vector<double> modulation(map.modulation.begin(), map.modulation.end());
            uncertainty::Inputs in;
            in.table = &table;
            in.model = &model;
            in.phase = phase.values.data();
            in.modulation = modulation.data();
            ok = uncertainty::EvaluateUncertainty(in, &r, &error);
        }
    }
    // One exit serves all failures inside the block, from decoding, size or uncertainty, so a
    // recording that cannot be decoded raises ValueError here and not OSError.
    if (!ok)
        throw py::value_error(error);
    py::dict d;
    d["heights"] = Image(heights, table.Height(), table.Width());
    d["modulation"] = Image(map.modulation, table.Height(), table.Width());
    if (sigma)
        d["sigma"] = Image(r.sigma, table.Height(), table.Width());
    // The two switches only choose what is returned. With sigma alone the range maps have been
    // computed too but are left out of the dict.
    if (range) {
        d["outside"] = Image(r.outside, table.Height(), table.Width());
        d["out_of_range"] = Image(r.outOfRange, table.Height(), table.Width());
    }
    if (!lateralObject.is_none()) {
        // PointsFromHeights gets a bare pointer without a size, so a lateral model of other
        // dimensions must be refused before the call.
        if (lateralModel.width != table.Width() || lateralModel.height != table.Height())
            throw py::value_error("the lateral model is not of the table's size");
        const std::vector<float> xyz = lateral::PointsFromHeights(lateralModel, heights.data());
        // The points are copied as one block, which relies on x, y and z of a pixel lying next to
        // each other and the pixels following in row order.
        py::array_t<float> a({py::ssize_t(table.Height()), py::ssize_t(table.Width()), py::ssize_t(3)});
        std::memcpy(a.mutable_data(), xyz.data(), xyz.size() * sizeof(float));
        d["xyz"] = a;
    }
    // The checksum is taken from the table as loaded and not from its path, so it still names the
    // right table after a file is moved or renamed.
    d["table_crc32"] = uncertainty::ChecksumText(uncertainty::TableChecksum(table));
    // When neither sigma nor range was asked for, r was never filled, so None is returned in place
    // of a number that means nothing.
    d["noise_scale"] = uncertain ? py::object(py::float_(r.noiseScale)) : py::object(py::none());
    return d;
}

}  // namespace

void BindUncertainty(py::module_& m) {
    // intp_order has no default here, unlike in screen and estimate_ripple, because it has to
    // match the value the table was built with.
    m.def("build_uncertainty_model", &BuildUncertaintyModel, py::arg("planes"), py::arg("table"),
          py::arg("intp_order"), py::arg("out") = py::none(),
          R"(Write the uncertainty model of a table (what height_uncertainty needs).

Parameters
----------
planes : str, os.PathLike or sequence of ndarray
    A folder of plane1.txt ... planeN.txt, or N_k x 4 arrays (x, y, phase,
    height), the planes the table was built from.
table : str or os.PathLike
    The coefficient file.
intp_order : int
    Terms of each plane's phase surface, as the table was built (1 to 1000).
out : str or os.PathLike, optional
    The model file; default the table's path ending in 'unc' for 'cof'.

Returns
-------
dict
    path, checksum (of the table), planes, phase_noise_centre (rad).

Raises
------
OSError
    A file that cannot be read or written.
ValueError
    Planes that cannot make the table (fewer than its order, too few samples).
)");
    m.def("height_uncertainty", &HeightUncertainty, py::arg("table"), py::arg("phase"),
          py::arg("modulation") = py::none(), py::arg("mask") = py::none(),
          py::arg("model") = py::none(),
          R"(The standard uncertainty of each height and the range check.

Parameters
----------
table : str or os.PathLike
    The coefficient file.
phase : ndarray
    rows x columns unwrapped phase (NaN: no phase).
modulation : ndarray, optional
    rows x columns modulation of the finest recording: the phase noise is then
    k / modulation, k measured on the phase map; without it the planes' noise.
mask : ndarray, optional
    rows x columns; 0 or NaN: not valid.
model : str or os.PathLike, optional
    The uncertainty model (build_uncertainty_model); default beside the table.

Returns
-------
dict
    sigma (float32, mm, NaN without a height), outside (float32, mm beyond the
    planes' phase range as a height, 0 inside), out_of_range (uint8),
    noise_scale (k, or None without modulation), flagged (count).

Raises
------
OSError
    A file that cannot be read.
ValueError
    A model of another table, maps of the wrong size.
)");
    // The flags are converted to bool by pybind11, while the paths and lists stay Python objects,
    // so that Measure can tell None from a value and name a wrong argument itself.
    m.def("measure", &Measure, py::arg("table"), py::arg("recordings"), py::arg("fringes") = py::none(),
          py::arg("lateral") = py::none(), py::arg("ripple") = py::none(), py::arg("sigma") = false,
          py::arg("range") = false,
          R"(One measurement in one go, as coftool measure: decode, correct, apply.

Parameters
----------
table : str or os.PathLike
    The coefficient file (with sigma or range: its uncertainty model beside it).
recordings : sequence of str or os.PathLike
    The HXF recordings of the measurement, coarsest count first.
fringes : sequence of int, optional
    Their fringe counts; may be left out for one recording (count 1).
lateral : str or os.PathLike, optional
    A lateral model: also the metric points.
ripple : str or os.PathLike, optional
    A ripple file whose ripple is taken out of the phase.
sigma, range : bool
    Also the heights' uncertainty (phase noise from the modulation) and the
    range check.

Returns
-------
dict
    heights (float32, mm), modulation (float32), with sigma: sigma; with range:
    outside and out_of_range; with lateral: xyz (rows x columns x 3 float32,
    mm); table_crc32 (as coftool's provenance names the table); noise_scale (or None).
)");
    // tolerance is a required argument, since it is a limit in mm that depends on the setup.
    // history and update are off unless a path is given, so a plain call writes no file.
    m.def("drift", &Drift, py::arg("planes"), py::arg("table"), py::arg("tolerance"),
          py::arg("history") = py::none(), py::arg("update") = py::none(),
          R"(Re-measured reference planes against a table.

Parameters
----------
planes : str, os.PathLike or sequence of ndarray
    A folder of plane files or N_k x 4 arrays (x, y, phase, height).
table : str or os.PathLike
    The coefficient file.
tolerance : float
    The largest |bias| + tilt allowed, mm (> 0).
history : str or os.PathLike, optional
    A drift history to append a line to (owner-only when new, never through a
    link).
update : str or os.PathLike, optional
    Write the table corrected by a phase or a height offset, whichever explains
    the planes better (and its uncertainty model, when the table has one).

Returns
-------
dict
    bias, tilt, rms (mm), samples, passed; with update also correction
    ('phase' or 'height'), rms_after and rms_other.
)");
}
