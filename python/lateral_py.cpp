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
#include "ply.h"
#ifdef FRINGECAL_HAVE_LATERAL_FIT
#include "boardset.h"
#endif

namespace py = pybind11;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

py::array_t<float> Matrix(const lateral::Model& m, const std::vector<float>& values) {
    py::array_t<float> out({static_cast<py::ssize_t>(m.height), static_cast<py::ssize_t>(m.width)});
    std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(float));
    return out;
}

lateral::Model Load(const std::string& path) {
    lateral::Model m;
    std::string error;
    if (!lateral::Read(path, &m, &error))
        throw std::runtime_error(error);
    return m;
}

// rows x columns x 3, or N x 3 of the points that have a height.
py::array_t<float> Shaped(std::vector<float> points, std::size_t rows, std::size_t cols,
                          bool validOnly) {
    if (!validOnly) {
        py::array_t<float> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols),
                                static_cast<py::ssize_t>(3)});
        std::memcpy(out.mutable_data(), points.data(), points.size() * sizeof(float));
        return out;
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < rows * cols; ++i) {
        if (std::isfinite(points[3 * i + 2])) {
            for (int k = 0; k < 3; ++k)
                points[3 * n + static_cast<std::size_t>(k)] = points[3 * i + static_cast<std::size_t>(k)];
            ++n;
        }
    }
    py::array_t<float> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(3)});
    std::memcpy(out.mutable_data(), points.data(), 3 * n * sizeof(float));
    return out;
}

py::array_t<float> Points(const lateral::Model& m, const py::object& heightsObject,
                          bool validOnly) {
    const FloatArray heights = FloatArray::ensure(heightsObject);
    if (!heights || heights.ndim() != 2 || heights.shape(0) != m.height ||
        heights.shape(1) != m.width) {
        throw py::value_error("heights must be a " + std::to_string(m.height) + " x " +
                              std::to_string(m.width) + " array (rows x columns) of numbers");
    }
    return Shaped(lateral::PointsFromHeights(m, heights.data()), static_cast<std::size_t>(m.height),
                  static_cast<std::size_t>(m.width), validOnly);
}

void WritePly(const std::string& path, const py::object& pointsObject,
              const py::object& modulationObject, const std::vector<std::string>& comments) {
    const FloatArray points = FloatArray::ensure(pointsObject);
    if (!points || points.shape(points.ndim() - 1) != 3 || (points.ndim() != 2 && points.ndim() != 3))
        throw py::value_error("points must be rows x columns x 3 or N x 3 (X, Y, Z)");
    coftool::Cloud cloud;
    cloud.rows = static_cast<std::size_t>(points.shape(0));
    cloud.cols = points.ndim() == 3 ? static_cast<std::size_t>(points.shape(1)) : 1;
    cloud.xyz = points.data();
    FloatArray modulation;
    if (!modulationObject.is_none()) {
        modulation = FloatArray::ensure(modulationObject);
        if (!modulation || static_cast<std::size_t>(modulation.size()) != cloud.rows * cloud.cols)
            throw py::value_error("modulation must have one value a point");
        cloud.modulation = modulation.data();
    }
    for (const std::string& c : comments) {
        if (c.find('\n') != std::string::npos || c.find('\r') != std::string::npos)
            throw py::value_error("a comment must be one line");
    }
    cloud.comments = comments;
    std::string error;
    if (!coftool::WritePly(path, cloud, &error))
        throw std::runtime_error(error);
}

}  // namespace

