// fringecal's lateral calibration: lateral models (every pixel's ray in the
// board's frame, from `coftool lateral` or calibrate_lateral), metric points
// from heights or phase maps, and PLY point clouds as coftool writes them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "lateralmodel.h"
#include "pathargument.h"
#include "ply.h"

namespace py = pybind11;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Copies one per-pixel table of the model into a new NumPy array, so a caller in Python can change
// the result without altering the model. The byte count comes from values while the room comes
// from width and height, so values must hold exactly width x height floats, row by row. Each read
// of a, b, c or d runs this copy again, so a loop in Python does well to fetch the table once.
py::array_t<float> Matrix(const lateral::Model& m, const std::vector<float>& values) {
    py::array_t<float> out({static_cast<py::ssize_t>(m.height), static_cast<py::ssize_t>(m.width)});
    std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(float));
    return out;
}

// Reads a model from disk and hands it out by value. The reader's reason for failing becomes the
// text of a std::runtime_error, which pybind11 turns into Python's RuntimeError.
lateral::Model Load(const py::object& pathObject) {
    const std::string path = PathArgument(pathObject);
    lateral::Model m;
    std::string error;
    if (!lateral::Read(path, &m, &error))
        throw std::runtime_error(error);
    return m;
}

// rows x columns x 3, or N x 3 of the points that have a height.
py::array_t<float> Shaped(std::vector<float> points, std::size_t rows, std::size_t cols,
                          bool validOnly) {
    // The grid form keeps one triple for each pixel, so element [row, column] still belongs to
    // that pixel and the whole vector can be copied as it is.
    if (!validOnly) {
        py::array_t<float> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols),
                                static_cast<py::ssize_t>(3)});
        std::memcpy(out.mutable_data(), points.data(), points.size() * sizeof(float));
        return out;
    }
    // n counts the points kept and is also the slot the next one goes to. The vector came in by
    // value, so it can be packed in place without a second buffer.
    std::size_t n = 0;
    for (std::size_t i = 0; i < rows * cols; ++i) {
        // Z alone decides, and an infinite Z is dropped like a NaN. n never exceeds i, so a write
        // cannot reach a triple that is still to be read. With heights at points 0 and 2 of three,
        // point 2 moves from floats 6..8 to floats 3..5 and n ends at 2.
        if (std::isfinite(points[3 * i + 2])) {
            for (int k = 0; k < 3; ++k)
                points[3 * n + static_cast<std::size_t>(k)] = points[3 * i + static_cast<std::size_t>(k)];
            ++n;
        }
    }
    // Only the first 3 n floats are meaningful after the packing; the rest are leftovers. When no
    // point has a height the result is an empty 0 x 3 array, not an error.
    py::array_t<float> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(3)});
    std::memcpy(out.mutable_data(), points.data(), 3 * n * sizeof(float));
    return out;
}

// Turns a height map into points for both Python methods, points and points_from_phase. The input
// is converted to contiguous float32 first, so lists, doubles and sliced arrays are accepted, and
// the local array keeps that memory alive while the model reads it through a bare pointer.
py::array_t<float> Points(const lateral::Model& m, const py::object& heightsObject,
                          bool validOnly) {
    const FloatArray heights = FloatArray::ensure(heightsObject);
    // ensure gives an empty handle when the conversion fails, so that test has to come before ndim
    // and shape. The exact shape matters because PointsFromHeights gets no size with the pointer,
    // only the model's own.
    if (!heights || heights.ndim() != 2 || heights.shape(0) != m.height ||
        heights.shape(1) != m.width) {
        throw py::value_error("heights must be a " + std::to_string(m.height) + " x " +
                              std::to_string(m.width) + " array (rows x columns) of numbers");
    }
    return Shaped(lateral::PointsFromHeights(m, heights.data()), static_cast<std::size_t>(m.height),
                  static_cast<std::size_t>(m.width), validOnly);
}

