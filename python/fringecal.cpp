// fringecal: the calibration engine of the table builder for Python and NumPy.
//
// calibrate() runs the builder's own steps (plane reading, surface fits, the
// pixel loop) on plane files or on sample arrays and gives the same
// coefficient file as the Mirelund plug-in; load() and Calibration.apply() turn
// phase maps into heights as coftool does; read_hxf() reads HXF images with the
// checks and messages of the Pendrake plug-in.  Failures raise exceptions: a
// numeric failure that would end the plug-in's host ends only the call here.
// Long work runs without the GIL; Ctrl-C stops a calibration between rows.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "calibrationjob.h"
#include "coefficientfile.h"
#include "evaluate.h"
#include "eventlog.h"
#include "heightcalibration.h"
#include "hxffile.h"
#include "numeric/unitarrays.h"
#include "pixelloop.h"
#include "planefile.h"
#include "planeset.h"
#include "polynomialsurface.h"
#include "replacefile.h"
#include "threadpool.h"
#include "screening.h"
#include "pathargument.h"
#ifdef FRINGECAL_HAVE_VALIDATION
#include "planesargument.h"
#include "recommendation.h"
#include "standouts.h"
#include "validation.h"
#endif

// Defined in another source file and called near the end of the module function. It spells out
// pybind11 because the alias py is made further down.
void BindScreening(pybind11::module_& m);

using namespace tablebuilder;

namespace py = pybind11;

// The functions over the camera's recordings (recordings_py.cpp).
void BindRecordings(py::module_& m);

