// fringecal's functions over the camera's recordings: decoding complex images
// of several fringe counts into the unwrapped phase, reading recordings and
// recordings manifests, and plane files from a manifest.  The decoding is the
// recordings library's, as in coftool planes and phase.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "psi.h"
#include "recordingset.h"

namespace py = pybind11;

namespace {

using ComplexArray = py::array_t<std::complex<float>, py::array::c_style | py::array::forcecast>;
using MaskArray = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// Sets the Python error and throws the exception that carries it back to the interpreter. It
// touches Python state, so the GIL must be held: callers run it only after the block that released
// the lock has closed.
[[noreturn]] void RaiseOsError(const std::string& message) {
    PyErr_SetString(PyExc_OSError, message.c_str());
    throw py::error_already_set();
}

// Gathers the decoding options for the array, file and manifest functions, so that all three check
// min_modulation alike. None leaves minModulation at the default that DecodeOptions gives it.
recordings::DecodeOptions Options(const py::object& minModulation, bool checkOrders, bool heterodyne = false) {
    recordings::DecodeOptions options;
    options.checkOrders = checkOrders;
    options.heterodyne = heterodyne;
    if (!minModulation.is_none()) {
        const double m = minModulation.cast<double>();
        // Written as !(m > 0) so that NaN, for which every comparison is false, is refused
        // together with zero and negative numbers.
        if (!(m > 0) || !std::isfinite(m))
            throw py::value_error("min_modulation must be a positive number");
        options.minModulation = m;
    }
    return options;
}

// Reads the counts from any iterable. They are taken as long long so that a number too large for
// int, such as 5000000000, meets the range check instead of being cut short. Their order, and
// whether there are as many as recordings, is not checked here.
std::vector<int> Counts(const py::object& fringesObject) {
    std::vector<int> fringes;
    for (py::handle item : py::iter(fringesObject)) {
        const long long f = item.cast<long long>();
        if (f < 1 || f > 1000000)
            throw py::value_error("fringe counts must be whole numbers from 1 to 1000000");
        fringes.push_back(static_cast<int>(f));
    }
    return fringes;
}

// Makes a new dict on each call, which lets PlanesFromRecordings add the height to its own copy.
py::dict Report(const recordings::DecodeReport& r) {
    py::dict d;
    d["pixels"] = r.pixels;
    d["valid"] = r.valid;
    d["masked"] = r.masked;
    d["weak"] = r.weak;
    d["repaired"] = r.repaired;
    d["refused"] = r.refused;
    d["thresholds"] = r.thresholds;
    return d;
}

// The phase map's own memory handed to NumPy, not copied.
py::array_t<float> PhaseArray(recordings::PhaseMap* map) {
    // The vector moves to the heap so that it outlives the map. Only map->phase is emptied, so
    // callers can build the report from the same map in the same expression, whichever argument is
    // evaluated first.
    auto* owned = new std::vector<float>(std::move(map->phase));
    // The capsule becomes the array's base object and deletes the vector once the array and its
    // views are gone. Without a base, pybind11 would copy the data and the vector would never be
    // freed.
    py::capsule free(owned, [](void* p) { delete static_cast<std::vector<float>*>(p); });
    return py::array_t<float>({static_cast<py::ssize_t>(map->height), static_cast<py::ssize_t>(map->width)},
                              owned->data(), free);
}

// Decodes arrays already in memory. All Python objects are converted and checked first, then
// reduced to plain pointers, so that the decoding itself can run without the GIL; the result is
// wrapped again once the lock is back.
py::tuple DecodePhase(const py::object& recordingsObject, const py::object& fringesObject,
                      const py::object& masksObject, const py::object& minModulation, bool checkOrders,
                      bool heterodyne) {
    const std::vector<int> fringes = Counts(fringesObject);
    std::vector<ComplexArray> images;
    for (py::handle item : py::iter(recordingsObject)) {
        // ensure may have made a converted copy, which only this handle owns. Keeping it in images
        // holds the pixels in place for the pointers taken further down.
        ComplexArray a = ComplexArray::ensure(item);
        if (!a || a.ndim() != 2)
            throw py::value_error("every recording must be a 2-D complex array (rows x columns)");
        images.push_back(a);
    }
    if (images.empty())
        throw py::value_error("no recording given");
    // The first recording sets the shape that the masks and the other recordings are held to, so
    // the empty list has to be refused before this line.
    const py::ssize_t rows = images[0].shape(0), columns = images[0].shape(1);
    // The product is formed in 64 bits so that it cannot wrap before the comparison. With both
    // sides at least 1, the limit on the product also bounds each side, so the later casts to int
    // lose nothing.
    if (rows < 1 || columns < 1 || static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns) >
                                       recordings::kMostRecordingPixels)
        throw py::value_error("recordings must have from 1 to 67108864 pixels");
    std::vector<MaskArray> masks;
    // Records which entries really brought a mask. A default-made MaskArray is an empty array and
    // not a null handle, so masks alone could not tell None from a mask.
    std::vector<bool> masked;
    if (!masksObject.is_none()) {
        for (py::handle item : py::iter(masksObject)) {
            masked.push_back(!item.is_none());
            if (item.is_none()) {
                masks.emplace_back();
                continue;
            }
            // Going through bool first makes every nonzero value count as valid. A direct cast to
            // uint8 would turn 0.5 into 0 and so lose a valid pixel.
            MaskArray a = MaskArray::ensure(py::array::ensure(item).attr("astype")("bool"));
            if (!a || a.ndim() != 2 || a.shape(0) != rows || a.shape(1) != columns)
                throw py::value_error("every mask must be None or an array of the recordings' shape");
            masks.push_back(a);
        }
        if (masks.size() != images.size())
            throw py::value_error("masks must name one mask (or None) a recording");
    }
    std::vector<recordings::ComplexImage> views;
    for (std::size_t j = 0; j < images.size(); ++j) {
        // Has to hold for each image, since the decoder receives one width and height for all of
        // them and would otherwise read past the end of a smaller one.
        if (images[j].shape(0) != rows || images[j].shape(1) != columns)
            throw py::value_error("every recording must have the first one's shape");
        recordings::ComplexImage v;
        // std::complex<float> is laid out as two floats, real then imaginary, so the image can be
        // passed as a float array of twice the length without copying.
        v.pixels = reinterpret_cast<const float*>(images[j].data());
        // masked is empty when no masks were given, which is why the index is tested before the
        // flag. A null pointer stands for a recording without a mask.
        v.mask = j < masked.size() && masked[j] ? masks[j].data() : nullptr;
        views.push_back(v);
    }
    const recordings::DecodeOptions options = Options(minModulation, checkOrders, heterodyne);
    recordings::PhaseMap map;
    std::string error;
    bool ok;
    {
        // Other Python threads can run during the decoding. Nothing in this block may touch a
        // Python object; images and masks keep the pixels alive, and the braces take the lock back
        // before an error is raised or an array is made.
        py::gil_scoped_release release;
        ok = recordings::DecodePhase(static_cast<int>(columns), static_cast<int>(rows), views, fringes, options,
                                     &map, &error);
    }
    if (!ok)
        throw py::value_error(error);
    return py::make_tuple(PhaseArray(&map), Report(map.report));
}