// Fills an evaluation::Cloud that borrows the arrays' memory and passes it to the library's
// writer. Everything is checked before the writer is called, so a ValueError from here leaves an
// existing file as it was.
void WritePly(const py::object& pathObject, const py::object& pointsObject,
              const py::object& modulationObject, const std::vector<std::string>& comments) {
    const std::string path = PathArgument(pathObject);
    const FloatArray points = FloatArray::ensure(pointsObject);
    if (!points || points.shape(points.ndim() - 1) != 3 || (points.ndim() != 2 && points.ndim() != 3))
        throw py::value_error("points must be rows x columns x 3 or N x 3 (X, Y, Z)");
    evaluation::Cloud cloud;
    cloud.rows = static_cast<std::size_t>(points.shape(0));
    // A list of N points is passed on as N rows of one column, so rows x cols is the number of
    // points in both forms: 480 x 640 x 3 gives 480 and 640, while 1000 x 3 gives 1000 and 1.
    cloud.cols = points.ndim() == 3 ? static_cast<std::size_t>(points.shape(1)) : 1;
    cloud.xyz = points.data();
    // Declared outside the block below because the cloud keeps a bare pointer into it. Inside the
    // block, a converted copy would be freed before the file is written.
    FloatArray modulation;
    if (!modulationObject.is_none()) {
        modulation = FloatArray::ensure(modulationObject);
        // Only the number of values is compared, so a flat array serves for a grid of points too,
        // as long as it runs in the same row-major order.
        if (!modulation || static_cast<std::size_t>(modulation.size()) != cloud.rows * cloud.cols)
            throw py::value_error("modulation must have one value a point");
        cloud.modulation = modulation.data();
    }
    // A PLY header is made of lines, so a break inside a comment would end it early and leave the
    // remainder to be read as a header line of its own.
    for (const std::string& c : comments) {
        if (c.find('\n') != std::string::npos || c.find('\r') != std::string::npos)
            throw py::value_error("a comment must be one line");
    }
    cloud.comments = comments;
    std::string error;
    if (!evaluation::WritePly(path, cloud, &error))
        throw std::runtime_error(error);
}

}  // namespace