namespace {

// Rows of the pixel loop between two looks for a pending Ctrl-C.
constexpr int kRowsPerSignalCheck = 8;

// printf-style formatting through a fixed buffer: vsnprintf writes at most 1023 characters and a
// terminator, so a longer text, for example one with a very long path, comes back cut short. The
// arguments go through C varargs, so a std::string has to be passed as c_str(), and the
// conversions must match the types: %zd for py::ssize_t, %zu for std::size_t.
std::string Format(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// A numeric failure (the toolkit's fatal error), thrown in place of the exit.
class NumericFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// EngineScope installs this as the toolkit's fatal handler. It leaves by an exception and does not
// return, so the toolkit cannot carry on with a failed calculation. Calibrate and RunQuality catch
// it and raise a Python RuntimeError once they hold the GIL again.
[[noreturn]] void ThrowNumericFailure(const char* message) {
    throw NumericFailure(std::string("numeric failure: ") + message);
}

// The Warning and worse entries of the event log during one calibration, given
// to Python as warnings once the GIL is held again.
struct LogCollector {
    // Guards `entries` while a calculation runs, since CollectLogEntry and Calibrate's warn
    // callback both add to it. The entries are read without the lock, but only after the
    // calculation has ended and its EngineScope is gone.
    std::mutex mutex;
    std::vector<std::string> entries;
};
// Where CollectLogEntry puts its entries; null while no EngineScope is alive. It points at a local
// variable of Calibrate or RunQuality, so the scope has to end before that variable does.
LogCollector* activeLog = nullptr;

// The event log calls this while the calculation runs without the GIL, so it stores text and makes
// no Python call. The text starts with the level in square brackets, which Calibrate looks for
// later to tell errors from warnings: a change to this layout has to be made there as well. Levels
// below Warning are dropped.
int CollectLogEntry(int level, const char* source, const char* message) {
    if (level >= Warning && activeLog != nullptr) {
        char name[24];
        std::lock_guard<std::mutex> lock(activeLog->mutex);
        activeLog->entries.push_back(
            Format("[%s] %s (%s)", LogLevelName(level, name), message, source));
    }
    return 0;
}

// Thread count argument: None is every core.
int ThreadsArgument(const py::object& threads) {
    if (threads.is_none()) {
        return PixelLoopThreads();
    }
    // A float such as 4.0 is refused here, while the settings that go through IntArgument accept
    // one and cut off its fraction.
    if (!PyLong_Check(threads.ptr()) && !py::isinstance<py::int_>(threads)) {
        throw py::type_error("threads must be a whole number or None");
    }
    const long value = threads.cast<long>();
    if (value < 1) {
        throw py::value_error(Format("threads must be at least 1, not %ld", value));
    }
    // The minimum is taken while the value is still a long, so a number beyond the int range
    // cannot wrap in the cast. Asking for too many threads is no error; the count is lowered to
    // kPixelLoopMostThreads.
    return static_cast<int>(std::min<long>(value, kPixelLoopMostThreads));
}

// ---------------------------------------------------------------------------
// Arrays: element access over any strides, so that C- and Fortran-ordered
// input is read where it lies.

// Returns a view of any float32/float64 array as it is, and a float64 copy of
// anything else.
py::array FloatArray(const py::handle& object, const char* what) {
    // ensure gives an empty handle and clears the Python error when the object cannot become an
    // array, which lets the exception below name the argument.
    py::array a = py::array::ensure(object);
    if (!a) {
        throw py::type_error(Format("%s must be an array of numbers", what));
    }
    // is() compares the dtype objects themselves, so native float32 and float64 arrays pass
    // without a copy. Integers, float16 and arrays in the other byte order are converted at the
    // end, which MapView depends on, as it reads the elements as native float or double.
    if (a.dtype().is(py::dtype::of<float>()) || a.dtype().is(py::dtype::of<double>())) {
        return a;
    }
    // Refused before the conversion because forcecast would drop the imaginary part of complex
    // numbers and would try to turn text and objects into numbers.
    if (a.dtype().kind() == 'c' || a.dtype().kind() == 'O' || a.dtype().kind() == 'U' ||
        a.dtype().kind() == 'S') {
        throw py::type_error(Format("%s must be an array of real numbers", what));
    }
    return py::array_t<double, py::array::forcecast>::ensure(a);
}

// A 2-D float32 or float64 array (any strides), readable without the GIL.
struct MapView {
    // Borrowed from the NumPy array, which has to stay alive while the view is in use. The strides
    // below count bytes, as NumPy gives them, and can be negative for a reversed array.
    const char* data = nullptr;
    py::ssize_t rowStride = 0;
    py::ssize_t columnStride = 0;
    bool isFloat = false;  // float32, else float64

    double operator()(py::ssize_t r, py::ssize_t c) const {
        // For a C-ordered float64 map of 640 columns the strides are 5120 and 8, so element (2, 3)
        // lies at byte 2 * 5120 + 3 * 8 = 10264. No bounds are checked here; the callers compare
        // the shape first.
        const char* p = data + r * rowStride + c * columnStride;
        return isFloat ? static_cast<double>(*reinterpret_cast<const float*>(p))
                       : *reinterpret_cast<const double*>(p);
    }
};

// The array has to be two-dimensional, since strides(1) needs the second axis, and has to come
// from FloatArray, since a type other than float32 is taken for float64.
MapView ViewOf(const py::array& a) {
    MapView v;
    v.data = static_cast<const char*>(a.data());
    v.rowStride = a.strides(0);
    v.columnStride = a.strides(1);
    v.isFloat = a.dtype().is(py::dtype::of<float>());
    return v;
}

// Raises ValueError unless the array has exactly these two sizes. The message gives the shape that
// was found, for instance 3 x 480 x 640, or "a scalar" for an array without axes. The check must
// come before a view is taken, because the views made here carry no sizes.
void RequireShape2(const py::array& a, py::ssize_t rows, py::ssize_t columns, const char* what) {
    if (a.ndim() != 2 || a.shape(0) != rows || a.shape(1) != columns) {
        std::string shape;
        for (py::ssize_t d = 0; d < a.ndim(); ++d) {
            shape += (d ? " x " : "") + std::to_string(a.shape(d));
        }
        throw py::value_error(Format("%s must be %zd x %zd (rows x columns), not %s", what, rows,
                                     columns, a.ndim() ? shape.c_str() : "a scalar"));
    }
}

// A new C-ordered array whose memory is the vector's, taken over without a copy.
template <typename T>
py::array_t<T> ArrayFrom(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
    // The vector moves to the heap so that its buffer outlives this call. The capsule becomes the
    // base of the array, and its destructor deletes the vector when the last reference is gone;
    // without a base pybind11 would copy the data. The product of `shape` has to equal the
    // vector's size, which is not checked.
    auto* owned = new std::vector<T>(std::move(values));
    py::capsule free(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>(shape, owned->data(), free);
}

// A C-ordered array over a block that others may share: the array keeps the
// block alive for as long as it lives.
template <typename T>
py::array_t<T> ArrayOver(const std::shared_ptr<T>& block, std::vector<py::ssize_t> shape) {
    // The capsule holds a share of the block of its own, so the array may outlive the Calibration
    // and the other way round. Both see the same memory: a value written to the array in Python
    // changes the block.
    auto* owner = new std::shared_ptr<T>(block);
    py::capsule free(owner, [](void* p) { delete static_cast<std::shared_ptr<T>*>(p); });
    return py::array_t<T>(shape, block.get(), free);
}

// ---------------------------------------------------------------------------
// Planes

using Samples = std::vector<planefile::PlaneSample>;

// One plane's samples from an (N x 4) array of x, y, phase, height.  A sample
// with a number that is not finite is passed over, as the plane-file reader does.
Samples SamplesFromArray(const py::handle& object, std::size_t index) {
    const std::string what = Format("planes[%zu]", index);
    py::array a = FloatArray(object, what.c_str());
    if (a.ndim() != 2 || a.shape(1) != 4) {
        throw py::value_error(
            Format("%s must be an N x 4 array of x, y, phase, height", what.c_str()));
    }
    Samples samples;
    samples.reserve(static_cast<std::size_t>(a.shape(0)));
    const MapView view = ViewOf(a);
    for (py::ssize_t i = 0; i < a.shape(0); ++i) {
        float v[4];
        bool finite = true;
        for (int j = 0; j < 4; ++j) {
            // The finite test follows the narrowing to float on purpose. A double such as 1e39 is
            // finite but becomes infinite as a float, and its sample is then left out like one
            // with NaN.
            v[j] = static_cast<float>(view(i, j));
            finite = finite && std::isfinite(v[j]);
        }
        if (finite) {
            samples.push_back(planefile::PlaneSample{v[0], v[1], v[2], v[3]});
        }
    }
    return samples;
}

std::string PlaneFileName(const std::filesystem::path& folder, int k) {
    // k counts from 1 and is not padded with zeros, so callers with an index from 0 have to add
    // one. The files then carry the names that the folder reader looks for.
    return (folder / Format("plane%d.txt", k)).string();
}

// Raises the exception that a plane folder's refusal stands for: a missing
// file FileNotFoundError, one that cannot be opened (or is not a regular file)
// OSError, a plane without samples ValueError; the message names the file.
[[noreturn]] void RaisePlaneFolderFailure(PlaneFolderFailure failure, const std::string& error) {
    // Whatever is neither Missing nor NoSamples ends as OSError. Setting the Python error and
    // throwing error_already_set is the way to raise a type for which pybind11 has no C++
    // exception; it needs the GIL.
    PyObject* type = failure == PlaneFolderFailure::Missing      ? PyExc_FileNotFoundError
                     : failure == PlaneFolderFailure::NoSamples ? PyExc_ValueError
                                                                : PyExc_OSError;
    PyErr_SetString(type, error.c_str());
    throw py::error_already_set();
}

// plane1.txt, plane2.txt, ... of folder, up to the first one missing, read with
// the builder's plane reader.  A file that is not a regular one is refused
// (ValueError), one that cannot be opened too (OSError); a plane without
// samples is left to the checks of the calibration.
std::vector<Samples> SamplesFromFolder(const std::filesystem::path& folder, ThreadPool* pool) {
    std::error_code error;
    // The overload with an error code does not throw, so a path that cannot be examined counts as
    // no folder and gives the same FileNotFoundError.
    if (!std::filesystem::is_directory(folder, error)) {
        PyErr_SetString(PyExc_FileNotFoundError,
                        Format("not a folder of plane files: %s", folder.c_str()).c_str());
        throw py::error_already_set();
    }
    PlaneSetOptions options;
    options.folder = folder.string();
    // Borrowed from the caller, who has to keep the pool alive until the PlaneSet below is
    // destroyed at the end of its block.
    options.pool = pool;
    std::vector<Samples> planes;
    PlaneRead refused;
    std::string why;
    PlaneSet::Status status;
    {
        // Reading works on C++ data alone, so other Python threads can run meanwhile. A refused
        // file is only noted in `refused` and `why`, and the exception is made after the block,
        // where the GIL is held again.
        py::gil_scoped_release release;
        PlaneSet set(options);
        for (;;) {
            PlaneRead plane;
            status = set.Next(&plane, &why);
            // A status other than Read ends the loop, and the planes read so far are kept.
            // Afterwards CannotOpen alone turns into an exception, so the function can return an
            // empty vector, which Calibrate hands to CheckSettings as a count of 0 planes.
            if (status != PlaneSet::Status::Read) {
                refused = std::move(plane);
                break;
            }
            planes.push_back(std::move(plane.samples));
        }
    }
    if (status == PlaneSet::Status::CannotOpen) {
        // The beginning of the reader's text picks the exception type. rfind with position 0
        // matches at the start alone, so the same words later in a message do not count. A change
        // to that text in the reader has to be followed here.
        if (why.rfind("not a regular file", 0) == 0) {
            // "PATH is not a regular file (a folder)"
            throw py::value_error(refused.path + " is " + why);
        }
        // An empty reason stands for a missing file and gives FileNotFoundError. With a reason it
        // is OSError, and the reason is added after the path.
        RaisePlaneFolderFailure(
            why.empty() ? PlaneFolderFailure::Missing : PlaneFolderFailure::CannotOpen,
            "Error opening file: " + refused.path + (why.empty() ? "" : ": " + why));
    }
    return planes;
}

// ---------------------------------------------------------------------------
// Calibration

class Calibration {
  public:
    // The order, width and height describe the layout of coefficientBlock, which holds order *
    // height * width floats. Calibrate and Load set them together with the block, and Save and
    // Apply rely on them for pointers and shapes.
    int order = 0;
    int width = 0;
    int height = 0;
    int intpOrder = 0;                // 0 for a loaded table
    // The matrices (order x height x width) and the chi-squares (height x
    // width, none for a loaded table); their NumPy arrays are made when first
    // asked for, so that a calibration that is only saved or applied never
    // needs NumPy.
    std::shared_ptr<float> coefficientBlock;
    // Stays null for a table from Load, and ChiSquares then returns None.
    std::shared_ptr<double> chisqBlock;
    // The two cached arrays are Python references, so the GIL is needed whenever a Calibration is
    // made, copied or destroyed. Calibrate and Load therefore build theirs after their GIL-free
    // blocks have ended.
    py::object coefficientArray = py::none();
    py::object chisqArray = py::none();
    std::vector<int> planePoints;
    // Each plane's surface fits: the sums of squared residuals that the run
    // log gives, and their true rms, the root of the mean over the samples.
    std::vector<double> phaseSumsq;
    std::vector<double> heightSumsq;
    std::vector<double> phaseRms;
    std::vector<double> heightRms;
    // These three stay NaN for a loaded table, as Load does not set them.
    double chisqAvg = std::numeric_limits<double>::quiet_NaN();
    double chisqMin = std::numeric_limits<double>::quiet_NaN();
    double chisqMax = std::numeric_limits<double>::quiet_NaN();

    std::size_t Pixels() const {
        // Both factors are widened before the multiplication, because the product can exceed an
        // int: 50000 x 50000 pixels are 2500000000.
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    }
    // Points at the first value of matrix 0. The value for (k, row, column) lies at (k * height +
    // row) * width + column, the same row-major order that Coefficients gives its array.
    const float* Matrices() const { return coefficientBlock.get(); }

    py::array_t<float> Coefficients() {
        // The array is made over the block at the first call, and later calls hand out the same
        // object. Since it shares the memory, values changed through it in Python are what Save
        // writes and Apply uses from then on.
        if (coefficientArray.is_none()) {
            coefficientArray = ArrayOver(coefficientBlock, {order, height, width});
        }
        return py::reinterpret_borrow<py::array_t<float>>(coefficientArray);
    }
    py::object ChiSquares() {
        if (chisqArray.is_none() && chisqBlock != nullptr) {
            chisqArray = ArrayOver(chisqBlock, {height, width});
        }
        return chisqArray;
    }

    // The path and the matrix pointers are prepared with the GIL held, the file is written without
    // it, and a failed write is raised as OSError after the GIL is back.
    void Save(const py::object& pathObject) const {
        const std::string path = PathArgument(pathObject);
        coefficientfile::Header header;
        header.matrixCount = order;
        header.width = width;
        header.height = height;
        std::vector<float*> matrices;
        for (int k = 0; k < order; ++k) {
            // In a 640 x 480 table matrix 2 starts 2 * 307200 = 614400 floats into the block. The
            // const_cast is there because Write takes a vector of plain float pointers, while this
            // method is const.
            matrices.push_back(const_cast<float*>(Matrices()) + k * Pixels());
        }
        std::string error;
        bool written;
        {
            py::gil_scoped_release release;
            written = coefficientfile::Write(path.c_str(), header, matrices, &error);
        }
        if (!written) {
            PyErr_SetString(PyExc_OSError, Format("Error while writing to cof_file %s: %s",
                                                  path.c_str(), error.c_str())
                                               .c_str());
            throw py::error_already_set();
        }
    }

    py::array_t<float> Apply(const py::object& phaseObject, const py::object& maskObject,
                             const py::object& threadsObject) const {
        // The inputs go through three steps: FloatArray settles the type, the shape checks compare
        // them with the table, and Contiguous removes gaps. EvaluateAll then fills a new array
        // without the GIL, while the local references to phase, mask and heights keep their memory
        // alive.
        py::array phase = FloatArray(phaseObject, "phase");
        // One map, or a stack of them (maps x rows x columns).
        const bool stack = phase.ndim() == 3;
        if (stack) {
            if (phase.shape(1) != height || phase.shape(2) != width) {
                throw py::value_error(Format(
                    "a stack of phase maps must be N x %d x %d (maps x rows x columns), not "
                    "%zd x %zd x %zd",
                    height, width, phase.shape(0), phase.shape(1), phase.shape(2)));
            }
        } else {
            RequireShape2(phase, height, width, "phase");
        }
        const std::size_t maps = stack ? static_cast<std::size_t>(phase.shape(0)) : 1;
        py::array mask;
        const bool masked = !maskObject.is_none();
        bool maskPerMap = false;
        if (masked) {
            mask = FloatArray(maskObject, "mask");
            // A three-dimensional mask is accepted only together with a stack and needs one map
            // for each phase map. In the other cases the mask has to be height x width; with a
            // stack that one mask then goes with each map.
            if (stack && mask.ndim() == 3) {
                if (mask.shape(0) != phase.shape(0) || mask.shape(1) != height ||
                    mask.shape(2) != width) {
                    throw py::value_error("a stack's mask must be one map or one for each map");
                }
                maskPerMap = true;
            } else {
                RequireShape2(mask, height, width, "mask");
            }
        }
        const int threads = ThreadsArgument(threadsObject);
        // The lanes read rows without gaps: other layouts are copied once.
        phase = Contiguous(phase);
        if (masked) {
            mask = Contiguous(mask);
        }
        // Taken after Contiguous has replaced the arrays. A SampleView made here holds a pointer
        // and an element type but no strides, so a view of an array with gaps would read the wrong
        // elements.
        evaluation::SampleView phaseView = ViewOfContiguous(phase);
        evaluation::SampleView maskView =
            masked ? ViewOfContiguous(mask) : evaluation::SampleView();
        // Not filled beforehand: each thread first touches the rows it writes.
        std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(height),
                                       static_cast<py::ssize_t>(width)};
        if (stack) {
            shape.insert(shape.begin(), static_cast<py::ssize_t>(maps));
        }
        py::array_t<float> heights(shape);
        float* out = heights.mutable_data();
        // Just the header is filled in. The coefficients are passed separately through Matrices(),
        // which avoids copying the block into the table.
        coefficientfile::Table table;
        table.header.matrixCount = order;
        table.header.width = width;
        table.header.height = height;
        {
            py::gil_scoped_release release;
            evaluation::EvaluateRules rules;
            // Asks the evaluation for NaN where the phase is not finite, as the docstring of apply
            // promises.
            rules.nonFiniteIsNaN = true;
            evaluation::EvaluateAll(table, Matrices(), phaseView, masked ? &maskView : nullptr,
                                    rules, out, threads, maps, maskPerMap);
        }
        return heights;
    }

  private:
    // a as a C-ordered array of its own type (itself when it is one).
    static py::array Contiguous(const py::array& a) {
        // ensure copies just when the array has gaps or another order, and keeping float32 as
        // float32 avoids doubling the size of such maps. The argument has to come from FloatArray,
        // since a type other than float32 goes to float64 here.
        if (a.dtype().is(py::dtype::of<float>())) {
            return py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(a);
        }
        return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
    }
    static evaluation::SampleView ViewOfContiguous(const py::array& a) {
        return {a.data(), a.dtype().is(py::dtype::of<float>())
                              ? evaluation::SampleView::Type::Float32
                              : evaluation::SampleView::Type::Float64};
    }
};

// A per-plane figure as a new float64 array.
py::array_t<double> PerPlane(const std::vector<double>& values) {
    // A copy is made for each request, so writing to the array in Python leaves the stored figures
    // as they are, in contrast to the coefficients.
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// The event log's callback and the fatal handler are process-wide: one
// calibration at a time holds them.
std::mutex engineMutex;

// Installs the numeric failure handler and the log collector for one call and
// takes them away again.  Made without the GIL, so that a calibration waiting
// for another one blocks no Python thread.
class EngineScope {
  public:
    // Waits until no other calibration holds the engine. The caller must have given up the GIL:
    // the running calibration takes it in its progress callback, and a thread waiting here with
    // the GIL would block that callback while itself waiting for the calibration to end. The log
    // callback is installed last, when activeLog already points at the collector.
    explicit EngineScope(LogCollector* log) : lock_(engineMutex) {
        SetNumericFatalHandler(ThrowNumericFailure);
        activeLog = log;
        SetLogCallback(CollectLogEntry);
    }
    // Runs also when the calculation ends with an exception. The callback is removed before
    // activeLog is cleared, and lock_ is released after this body, so the next scope cannot set
    // its own callback until both are done.
    ~EngineScope() {
        SetLogCallback(nullptr);
        activeLog = nullptr;
    }
    EngineScope(const EngineScope&) = delete;
    EngineScope& operator=(const EngineScope&) = delete;

  private:
    std::lock_guard<std::mutex> lock_;
};

int IntArgument(const py::handle& value, const char* name) {
    // PyNumber_Check accepts complex numbers too, hence the second test. Floats are welcome and
    // lose their fraction at the end: 3.9 gives 3 and -0.5 gives 0.
    if (!PyNumber_Check(value.ptr()) || PyComplex_Check(value.ptr())) {
        throw py::type_error(Format("%s must be a real number", name));
    }
    const double number = value.cast<double>();
    // The limits lie one beyond the int range because the cast cuts toward zero: 2147483647.5
    // still becomes 2147483647, while 2147483648 is refused. The test has to come before the cast,
    // as converting a double that does not fit is undefined in C++, and so is converting NaN.
    if (!std::isfinite(number) || number <= -2147483649.0 || number >= 2147483648.0) {
        throw py::value_error(
            Format("%s must be a finite number within the int range, not %g", name, number));
    }
    return static_cast<int>(number);
}

// The fits' settings (orders, terms) as coftool takes them: at most 1000.
constexpr int kLargestSetting = 1000;

// Adds the upper limit alone; zero and negative values pass. Calibrate leaves those to
// CheckSettings, Validate hands the value to Unfittable, and Sweep tests its lists itself.
int SettingArgument(const py::handle& value, const char* name) {
    const int setting = IntArgument(value, name);
    if (setting > kLargestSetting) {
        throw py::value_error(
            Format("%s must be at most %d, not %d", name, kLargestSetting, setting));
    }
    return setting;
}

// The planes a table cannot be built from, as mexrun and coftool refuse them:
// fewer samples than a plane's phase or height surface has terms (0
// included), and samples that do not fit the table's size.
void RefuseUnusablePlanes(const std::vector<Samples>& planes, const std::vector<std::string>& names,
                          int width, int height, int intpOrder) {
    // Holds pointers, so the samples are not copied for the size check. `names` has to run
    // parallel to `planes`, since both are read with the same index.
    std::vector<const Samples*> all;
    for (std::size_t k = 0; k < planes.size(); ++k) {
        const int points = static_cast<int>(planes[k].size());
        // Both surfaces are fitted to the same samples, so the larger number of terms decides.
        // With intp_order 10, and kHeightSurfaceTerms not above it, a plane of 9 samples is
        // refused and one of 10 passes this test. The message names the surface with more terms,
        // and the phase surface when they are equal.
        const int terms = std::max(intpOrder, kHeightSurfaceTerms);
        if (points < terms) {
            throw py::value_error(Format(
                "%s gave %d samples, fewer than the %d terms of its %s "
                "surface",
                names[k].c_str(), points, terms, intpOrder >= kHeightSurfaceTerms ? "phase" : "height"));
        }
        all.push_back(&planes[k]);
    }
    // Looks at the planes together and not one by one, so it follows the loop, after planes with
    // too few samples have been refused by name.
    const std::string mismatch = screening::TableMismatch(all, width, height);
    if (!mismatch.empty()) {
        throw py::value_error(
            Format("the %dx%d table does not fit the planes: %s", width, height, mismatch.c_str()));
    }
}

Calibration Calibrate(const py::object& planesObject, const py::handle& widthObject,
                      const py::handle& heightObject, const py::handle& orderObject,
                      const py::handle& intpOrderObject, const py::object& threadsObject) {
    // The work has four stages: arguments and planes are read and checked, the job runs without
    // the GIL, the log and a possible failure are dealt with, and the result takes over the
    // memory. The large blocks are allocated after the checks, so a wrong setting does not cost
    // them.
    const int width = IntArgument(widthObject, "width");
    const int height = IntArgument(heightObject, "height");
    const int order = SettingArgument(orderObject, "order");
    const int intpOrder = SettingArgument(intpOrderObject, "intp_order");
    const int threads = ThreadsArgument(threadsObject);

    std::vector<Samples> planes;
    std::vector<std::string> names;  // as the warnings name them
    if (py::isinstance<py::str>(planesObject) || py::hasattr(planesObject, "__fspath__")) {
        const std::string folder =
            PathArgument(planesObject);
        // This pool serves the reading alone and ends with this branch, before the calculation
        // starts.
        ThreadPool readers(threads > 1 ? threads : 0);
        planes = SamplesFromFolder(folder, &readers);
        for (std::size_t k = 1; k <= planes.size(); ++k) {
            names.push_back(Format("plane%zu.txt", k));
        }
    } else {
        // Iterating over a single N x 4 array would give its rows, and the error would then
        // complain about the shape of planes[0]. A three-dimensional array is let through, each of
        // its slices being one plane.
        if (py::isinstance<py::array>(planesObject) &&
            py::array(planesObject.cast<py::array>()).ndim() == 2) {
            throw py::type_error("planes must be a folder or a sequence of N x 4 arrays");
        }
        std::size_t index = 0;
        for (py::handle item : py::iter(planesObject)) {
            names.push_back(Format("planes[%zu]", index));
            planes.push_back(SamplesFromArray(item, index++));
        }
        if (planes.empty()) {
            throw py::value_error("planes holds no plane");
        }
    }
    JobSettings settings;
    settings.width = width;
    settings.height = height;
    settings.planes = static_cast<int>(planes.size());
    settings.order = order;
    settings.intpOrder = intpOrder;
    settings.threads = threads;
    // The job reads the samples through this pointer, so `planes` must stay as it is until the run
    // is over.
    settings.samples = &planes;
    settings.sampleNames = names;
    settings.surfaceFit = dsurffit;
    settings.pixelLoop = CalculatePixelPolynomials;
    // The sizes below are cast to std::size_t, where a negative number would turn into a huge
    // count, so the settings have to be checked before that.
    const std::string problem = CheckSettings(settings);
    if (!problem.empty()) {
        throw py::value_error(problem);
    }
    RefuseUnusablePlanes(planes, names, width, height, intpOrder);

    // The matrices and the chi-squares go straight into blocks that the
    // result keeps, as the plug-in's own block, untouched until the pixel
    // loop's threads write their rows.  NumPy is not needed until their
    // arrays are asked for.
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // With order 3 and a 640 x 480 table there are 307200 pixels and 921600 coefficients, which
    // take 3686400 bytes as floats; the chi-squares take another 2457600 bytes as doubles.
    const std::size_t elements = static_cast<std::size_t>(order) * pixels;
    // Both blocks belong to a unique_ptr until the result takes them over at the end, so an
    // exception on the way frees them. A null from the allocation becomes std::bad_alloc, which
    // Python sees as MemoryError.
    std::unique_ptr<float[]> coefficients(new (std::nothrow) float[elements]);
    std::unique_ptr<double[]> chisq(new (std::nothrow) double[pixels]);
    if (coefficients == nullptr || chisq == nullptr) {
        throw std::bad_alloc();
    }
    settings.coefficientMemory = coefficients.get();
    // The capacities count elements, not bytes.
    settings.coefficientCapacity = elements;
    settings.chiSquareMap = chisq.get();
    settings.chiSquareCapacity = pixels;
    JobResult done;

    LogCollector log;
    JobReporter reporter;
    // The job's own warnings join the event log's entries under the same lock, but their text is
    // stored as it comes, without a level added in front.
    reporter.warn = [&log](const std::string& text) {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.entries.push_back(text);
    };
    // Between blocks of rows: a pending Ctrl-C ends the calculation.
    reporter.progress = [](int rowsDone, int rows) {
        // Keeps the GIL from being requested for each row, which could make the calculation wait
        // for other Python threads. With 20 rows reported one at a time the check is made at rows
        // 8, 16 and 20.
        if (rowsDone % kRowsPerSignalCheck != 0 && rowsDone != rows) {
            return;
        }
        // PyErr_CheckSignals needs the GIL, which the surrounding block has given up. When Ctrl-C
        // is pending it sets KeyboardInterrupt, and the exception thrown here carries that out of
        // the job. Python handles signals on its main thread alone, so a calibration started from
        // another Python thread is not ended here.
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    };
    // Filled in inside the GIL-free block and raised after the log has been gone through, so an
    // Error entry in the log takes precedence over this text.
    std::string failure;
    {
        // The order of these two declarations matters. The GIL is given up before the engine mutex
        // is waited for, and as scopes end in reverse, the mutex is freed before this thread waits
        // for the GIL again. The other order could leave two threads waiting for each other.
        py::gil_scoped_release release;
        EngineScope scope(&log);
        try {
            CalibrationJob job(settings, reporter);
            job.Run();
            done = job.Result();
            const std::vector<float*>& matrices = job.Calibration().CoefficientMatrices();
            // The result will own the block allocated above, so the first matrix has to lie at its
            // start. Matrices in other memory count as a failure, because the block would then
            // hold no coefficients.
            if (!done.calculated || static_cast<int>(matrices.size()) != order ||
                matrices[0] != coefficients.get()) {
                failure = "no coefficient matrices were calculated";
            }
        } catch (py::error_already_set&) {
            // An interrupt goes straight on to pybind11, and the log entries gathered so far are
            // dropped.
            throw;
        } catch (const NumericFailure& e) {
            failure = e.what();
        } catch (const std::bad_alloc&) {
            failure = "not enough memory for the calibration";
        }
    }
    // The prefixes tested here are those that CollectLogEntry puts in front of its texts. Entries
    // are taken in the order in which they were logged, and the first Error or Fatal entry ends
    // the call: no Calibration is returned, and both blocks are freed.
    for (const std::string& entry : log.entries) {
        // An Error entry means the table is not good to use.
        if (entry.rfind("[Error]", 0) == 0 || entry.rfind("[Fatal]", 0) == 0) {
            throw py::value_error("the calibration failed: " + entry);
        }
        PyErr_WarnEx(PyExc_RuntimeWarning, entry.c_str(), 1);
    }
    if (!failure.empty()) {
        // Recognises the text set in the bad_alloc handler above and turns it back into that
        // exception. A numeric failure cannot be taken for it, because ThrowNumericFailure puts
        // "numeric failure: " in front of its message.
        if (failure.rfind("not enough memory", 0) == 0) {
            throw std::bad_alloc();
        }
        throw std::runtime_error(failure);
    }
    Calibration result;
    result.order = order;
    result.width = width;
    result.height = height;
    result.intpOrder = intpOrder;
    result.planePoints = done.points;
    // The run's fit values are sums of squared residuals; their rms is the
    // root of the mean over the plane's samples.
    result.phaseSumsq = done.phaseRms;
    result.heightSumsq = done.heightRms;
    for (std::size_t k = 0; k < done.points.size(); ++k) {
        const double points = static_cast<double>(done.points[k]);
        // A sum of 0.02 rad^2 over 200 samples gives sqrt(0.0001) = 0.01 rad. A NaN sum, from a
        // fit that was refused, stays NaN.
        result.phaseRms.push_back(std::sqrt(done.phaseRms[k] / points));
        result.heightRms.push_back(std::sqrt(done.heightRms[k] / points));
    }
    result.chisqAvg = done.average;
    result.chisqMin = done.smallest;
    result.chisqMax = done.largest;
    // The blocks change owner without being copied. The array deleter is needed because the memory
    // comes from new[], while a shared_ptr<float> would otherwise use plain delete.
    result.coefficientBlock =
        std::shared_ptr<float>(coefficients.release(), std::default_delete<float[]>());
    result.chisqBlock = std::shared_ptr<double>(chisq.release(), std::default_delete<double[]>());
    return result;
}

Calibration Load(const py::object& pathObject) {
    const std::string path =
        PathArgument(pathObject);
    // The file is read without the GIL, and a failed read becomes an OSError with the reader's own
    // text; unlike read_hxf, this function does not single out a missing file.
    coefficientfile::Table table;
    std::string error;
    bool read;
    {
        py::gil_scoped_release release;
        read = coefficientfile::Read(path, &table, &error);
    }
    if (!read) {
        PyErr_SetString(PyExc_OSError, error.c_str());
        throw py::error_already_set();
    }
    Calibration result;
    result.order = table.MatrixCount();
    result.width = table.Width();
    result.height = table.Height();
    // The values move into a shared vector, and coefficientBlock points at the first of them while
    // sharing ownership of the whole vector. A loaded block is thus freed as a vector and a
    // calculated one with delete[], and the rest of Calibration does not need to know which it
    // has.
    auto values = std::make_shared<std::vector<float>>(std::move(table.values));
    result.coefficientBlock = std::shared_ptr<float>(values, values->data());
    return result;
}

// ---------------------------------------------------------------------------
// HXF images

py::tuple ReadHxf(const py::object& pathObject) {
    const std::string path =
        PathArgument(pathObject);
    // Lives on the heap because the arrays made below may keep its buffers long after this call.
    // Until release() the unique_ptr frees it when an exception is thrown.
    auto file = std::make_unique<hxf::HxfImage>();
    hxf::HxfStatus status;
    {
        py::gil_scoped_release release;
        status = hxf::ReadHxf(path.c_str(), file.get());
    }
    if (status != hxf::HxfStatus::Ok) {
        // The reader's message itself is the printf format and the path its one argument, so a
        // message may hold no conversion other than a single %s.
        const std::string message = Format(hxf::StatusMessage(status), path.c_str());
        // The fallback for a status that has no type of its own in the tests below.
        PyObject* type = PyExc_OSError;
        if (status == hxf::HxfStatus::NotFound) {
            type = PyExc_FileNotFoundError;
        } else if (status == hxf::HxfStatus::InvalidHeader) {
            type = PyExc_ValueError;
        } else if (status == hxf::HxfStatus::NoMemory) {
            type = PyExc_MemoryError;
        }
        PyErr_SetString(type, message.c_str());
        throw py::error_already_set();
    }
    const py::ssize_t rows = file->header.height;
    const py::ssize_t columns = file->header.width;
    // The image block's float pairs are complex64 elements in row-major order:
    // both arrays share the file's buffers, which the capsule releases.
    hxf::HxfImage* owned = file.release();
    // The capsule is the base of both arrays, and each holds a reference to it. Python can drop
    // the image and keep the mask, or the reverse; the buffers are freed with the later of the
    // two.
    py::capsule free(owned, [](void* p) { delete static_cast<hxf::HxfImage*>(p); });
    static float noImage[2];
    static unsigned char noMask[1];
    py::array image(py::dtype::of<std::complex<float>>(), {rows, columns}, {},
                    owned->image ? static_cast<void*>(owned->image.get()) : noImage, free);
    py::array mask(py::dtype::of<std::uint8_t>(), {rows, columns}, {},
                   owned->mask ? static_cast<void*>(owned->mask.get()) : noMask, free);
    return py::make_tuple(image, mask);
}

// ---------------------------------------------------------------------------
// Sample arrays from phase maps, and plane files

std::vector<py::array_t<double>> PlanesFromMaps(const py::object& phaseObject,
                                                const py::object& heightsObject,
                                                const py::object& maskObject, int spacing) {
    // With a spacing of 0 the sampling loops below would not advance, and a negative one would
    // lead to indices before the start of the maps.
    if (spacing < 1) {
        throw py::value_error(Format("spacing must be at least 1, not %d", spacing));
    }
    // The maps are converted to float64 whatever their type, because the accessor
    // unchecked<double, 3> used below demands exactly that. Strides are kept, as the accessor
    // follows them.
    py::array phase = py::array_t<double, py::array::forcecast>::ensure(phaseObject);
    if (!phase || phase.ndim() != 3) {
        throw py::value_error("phase_maps must be N x H x W (N phase maps of H rows, W columns)");
    }
    const py::ssize_t n = phase.shape(0), rows = phase.shape(1), columns = phase.shape(2);
    py::array heights = py::array_t<double, py::array::forcecast>::ensure(heightsObject);
    if (!heights) {
        throw py::value_error("heights must be N numbers or N x H x W height maps");
    }
    // Three axes mean a height for each pixel, one axis a height for each plane. A single H x W
    // map fits neither form and is refused, even for one phase map.
    const bool heightMaps = heights.ndim() == 3;
    if (!((heights.ndim() == 1 && heights.shape(0) == n) ||
          (heightMaps && heights.shape(0) == n && heights.shape(1) == rows &&
           heights.shape(2) == columns))) {
        throw py::value_error(Format("heights must be %zd numbers or %zd x %zd x %zd height maps",
                                     n, n, rows, columns));
    }
    py::array mask;
    int maskDims = 0;
    if (!maskObject.is_none()) {
        mask = py::array_t<double, py::array::forcecast>::ensure(maskObject);
        // 0 stands for no mask and -1 for an object that could not be made into an array. The
        // latter matches neither of the two shapes below and so ends in the same error.
        maskDims = mask ? static_cast<int>(mask.ndim()) : -1;
        const bool shared = maskDims == 2 && mask.shape(0) == rows && mask.shape(1) == columns;
        const bool each = maskDims == 3 && mask.shape(0) == n && mask.shape(1) == rows &&
                          mask.shape(2) == columns;
        if (!shared && !each) {
            throw py::value_error(Format("mask must be %zd x %zd, or %zd x %zd x %zd", rows,
                                         columns, n, rows, columns));
        }
    }
    auto p = phase.unchecked<double, 3>();
    std::vector<py::array_t<double>> planes;
    for (py::ssize_t k = 0; k < n; ++k) {
        // Starts afresh for each plane. A plane whose pixels are all left out still gives a 0 x 4
        // array, so the list keeps one entry for each phase map, and write_plane_files numbers the
        // files accordingly.
        std::vector<double> samples;
        // The grid starts at pixel 0 and takes single pixels without averaging: with spacing 8 a
        // map of 20 columns is read at columns 0, 8 and 16. A pixel that fails a test is left out,
        // and no neighbour takes its place.
        for (py::ssize_t r = 0; r < rows; r += spacing) {
            for (py::ssize_t c = 0; c < columns; c += spacing) {
                const double value = p(k, r, c);
                if (!std::isfinite(value)) {
                    continue;
                }
                if (maskDims == 2 && !evaluation::MaskValid(mask.unchecked<double, 2>()(r, c))) {
                    continue;
                }
                if (maskDims == 3 && !evaluation::MaskValid(mask.unchecked<double, 3>()(k, r, c))) {
                    continue;
                }
                const double z = heightMaps ? heights.unchecked<double, 3>()(k, r, c)
                                            : heights.unchecked<double, 1>()(k);
                if (!std::isfinite(z)) {
                    continue;
                }
                // The column comes before the row, since a sample starts with x and then y, while
                // the maps are indexed by row first.
                samples.insert(samples.end(),
                               {static_cast<double>(c), static_cast<double>(r), value, z});
            }
        }
        // Computed before the move in the next line, after which the vector's size can no longer
        // be relied on. Four numbers make a sample, so 1200 values are 300 rows.
        const py::ssize_t count = static_cast<py::ssize_t>(samples.size() / 4);
        planes.push_back(ArrayFrom(std::move(samples), {count, 4}));
    }
    return planes;
}

void WritePlaneFiles(const py::object& folderObject, const py::object& planesObject) {
    const std::string folder =
        PathArgument(folderObject);
    // The items are turned into samples before the disk is touched, so an array of the wrong shape
    // raises before a file has been written. On the way the numbers are narrowed to float, and
    // samples with a number that is not finite are left out.
    std::vector<Samples> planes;
    std::size_t index = 0;
    for (py::handle item : py::iter(planesObject)) {
        planes.push_back(SamplesFromArray(item, index++));
    }
    std::string failed;
    {
        py::gil_scoped_release release;
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        // Stops at the first file that cannot be written, and files saved before it remain. The
        // text is kept in `failed` because the exception needs the GIL, which is held again after
        // the block.
        for (std::size_t k = 0; k < planes.size() && failed.empty(); ++k) {
            const std::string name = PlaneFileName(folder, static_cast<int>(k + 1));
            // Nine significant digits give every float back exactly; each sample
            // ends in a line break, so the reader keeps the last one too.
            std::string text;
            for (const planefile::PlaneSample& s : planes[k]) {
                text += Format("%.9g %.9g %.9g %.9g\n", static_cast<double>(s.x),
                               static_cast<double>(s.y), static_cast<double>(s.phase),
                               static_cast<double>(s.height));
            }
            // Whole or not at all, and never through a link planted at the name.
            std::string why;
            if (!replacefile::SaveBytes(name.c_str(), replacefile::OutputFileOptions(),
                                        text.data(), text.size(), &why)) {
                failed = Format("Error writing to file: %s: %s", name.c_str(), why.c_str());
            }
        }
    }
    if (!failed.empty()) {
        PyErr_SetString(PyExc_OSError, failed.c_str());
        throw py::error_already_set();
    }
}

#ifdef FRINGECAL_HAVE_VALIDATION
// ---------------------------------------------------------------------------
// Quality on the plane files: coftool's validate and sweep

}  // namespace

// Stands outside the anonymous namespace, which is closed above and opened again below, so that
// other source files can link to both overloads. A folder is read by validation::ReadPlanes; for a
// sequence the number, path, samples and mean height of each plane are put together here.
std::vector<validation::Plane> ValidationPlanes(const py::object& planesObject,
                                                const py::object& countObject,
                                                const py::object& threadsObject) {
    // 0 stands for a count that was not given. A 0 from the caller is refused by the range test
    // below, so the two cannot be confused.
    const int count = countObject.is_none() ? 0 : IntArgument(countObject, "planes_count");
    std::vector<validation::Plane> planes;
    if (!countObject.is_none() && (count < 1 || count > 1000000)) {
        throw py::value_error(Format("planes_count must be from 1 to 1000000, not %d", count));
    }
    if (py::isinstance<py::str>(planesObject) || py::hasattr(planesObject, "__fspath__")) {
        const std::string folder =
            PathArgument(planesObject);
        std::string error;
        PlaneFolderFailure failure = PlaneFolderFailure::None;
        const int threads = ThreadsArgument(threadsObject);
        bool read;
        {
            py::gil_scoped_release release;
            // At most 16 threads read files, even when more are asked for; the calculation gets
            // its own thread count from QualityOptions.
            ThreadPool readers(std::min(threads, 16));
            read = validation::ReadPlanes(folder, count, &planes, &error, &readers, &failure);
        }
        if (!read) {
            RaisePlaneFolderFailure(failure, error);
        }
        return planes;
    }
    std::size_t index = 0;
    for (py::handle item : py::iter(planesObject)) {
        // Items after the first `count` are neither converted nor checked. Too few items are
        // noticed after the loop, where the number found is known.
        if (count > 0 && static_cast<int>(index) >= count) {
            break;
        }
        validation::Plane plane;
        // Planes are numbered from 1 like the plane files, while the path shows the Python index:
        // the first item is plane 1 with the path planes[0]. The increment has to stay in the last
        // of these three uses of `index`.
        plane.number = static_cast<int>(index + 1);
        plane.path = Format("planes[%zu]", index);
        plane.samples = SamplesFromArray(item, index++);
        // Refusing an empty plane here also keeps the mean below from being 0 divided by 0.
        if (plane.samples.empty()) {
            throw py::value_error(plane.path + ": no samples");
        }
        double sum = 0.0;
        for (const planefile::PlaneSample& s : plane.samples) {
            sum += static_cast<double>(s.height);
        }
        plane.meanHeight = sum / static_cast<double>(plane.samples.size());
        planes.push_back(std::move(plane));
    }
    if (count > 0 && static_cast<int>(planes.size()) < count) {
        throw py::value_error(Format("planes holds %zu planes, not %d", planes.size(), count));
    }
    if (planes.empty()) {
        throw py::value_error("planes holds no plane");
    }
    return planes;
}

// The same, with the plane files read on every core.
std::vector<validation::Plane> ValidationPlanes(const py::object& planesObject,
                                                const py::object& countObject) {
    return ValidationPlanes(planesObject, countObject, py::none());
}

namespace {

// A length as coftool's JSON gives it: None where that has null.
py::object Number(double value) {
    // Infinity becomes None as well as NaN, since JSON has no way to write either.
    return std::isfinite(value) ? py::object(py::float_(value)) : py::object(py::none());
}

py::dict StatsDict(const validation::Stats& s) {
    // Each call makes a new dict, which Validate goes on to extend with the plane's own keys.
    py::dict d;
    d["count"] = s.count;
    d["rms"] = Number(s.rms);
    d["p99"] = Number(s.p99);
    d["max"] = Number(s.max);
    d["mean"] = Number(s.mean);
    return d;
}

// No progress callback: the measures are quick (a sweep of sixteen settings
// takes a fraction of a second), and their worker pool must not be left by an
// exception; a Ctrl-C is raised when the call returns.
validation::Options QualityOptions(const py::object& threadsObject) {
    validation::Options options;
    // Raises for a wrong thread count, and for planes given as a sequence this is the first look
    // at that argument.
    options.threads = ThreadsArgument(threadsObject);
    return options;
}

// Does for validate and sweep what Calibrate does around its job: it holds the engine, collects
// the log and raises a numeric failure as RuntimeError once the GIL is back. `work` runs without
// the GIL and so must not touch a Python object, and its result type needs a default constructor.
// In contrast to Calibrate, an Error entry in the log does not raise an exception here.
template <typename Work>
auto RunQuality(Work work) -> decltype(work()) {
    LogCollector log;
    std::string failure;
    decltype(work()) result{};
    {
        py::gil_scoped_release release;
        // Made after the GIL is released, as in Calibrate, so that waiting for a running
        // calibration cannot block the callback in which that calibration takes the GIL.
        EngineScope scope(&log);
        try {
            result = work();
        } catch (py::error_already_set&) {
            throw;
        } catch (const NumericFailure& e) {
            failure = e.what();
        }
    }
    for (const std::string& entry : log.entries) {
        PyErr_WarnEx(PyExc_RuntimeWarning, entry.c_str(), 1);
    }
    if (!failure.empty()) {
        throw std::runtime_error(failure);
    }
    return result;
}

py::dict Validate(const py::object& planesObject, const py::handle& orderObject,
                  const py::handle& intpObject, const py::object& countObject,
                  const py::object& threadsObject) {
    const int order = SettingArgument(orderObject, "order");
    const int intp = SettingArgument(intpObject, "intp_order");
    std::vector<validation::Plane> planes = ValidationPlanes(planesObject, countObject, threadsObject);
    // Asked before the measuring, so that settings the planes cannot support give a ValueError
    // with the reason.
    const std::string reason = validation::Unfittable(planes, order, intp);
    if (!reason.empty()) {
        throw py::value_error(
            Format("cannot fit order %d, intp %d: %s", order, intp, reason.c_str()));
    }
    validation::Options options = QualityOptions(threadsObject);
    options.keepErrors = true;  // for the worst samples of a plane that stands out
    const validation::Result r =
        RunQuality([&] { return validation::Validate(planes, order, intp, options); });
    const std::vector<validation::Standout> standouts = validation::Standouts(planes, r);
    py::dict d;
    d["order"] = r.order;
    d["intp"] = r.intp;
    py::list list;
    for (const validation::PlaneResult& pr : r.planes) {
        py::dict p = StatsDict(pr.stats);
        p["plane"] = pr.plane;
        p["role"] = validation::RoleName(pr.role);
        // Matched by plane number and not by position, because the two lists need not have the
        // same length. The keys stands_out and worst are absent from planes without a match.
        for (const validation::Standout& so : standouts) {
            if (so.plane != pr.plane) {
                continue;
            }
            py::list worst;
            for (const validation::WorstSample& w : so.worst) {
                py::dict sample;
                sample["line"] = w.line;
                sample["sample"] = w.sample;
                sample["x"] = w.x;
                sample["y"] = w.y;
                sample["error"] = w.error;
                worst.append(sample);
            }
            p["stands_out"] = true;
            p["worst"] = worst;
        }
        list.append(p);
    }
    d["planes"] = list;
    d["heldout"] = StatsDict(r.heldout);
    // The key exists only when the number is above zero, so Python code has to test for it before
    // reading it.
    if (r.unfitted > 0) {
        d["unfitted"] = r.unfitted;
    }
    return d;
}

std::vector<int> IntList(const py::object& values, const char* name) {
    std::vector<int> list;
    // A single number counts as a list of one: sweep with orders 3 and intp_orders [3, 6] tries
    // two settings.
    if (PyNumber_Check(values.ptr())) {
        list.push_back(SettingArgument(values, name));
        return list;
    }
    for (py::handle v : py::iter(values)) {
        // Tested before a value is added, so the 1001st raises. This also ends a generator that
        // would never stop.
        if (list.size() == static_cast<std::size_t>(kLargestSetting)) {
            throw py::value_error(Format("%s holds more than %d values", name, kLargestSetting));
        }
        list.push_back(SettingArgument(v, name));
    }
    if (list.empty()) {
        throw py::value_error(Format("%s holds no value", name));
    }
    return list;
}

py::dict Sweep(const py::object& planesObject, const py::object& ordersObject,
               const py::object& intpsObject, const py::object& countObject,
               const py::object& threadsObject) {
    const std::vector<int> orders = IntList(ordersObject, "orders");
    const std::vector<int> intps = IntList(intpsObject, "intp_orders");
    // SettingArgument lets zero and negative values through, so both lists are tested here, before
    // the time is spent on reading planes.
    for (int v : orders) {
        if (v < 1) {
            throw py::value_error(Format("orders must be at least 1, not %d", v));
        }
    }
    for (int v : intps) {
        if (v < 1) {
            throw py::value_error(Format("intp_orders must be at least 1, not %d", v));
        }
    }
    std::vector<validation::Plane> planes = ValidationPlanes(planesObject, countObject, threadsObject);
    const validation::Options options = QualityOptions(threadsObject);
    const std::vector<validation::Result> results =
        RunQuality([&] { return validation::Sweep(planes, orders, intps, options); });
    py::list settings;
    for (const validation::Result& r : results) {
        py::dict s;
        s["order"] = r.order;
        s["intp"] = r.intp;
        // A setting that could not be fitted stays in the list with its reason in place of the
        // figures. Recommend is given the same vector, so the positions it returns fit these
        // results.
        if (r.fitted) {
            s["heldout"] = StatsDict(r.heldout);
        } else {
            s["heldout"] = py::none();
            s["reason"] = r.reason;
        }
        settings.append(s);
    }
    py::dict d;
    d["settings"] = settings;
    const validation::Recommendation advice = validation::Recommend(results);
    const int best = advice.best;
    // A negative position means that there is no best setting. The recommended position is used as
    // an index in this branch alone, so it does not matter in the other case.
    if (best >= 0) {
        py::dict b;
        b["order"] = results[static_cast<std::size_t>(best)].order;
        b["intp"] = results[static_cast<std::size_t>(best)].intp;
        d["best"] = b;
        py::dict c;
        c["order"] = results[static_cast<std::size_t>(advice.recommended)].order;
        c["intp"] = results[static_cast<std::size_t>(advice.recommended)].intp;
        c["standard_error"] = Number(advice.standardError);
        c["planes"] = advice.planes;
        c["reason"] = advice.reason;
        d["recommended"] = c;
    } else {
        d["best"] = py::none();
        d["recommended"] = py::none();
    }
    return d;
}
#endif

}  // namespace

#ifndef FRINGECAL_VERSION
// Lets the extension compile when the build passes no version; __version__ is then "0".
#define FRINGECAL_VERSION "0"
#endif

// The acceptance figures (acceptance_py.cpp).
void BindAcceptance(py::module_& m);
// The lateral calibration (lateral_py.cpp).
void BindLateral(py::module_& m);
void BindUncertainty(py::module_& m);

// The extension fringecal._core; the package fringecal (python/fringecal/)
// re-exports every public name of it.
PYBIND11_MODULE(_core, m) {
    m.doc() =
        "Phase-to-height calibration of a fringe-projection camera (the compiled part\n"
        "of fringecal; use it through the package).";
    m.attr("__version__") = FRINGECAL_VERSION;

    // Registered before the functions that return it, so that pybind11 can put the Python name
    // into their docstring signatures and not the C++ one. No constructor is bound, so Python gets
    // a Calibration from calibrate or load alone.
    py::class_<Calibration>(m, "Calibration",
                            R"doc(A calibration table: per-pixel polynomials in the phase.

Made by `calibrate` or `load`.  A pixel's height (mm) is
``sum(coefficients[k, row, column] * phase**k)`` over k.

Attributes
----------
order : int
    Coefficients of each pixel's polynomial.
width, height : int
    Table size in pixels (columns, rows).
intp_order : int
    Terms of each plane's phase surface (0 for a loaded table).
coefficients : numpy.ndarray
    float32, shape (order, height, width); matrix k in mm/rad**k.
chisq : numpy.ndarray or None
    float64, shape (height, width): each pixel fit's sum of squared
    residuals in mm**2 (None for a loaded table).
plane_points : list of int
    Samples of each plane.
phase_rms, height_rms : list of float
    Each plane's surface-fit sums of squared residuals (rad**2, mm**2; NaN
    when the fit was refused), as the run log's prmsK and zrmsK.
chisq_avg, chisq_min, chisq_max : float
    Average, smallest and largest per-pixel chi-square (mm**2), as the run
    log's err_avg, err_min and err_max.
)doc")
        .def_readonly("order", &Calibration::order, "Coefficients of each pixel's polynomial.")
        .def_readonly("width", &Calibration::width, "Table width (columns).")
        .def_readonly("height", &Calibration::height, "Table height (rows).")
        .def_readonly("intp_order", &Calibration::intpOrder,
                      "Terms of each plane's phase surface (0 for a loaded table).")
        .def_property_readonly("coefficients", &Calibration::Coefficients,
                               "order x height x width float32: matrix k holds the coefficient of "
                               "phase^k (mm/rad^k).")
        .def_property_readonly("chisq", &Calibration::ChiSquares,
                               "height x width float64: each pixel's chi-square in mm^2 (None for "
                               "a loaded table).")
        .def_readonly("plane_points", &Calibration::planePoints, "Samples of each plane.")
        .def_property_readonly(
            "phase_rms", [](const Calibration& c) { return PerPlane(c.phaseRms); },
            "float64 array, per plane: the phase surface's rms residual (rad), the root of the "
            "mean squared residual over its samples; NaN when the fit was refused.")
        .def_property_readonly(
            "phase_sumsq", [](const Calibration& c) { return PerPlane(c.phaseSumsq); },
            "float64 array, per plane: the phase surface's sum of squared residuals (rad^2), "
            "the figure that the run log gives as prms and the console as rms.")
        .def_property_readonly(
            "height_rms", [](const Calibration& c) { return PerPlane(c.heightRms); },
            "float64 array, per plane: the height plane's rms residual (mm).")
        .def_property_readonly(
            "height_sumsq", [](const Calibration& c) { return PerPlane(c.heightSumsq); },
            "float64 array, per plane: the height plane's sum of squared residuals (mm^2), the "
            "run log's zrms.")
        .def_readonly("chisq_avg", &Calibration::chisqAvg,
                      "Average per-pixel chi-square: each pixel's sum of squared height "
                      "residuals over the planes, mm^2 (sqrt(chisq / planes) is its rms).")
        .def_readonly("chisq_min", &Calibration::chisqMin, "Smallest per-pixel chi-square (mm^2).")
        .def_readonly("chisq_max", &Calibration::chisqMax, "Largest per-pixel chi-square (mm^2).")
        .def("save", &Calibration::Save, py::arg("path"), R"doc(Write the coefficient file.

Parameters
----------
path : str or os.PathLike
    The file to write (byte for byte what Mirelund writes); it replaces an
    existing file whole.

Raises
------
OSError
    The file cannot be written.
)doc")
        .def("apply", &Calibration::Apply, py::arg("phase"), py::arg("mask") = py::none(),
             py::arg("threads") = py::none(), R"doc(Turn phase maps into height maps.

Parameters
----------
phase : array_like
    Unwrapped phase in rad, shape (height, width), or a stack of maps of shape
    (N, height, width); float32 or float64 in any memory order.
mask : array_like, optional
    Shape (height, width), for every map; or, with a stack, (N, height, width),
    one for each map.  0 or NaN leaves the pixel out.
threads : int, optional
    Threads to use (None: all cores).

Returns
-------
numpy.ndarray
    float32 heights in mm of phase's shape, NaN where the mask is 0 or NaN or
    the phase is not finite; the same numbers as ``coftool apply``.
    ``fringecal.dask.apply`` does the same blockwise on Dask arrays.
)doc")
        .def("__repr__", [](const Calibration& c) {
            return Format("<fringecal.Calibration order=%d %dx%d>", c.order, c.width, c.height);
        });

    // The width, height and settings reach Calibrate as plain handles and not as int, so
    // IntArgument decides what is accepted and words the error.
    m.def("calibrate", &Calibrate, py::arg("planes"), py::arg("width"), py::arg("height"),
          py::arg("order"), py::arg("intp_order"), py::arg("threads") = py::none(),
          R"doc(Fit every pixel's phase-to-height polynomial, as Mirelund does.

Parameters
----------
planes : str, os.PathLike or sequence of array_like
    A folder holding plane1.txt ... planeN.txt (read up to the first missing
    number), or a sequence of N_k x 4 arrays of samples: column x (px), row y
    (px), unwrapped phase (rad), height (mm).
width, height : int
    Table size in pixels.
order : int
    Coefficients of each pixel's polynomial in the phase (3: quadratic).
intp_order : int
    Terms of each plane's phase surface over the image; 3, 6, 10, 15, 21 ...
    are complete polynomials of degree 1, 2, 3, 4, 5 ...
threads : int, optional
    Threads of the pixel loop (None: all cores); the result is the same to
    the last bit for every count.

Returns
-------
Calibration
    The tables and the run log's figures.

Raises
------
ValueError
    Bad arguments, with Mirelund's texts; naming the plane when a plane has
    fewer samples than its phase or height surface has terms (0 included: a
    plane file with commas, a header or a comment reads as no samples), when
    the samples do not fit the table's size (many outside it: too small or
    sides swapped; covering less than half: too large), and when the
    calibration logs an Error entry.
RuntimeError
    The numeric toolkit failed.
KeyboardInterrupt
    Ctrl-C, between rows.
)doc");
    m.def("load", &Load, py::arg("path"), R"doc(Read a coefficient file.

Parameters
----------
path : str or os.PathLike
    The .cof file.

Returns
-------
Calibration
    Its tables (``chisq`` is None, ``intp_order`` 0).

Raises
------
OSError
    The file cannot be read or is not a usable coefficient file.
)doc");
    m.def("read_hxf", &ReadHxf, py::arg("path"), R"doc(Read an HXF image, with the checks and messages of Pendrake.

Parameters
----------
path : str or os.PathLike
    The .hxf file.

Returns
-------
image : numpy.ndarray
    complex64, shape (height, width).
mask : numpy.ndarray
    uint8, shape (height, width); zeros when the file has none.

Raises
------
FileNotFoundError, OSError, ValueError
    With the HXF reader's messages.
)doc");
    // Here the spacing is a C++ int, so pybind11 itself refuses a float with TypeError, unlike the
    // settings of calibrate. The returned vector becomes a Python list through pybind11/stl.h.
    m.def("planes_from_maps", &PlanesFromMaps, py::arg("phase_maps"), py::arg("heights"),
          py::arg("mask") = py::none(), py::arg("spacing") = 8,
          R"doc(Make calibration-plane samples from phase maps of flat planes.

Parameters
----------
phase_maps : array_like
    Shape (N, H, W): the unwrapped phase (rad) of the N planes.
heights : array_like
    N plane heights, or (N, H, W) height maps (mm).
mask : array_like, optional
    (H, W) or (N, H, W); nonzero: use the pixel.
spacing : int, optional
    A sample every `spacing` pixels in both directions, from pixel 0.

Returns
-------
list of numpy.ndarray
    One (N_k, 4) array per plane: x = column, y = row, phase, height; only
    where the mask is set and phase and height are finite.
)doc");
    m.def("write_plane_files", &WritePlaneFiles, py::arg("folder"), py::arg("planes"),
          R"doc(Write plane1.txt ... planeN.txt.

Parameters
----------
folder : str or os.PathLike
    Where to write them.
planes : sequence of array_like
    (N_k, 4) samples as `planes_from_maps` gives them; the plane-file
    reader reads the files back to the same samples.
)doc");
    BindRecordings(m);
#ifdef FRINGECAL_HAVE_VALIDATION
    // validate and sweep exist only in builds that define FRINGECAL_HAVE_VALIDATION, so code that
    // imports the module cannot take them for granted.
    m.def("validate", &Validate, py::arg("planes"), py::arg("order"), py::arg("intp_order"),
          py::arg("planes_count") = py::none(), py::arg("threads") = py::none(),
          R"doc(How many millimetres a calibration with these settings is off.

Each plane's samples are compared with the pixel polynomials fitted through
the other planes, as ``coftool validate`` measures it.

Parameters
----------
planes : str, os.PathLike or sequence of array_like
    A folder of plane files or (N_k, 4) sample arrays.
order, intp_order : int
    The setting, as for `calibrate`.
planes_count : int, optional
    Read plane1.txt ... plane<planes_count>.txt (default: up to the first
    missing one).
threads : int, optional
    Threads to use (None: all cores).

Returns
-------
dict
    coftool's JSON: "order", "intp", "planes" (each "plane", "role",
    "count", "rms", "p99", "max", "mean"; for a plane that stands out also
    "stands_out" and "worst", its worst samples: "line", "sample", "x", "y",
    "error") and "heldout" over the interior planes; lengths in mm; None
    where the JSON has null.
)doc");
    m.def("sweep", &Sweep, py::arg("planes"), py::arg("orders"), py::arg("intp_orders"),
          py::arg("planes_count") = py::none(), py::arg("threads") = py::none(),
          R"doc(`validate` for every order and intp_order, as ``coftool sweep``.

Parameters
----------
planes : str, os.PathLike or sequence of array_like
    A folder of plane files or (N_k, 4) sample arrays.
orders, intp_orders : sequence of int
    The settings to try, every pair.
planes_count, threads : int, optional
    As for `validate`.

Returns
-------
dict
    "settings" (each "order", "intp", "heldout", or "heldout" None and the
    "reason"), "best" (the setting with the smallest interior held-out
    rms, or None) and "recommended" ("order", "intp", "standard_error",
    "planes", "reason": the smallest setting within one standard error of
    the best).
)doc");
#endif
#ifdef FRINGECAL_HAVE_RIPPLE
    BindRipple(m);
#endif
    // Each of these adds its functions to the same module object. Names have to differ between the
    // source files, because pybind11 makes a second function of the same name an overload of the
    // first and reports no error.
    BindAcceptance(m);
    BindScreening(m);
    BindLateral(m);
    BindUncertainty(m);
}