// Reads the file into C++ memory with the GIL released, and makes the NumPy arrays only
// afterwards, since creating them needs the lock.
py::tuple ReadRecording(const py::object& pathObject) {
    const std::string path = py::str(py::module_::import("os").attr("fspath")(pathObject)).cast<std::string>();
    recordings::Recording r;
    std::string error;
    bool ok;
    {
        py::gil_scoped_release release;
        ok = recordings::ReadRecording(path, &r, &error);
    }
    if (!ok)
        RaiseOsError(error);
    ComplexArray image({static_cast<py::ssize_t>(r.height), static_cast<py::ssize_t>(r.width)});
    // pixels holds interleaved real and imaginary floats, two a pixel, so its byte count matches
    // the complex64 image of height x width.
    std::memcpy(static_cast<void*>(image.mutable_data()), r.pixels.data(), r.pixels.size() * sizeof(float));
    // A file without a mask is reported as None, which DecodePhase accepts for a recording in its
    // masks, so the result can be passed on unchanged.
    if (r.mask.empty())
        return py::make_tuple(image, py::none());
    MaskArray mask({static_cast<py::ssize_t>(r.height), static_cast<py::ssize_t>(r.width)});
    std::memcpy(mask.mutable_data(), r.mask.data(), r.mask.size());
    return py::make_tuple(image, mask);
}

// Shared by ReadManifest and PlanesFromRecordings, so both report a bad manifest in the same way,
// as an OSError with the reader's text.
recordings::RecordingSet ReadSet(const py::object& manifestObject) {
    const std::string path = py::str(py::module_::import("os").attr("fspath")(manifestObject)).cast<std::string>();
    recordings::RecordingSet set;
    std::string error;
    if (!recordings::ReadRecordingSet(path, &set, &error))
        RaiseOsError(error);
    return set;
}