void BindLateral(py::module_& m) {
    py::class_<lateral::Model>(m, "LateralModel",
                               "Every pixel's ray in the board's frame (mm): X = a + b Z, "
                               "Y = c + d Z.\nThe frame: origin at the board's inner corner "
                               "(0, 0), X along the first corner\ndirection, Y along the "
                               "second, Z the height of the tables (up); right-handed.")
        .def_readonly("width", &lateral::Model::width)
        .def_readonly("height", &lateral::Model::height)
        .def_property_readonly("board_corners",
                               [](const lateral::Model& l) {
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
             "points(heights, valid_only=False) -> float32 array\n\n"
             "heights: rows x columns (mm, NaN where none).  Returns rows x columns x 3 (X, Y,\n"
             "Z in mm, NaN where there is no height), or with valid_only N x 3 of the points\n"
             "that have one (row-major order; the form Open3D takes).")
        .def(
            "points_from_phase",
            [](const lateral::Model& l, const py::object& calibration, const py::object& phase,
               const py::object& mask, bool validOnly) {
                const py::object heights = calibration.attr("apply")(phase, mask);
                return Points(l, heights, validOnly);
            },
            py::arg("calibration"), py::arg("phase"), py::arg("mask") = py::none(),
            py::arg("valid_only") = false,
            "points_from_phase(calibration, phase, mask=None, valid_only=False)\n\n"
            "The heights of calibration.apply(phase, mask) as points (see points).")
        .def("save", [](const lateral::Model& l, const std::string& path) {
            std::string error;
            if (!lateral::Write(path, l, &error))
                throw std::runtime_error(error);
        }, py::arg("path"), "Writes the lateral model file.")
        .def("__repr__", [](const lateral::Model& l) {
            return "<fringecal.LateralModel " + std::to_string(l.width) + "x" +
                   std::to_string(l.height) + ", board " + std::to_string(l.boardColumns) + "x" +
                   std::to_string(l.boardRows) + ">";
        });

    m.def("load_lateral", &Load, py::arg("path"),
          "load_lateral(path) -> LateralModel read from a lateral model file.");
    m.def("write_ply", &WritePly, py::arg("path"), py::arg("points"),
          py::arg("modulation") = py::none(), py::arg("comments") = std::vector<std::string>(),
          "write_ply(path, points, modulation=None, comments=())\n\n"
          "A binary PLY cloud as coftool writes it: points rows x columns x 3 or N x 3 (a\n"
          "point whose Z is NaN is left out); grey from modulation (one value a point) as\n"
          "red = green = blue and quality = the modulation; comments: header lines.");
#ifdef FRINGECAL_HAVE_LATERAL_FIT
    m.def(
        "calibrate_lateral",
        [](const std::string& manifest, std::pair<int, int> corners, double square) {
            lateral::BoardCalibration result;
            std::string error;
            if (corners.first < 2 || corners.second < 2 || corners.first > 1000 ||
                corners.second > 1000)
                throw py::value_error("corners must be two whole numbers from 2 to 1000");
            if (!(square > 0.0) || square > 1e6)
                throw py::value_error("square_mm must be a positive number of millimetres");
            bool ok;
            {
                py::gil_scoped_release release;
                ok = lateral::CalibrateFromManifest(manifest, corners.first, corners.second,
                                                    square, lateral::FitOptions(), &result,
                                                    &error);
            }
            if (!ok)
                throw py::value_error(error);
            py::dict report;
            report["reprojection_px"] = result.report.reprojectionPx;
            report["residual_mm"] = result.report.residualMm;
            report["residual_mm_per_height"] = result.report.residualMmPerHeight;
            std::vector<std::vector<std::pair<double, double>>> found;
            for (const lateral::BoardView& v : result.views) {
                std::vector<std::pair<double, double>> c;
                for (const lateral::Corner& k : v.corners)
                    c.emplace_back(k.x, k.y);
                found.push_back(c);
            }
            report["corners"] = found;
            return py::make_tuple(result.model, report);
        },
        py::arg("manifest"), py::arg("corners"), py::arg("square_mm"),
        "calibrate_lateral(manifest, corners, square_mm) -> (LateralModel, report)\n\n"
        "As coftool lateral: manifest a board manifest, corners (C, R) the board's inner\n"
        "corners, square_mm the square's side.  report: reprojection_px, residual_mm,\n"
        "residual_mm_per_height and corners (per height, the (column, row) of each\n"
        "corner in the board frame's order).  ValueError with the reason otherwise.");
#endif
}