// Registers the class first and the functions after it, so that pybind11 already knows the type
// when it writes the signature of load_lateral. The class has no constructor and its properties
// are read-only: Python gets a model from a function that returns one, never by building or
// editing it.
void BindLateral(py::module_& m) {
    py::class_<lateral::Model>(m, "LateralModel",
                               R"doc(Every pixel's ray in the board's frame (mm): X = a + b Z, Y = c + d Z.

The frame: origin at the board's inner corner (0, 0), X along the first
corner direction, Y along the second, Z the height of the tables (up);
right-handed.

Attributes
----------
width, height : int
    The model's size in pixels (columns, rows), that of its tables.
board_corners : tuple of int
    The board's inner corners (C, R).
square_mm : float
    The board's square side in mm.
board_heights : list of float
    The heights (mm) at which the board was recorded.
reprojection_px : float
    The corners' reprojection error, px rms.
residual_mm : float
    The fit's residual on the board, mm rms.
note : str
    The frame in words, as the file holds it.
a, b, c, d : numpy.ndarray
    float32, rows x columns: X = a + b Z, Y = c + d Z.
)doc")
        .def_readonly("width", &lateral::Model::width)
        .def_readonly("height", &lateral::Model::height)
        .def_property_readonly("board_corners",
                               [](const lateral::Model& l) {
                                   // Columns come first here, the reverse of the rows x columns
                                   // order of the arrays.
                                   return py::make_tuple(l.boardColumns, l.boardRows);
                               })
        .def_readonly("square_mm", &lateral::Model::square)
        .def_readonly("board_heights", &lateral::Model::boardHeights)
        .def_readonly("reprojection_px", &lateral::Model::reprojectionPx)
        .def_readonly("residual_mm", &lateral::Model::residualMm)
        .def_readonly("note", &lateral::Model::note)
        .def_property_readonly("a", [](const lateral::Model& l) { return Matrix(l, l.a); })
        .def_property_readonly("b", [](const lateral::Model& l) { return Matrix(l, l.b); })
        .def_property_readonly("c", [](const lateral::Model& l) { return Matrix(l, l.c); })
        .def_property_readonly("d", [](const lateral::Model& l) { return Matrix(l, l.d); })
        .def("points", &Points, py::arg("heights"), py::arg("valid_only") = false,
             R"doc(The metric points of a height map.

Parameters
----------
heights : array_like
    rows x columns, mm, NaN where there is none.
valid_only : bool, optional
    Return only the points that have a height.

Returns
-------
numpy.ndarray
    float32, rows x columns x 3 (X, Y, Z in mm, NaN where there is no
    height), or with valid_only N x 3 in row-major order (the form Open3D
    takes).
)doc")
        .def(
            "points_from_phase",
            [](const lateral::Model& l, const py::object& calibration, const py::object& phase,
               const py::object& mask, bool validOnly) {
                // Calls apply by name on whatever object is given, so this file needs no knowledge
                // of the calibration's C++ type. An exception raised in apply passes through to
                // the caller, and the heights that come back get the same shape check in Points as
                // a map given directly.
                const py::object heights = calibration.attr("apply")(phase, mask);
                return Points(l, heights, validOnly);
            },
            py::arg("calibration"), py::arg("phase"), py::arg("mask") = py::none(),
            py::arg("valid_only") = false,
            R"doc(The heights of ``calibration.apply(phase, mask)`` as points.

Parameters
----------
calibration : Calibration
    The tables.
phase : array_like
    The unwrapped phase map (rad), rows x columns.
mask : array_like, optional
    Nonzero where a pixel is valid.
valid_only : bool, optional
    As for `points`.

Returns
-------
numpy.ndarray
    As for `points`.
)doc")
        .def("save", [](const lateral::Model& l, const py::object& path) {
            std::string error;
            // The path is converted before Write starts, so an unusable path raises its own error
            // and not the writer's RuntimeError.
            if (!lateral::Write(PathArgument(path), l, &error))
                throw std::runtime_error(error);
        }, py::arg("path"), R"doc(Write the lateral model file.

Parameters
----------
path : str or os.PathLike
    The file to write, replaced whole.

Returns
-------
None
)doc")
        .def("__repr__", [](const lateral::Model& l) {
            // Sizes are given width first, as in "<fringecal.LateralModel 640x480, board 9x6>".
            return "<fringecal.LateralModel " + std::to_string(l.width) + "x" +
                   std::to_string(l.height) + ", board " + std::to_string(l.boardColumns) + "x" +
                   std::to_string(l.boardRows) + ">";
        });

    m.def("load_lateral", &Load, py::arg("path"),
          R"doc(Read a lateral model file (``coftool lateral``).

Parameters
----------
path : str or os.PathLike
    The model file.

Returns
-------
LateralModel
    The model.

Raises
------
RuntimeError
    The file cannot be read or is not a lateral model.
)doc");
    // comments is converted to a vector of strings by pybind11's list caster, which refuses a bare
    // str, so a single comment has to be given as a one-element list.
    m.def("write_ply", &WritePly, py::arg("path"), py::arg("points"),
          py::arg("modulation") = py::none(), py::arg("comments") = std::vector<std::string>(),
          R"doc(Write a binary PLY cloud as coftool writes it.

Parameters
----------
path : str or os.PathLike
    The .ply file, replaced whole.
points : array_like
    rows x columns x 3 or N x 3 (X, Y, Z); a point whose Z is NaN is left
    out.
modulation : array_like, optional
    One value a point: grey as red = green = blue, and the quality.
comments : sequence of str, optional
    Header comment lines.

Returns
-------
None
)doc");
}