// Lists the manifest's contents without decoding anything. form belongs to the whole set and is
// repeated in each position's dict.
py::list ReadManifest(const py::object& manifestObject) {
    const recordings::RecordingSet set = ReadSet(manifestObject);
    py::list positions;
    for (const recordings::Position& p : set.positions) {
        py::dict d;
        d["height"] = p.height;
        d["fringes"] = p.fringes;
        d["files"] = p.files;
        d["lines"] = p.lines;
        d["form"] = set.form;
        positions.append(d);
    }
    return positions;
}

// Leaves opening and checking the files to the library; only the paths, the counts and the options
// are converted here, before the GIL is released. A failure of the decoding is raised as OSError,
// where DecodePhase gives ValueError.
py::tuple DecodeFiles(const py::object& filesObject, const py::object& fringesObject,
                      const py::object& minModulation, bool checkOrders, bool heterodyne) {
    std::vector<std::string> files;
    for (py::handle item : py::iter(filesObject))
        files.push_back(py::str(py::module_::import("os").attr("fspath")(item)).cast<std::string>());
    const std::vector<int> fringes = Counts(fringesObject);
    const recordings::DecodeOptions options = Options(minModulation, checkOrders, heterodyne);
    recordings::PhaseMap map;
    std::string error;
    bool ok;
    {
        py::gil_scoped_release release;
        ok = recordings::DecodeFiles(files, fringes, options, &map, &error);
    }
    if (!ok)
        RaiseOsError(error);
    return py::make_tuple(PhaseArray(&map), Report(map.report));
}

// The plane samples of every position of a manifest, and the reports.
py::tuple PlanesFromRecordings(const py::object& manifestObject, int step, const py::object& minModulation) {
    if (step < 1 || step > 100000)
        throw py::value_error("step must be a whole number from 1 to 100000");
    const recordings::RecordingSet set = ReadSet(manifestObject);
    // The neighbour check is always on here, and heterodyne stays at its default of false; the
    // Python function offers neither as an argument.
    const recordings::DecodeOptions options = Options(minModulation, true);
    py::list planes, reports;
    // Positions are decoded one after another, and each map is freed at the end of its turn, so
    // memory holds one full phase map at a time besides the samples. The first position that fails
    // raises, and the planes gathered so far are dropped with it.
    for (std::size_t k = 0; k < set.positions.size(); ++k) {
        recordings::PhaseMap map;
        std::string error;
        bool ok;
        std::vector<recordings::PlaneSample> samples;
        {
            py::gil_scoped_release release;
            ok = recordings::DecodePosition(set, k, options, &map, &error);
            // Sampling is plain C++ work as well, so it stays inside the unlocked block, and it
            // runs only on a map that was decoded successfully.
            if (ok)
                samples = recordings::SamplePlane(map, step);
        }
        if (!ok)
            RaiseOsError(error);
        // One row for each sample, in float64. A position without samples still gives a 0 x 4
        // array, so planes and reports keep the same length and order as the manifest's positions.
        py::array_t<double> a({static_cast<py::ssize_t>(samples.size()), py::ssize_t(4)});
        // This accessor does no bounds checking on its elements, so the loop must stay within the
        // shape allocated just above.
        auto v = a.mutable_unchecked<2>();
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const auto at = static_cast<py::ssize_t>(i);
            v(at, 0) = samples[i].column;
            v(at, 1) = samples[i].row;
            v(at, 2) = samples[i].phase;
            // The height is one value for the whole position, repeated in every row so that each
            // row is complete by itself.
            v(at, 3) = set.positions[k].height;
        }
        planes.append(a);
        py::dict report = Report(map.report);
        report["height"] = set.positions[k].height;
        reports.append(report);
    }
    return py::make_tuple(planes, reports);
}

py::array_t<std::uint8_t> FringePattern(int width, int height, int fringes, int steps, int k) {
    // The sides are limited one by one and then together: 8192 x 8192 is exactly 67108864 and
    // passes, while 65536 x 65536 passes the first tests but fails the product, which would not
    // fit in 32 bits.
    if (width < 1 || height < 1 || width > 65536 || height > 65536 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > recordings::kMostRecordingPixels)
        throw py::value_error("width and height must be from 1 to 65536, at most 67108864 pixels");
    // Three steps are the least that can separate background, modulation and phase, which are
    // three unknowns at each pixel. k counts from 0, so with 4 steps the last pattern is 3.
    if (fringes < 1 || fringes > 1000000 || steps < 3 || steps > 1000 || k < 0 || k >= steps)
        throw py::value_error("fringes must be from 1 to 1000000, steps from 3 to 1000 and k from 0 to steps - 1");
    const std::vector<unsigned char> p = recordings::FringePattern(width, height, fringes, steps, k);
    py::array_t<std::uint8_t> out({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
    std::memcpy(out.mutable_data(), p.data(), p.size());
    return out;
}

// Turns one count's shifted images into a recording. The complex image and the mask it returns
// have the types and shape that DecodePhase takes, so the results for several counts can be passed
// straight to it.
py::tuple PhaseShift(const py::object& imagesObject, const py::object& largestObject,
                     const py::object& minModulation) {
    using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
    std::vector<FloatArray> images;
    double largest = 0;
    for (py::handle item : py::iter(imagesObject)) {
        // The array is looked at in its own dtype before the conversion to float, because the
        // saturation level is derived from that dtype.
        py::array original = py::array::ensure(item);
        if (!original || original.ndim() != 2)
            throw py::value_error("every image must be a 2-D array (rows x columns)");
        if (largestObject.is_none()) {
            const char kind = original.dtype().kind();
            // Only unsigned integers have a top value that can serve as the saturation level.
            // Signed integers, floats and bools need largest from the caller.
            if (kind != 'u')
                throw py::value_error("largest is needed for images that are not unsigned integers");
            // One byte gives 2^8 - 1 = 255 and two give 65535; with mixed dtypes the greatest
            // wins. Camera data of 12 bits stored as uint16 tops out at 4095 and never reaches
            // 65535, so its caller should pass largest.
            largest = std::max(largest, std::ldexp(1.0, 8 * static_cast<int>(original.itemsize())) - 1);
        }
        images.push_back(FloatArray::ensure(original));
        if (images.back().shape(0) != images[0].shape(0) || images.back().shape(1) != images[0].shape(1))
            throw py::value_error("every image must have the first one's shape");
    }
    // A level from the caller replaces the derived one altogether, and the dtype is then not
    // looked at.
    if (!largestObject.is_none())
        largest = largestObject.cast<double>();
    // Checked after the loop because the argument may be any iterable, whose length is not known
    // beforehand, and before images[0] is used below.
    if (images.empty())
        throw py::value_error("no image given");
    // None is passed on as 0. The negated comparison below refuses NaN as well as negative
    // numbers.
    const double least = minModulation.is_none() ? 0.0 : minModulation.cast<double>();
    if (!(least >= 0) || !std::isfinite(least))
        throw py::value_error("min_modulation must be a positive number");
    std::vector<const float*> views;
    for (const FloatArray& a : images)
        views.push_back(a.data());
    recordings::Recording r;
    recordings::PhaseShiftReport report;
    std::string error;
    const py::ssize_t rows = images[0].shape(0), columns = images[0].shape(1);
    bool ok;
    {
        // views points into the arrays held by images, which stay alive until the function
        // returns, so the work needs no Python object.
        py::gil_scoped_release release;
        ok = recordings::PhaseShift(static_cast<int>(columns), static_cast<int>(rows), views, largest, least, &r,
                                    &report, &error);
    }
    if (!ok)
        throw py::value_error(error);
    ComplexArray z({rows, columns});
    std::memcpy(static_cast<void*>(z.mutable_data()), r.pixels.data(), r.pixels.size() * sizeof(float));
    MaskArray mask({rows, columns});
    // Unlike ReadRecording, this always returns a mask array, so r.mask must hold one byte for
    // each pixel.
    std::memcpy(mask.mutable_data(), r.mask.data(), r.mask.size());
    py::dict d;
    d["saturated"] = report.saturated;
    d["weak"] = report.weak;
    d["threshold"] = report.threshold;
    return py::make_tuple(z, mask, d);
}

}  // namespace

// Gives the functions above their Python names and defaults. A default of None is resolved inside
// each function, so it means that a value is to be derived and is never used as a number itself.
void BindRecordings(py::module_& m) {
    m.def("decode_phase", &DecodePhase, py::arg("recordings"), py::arg("fringes"), py::arg("masks") = py::none(),
          py::arg("min_modulation") = py::none(), py::arg("check_orders") = true,
          py::arg("heterodyne") = false,
          R"doc(Unwrap the phase of one position from its recordings of several fringe counts.

Parameters
----------
recordings : sequence of array_like
    Complex arrays (rows x columns) of one position, coarsest fringe count
    first.
fringes : sequence of int
    Their fringe counts: the coarsest 1, then rising.
masks : None or array_like or sequence, optional
    None, one mask (nonzero: valid), or one mask or None a recording.
min_modulation : float, optional
    Least modulation |z| of a valid pixel (None: a quarter of each
    recording's median).
check_orders : bool, optional
    Also require a pixel's fringe orders to agree with its neighbours'
    (False: the plain formula alone).
heterodyne : bool, optional
    The counts are a heterodyne set (such as 49, 56, 64) whose beats end in
    a single fringe.

Returns
-------
phase : numpy.ndarray
    float32, the unwrapped phase of the finest count in rad, NaN where not
    valid.
report : dict
    pixels, valid, masked, weak, repaired, refused, thresholds.
)doc");
    m.def("read_recording", &ReadRecording, py::arg("path"),
          R"doc(Read a recording (an HXF file of one fringe count) strictly.

Parameters
----------
path : str or os.PathLike
    The HXF file.

Returns
-------
image : numpy.ndarray
    complex64, rows x columns.
mask : numpy.ndarray or None
    uint8, or None when the file has no mask block (every pixel valid).

Raises
------
OSError
    Naming the file, when it is not a regular file, claims more than
    67108864 pixels or does not hold every pixel.
)doc");
    m.def("read_recordings_manifest", &ReadManifest, py::arg("path"),
          R"doc(Read a recordings manifest ('fringecal-recordings 1', then 'HEIGHT FRINGES FILE' lines).

Parameters
----------
path : str or os.PathLike
    The manifest.

Returns
-------
list of dict
    The positions in the order of their first line: height (mm), fringes
    (coarsest first), files (relative to the manifest's folder), lines.

Raises
------
OSError
    A broken rule, with its line.
)doc");
    m.def("decode_files", &DecodeFiles, py::arg("files"), py::arg("fringes"), py::arg("min_modulation") = py::none(),
          py::arg("check_orders") = true, py::arg("heterodyne") = false,
          R"doc(`decode_phase` of the recordings in files, as ``coftool phase``.

Parameters
----------
files : sequence of str or os.PathLike
    The recordings' HXF files, coarsest fringe count first.
fringes : sequence of int
    Their fringe counts.
min_modulation : float, optional
    As for `decode_phase`.
check_orders, heterodyne : bool, optional
    As for `decode_phase`.

Returns
-------
phase : numpy.ndarray
    float32 unwrapped phase (rad), NaN where not valid.
report : dict
    As for `decode_phase`.
)doc");
    m.def("planes_from_recordings", &PlanesFromRecordings, py::arg("manifest"), py::arg("step") = 8,
          py::arg("min_modulation") = py::none(),
          R"doc(Decode and sample every position of a recordings manifest, as ``coftool planes``.

Parameters
----------
manifest : str or os.PathLike
    The recordings manifest.
step : int, optional
    Samples at columns and rows step/2 + k step.
min_modulation : float, optional
    As for `decode_phase`.

Returns
-------
planes : list of numpy.ndarray
    N x 4 arrays (x = column, y = row, phase, height) of the valid pixels,
    for `calibrate` or `write_plane_files`.
reports : list of dict
    One a position, as `decode_phase` gives it, with its height.
)doc");
    m.def("fringe_pattern", &FringePattern, py::arg("width"), py::arg("height"), py::arg("fringes"),
          py::arg("steps"), py::arg("k"),
          R"doc(Pattern k of a fringe count, as ``coftool patterns`` writes it.

Parameters
----------
width, height : int
    The projector's size in pixels.
fringes : int
    The fringe count F.
steps : int
    The phase steps N of the count.
k : int
    Which pattern, 0 to N - 1.

Returns
-------
numpy.ndarray
    height x width uint8: 127.5 + 127 cos(2 pi F u / W + 2 pi k / N)
    rounded, at projector column u.
)doc");
    // By the docstring's formula the modulus of a pixel is its modulation and the argument its
    // phase: four images of 150, 100, 50 and 100 give (2 / 4) (150 - 100i - 50 + 100i) = 50, a
    // modulation of 50 at phase 0, with the constant background of 100 cancelled.
    m.def("phase_shift", &PhaseShift, py::arg("images"), py::arg("largest") = py::none(),
          py::arg("min_modulation") = py::none(),
          R"doc(The camera's N images of the N patterns of one count to a recording, as ``coftool psi``.

Parameters
----------
images : sequence of array_like
    N >= 3 images of one size, in the order of the patterns.
largest : int, optional
    A pixel reaching it in any image is saturated (None: the unsigned
    dtype's largest value).
min_modulation : float, optional
    Least modulation (None: a quarter of the median).

Returns
-------
recording : numpy.ndarray
    complex64 (2 / N) sum I_k exp(-2 pi i k / N).
mask : numpy.ndarray
    uint8, 0 where saturated or the modulation is under min_modulation.
report : dict
    saturated, weak, threshold.
)doc");
}
