// fringecal._lateralfit: the lateral calibration's fit from board recordings
// (calibrate_lateral), an extension of its own because of what it links:
// OpenCV, and the threads of the BLAS that OpenCV brings along, which start
// when the library is loaded.  The package imports it when calibrate_lateral
// is first used; its models are fringecal._core's LateralModel.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "boardset.h"
#include "lateralmodel.h"
#include "pathargument.h"

namespace py = pybind11;

PYBIND11_MODULE(_lateralfit, m) {
    m.doc() = "The lateral calibration's fit (fringecal.calibrate_lateral).";
    // LateralModel, which the fit returns, is the compiled module's class.
    py::module_::import("fringecal._core");
    m.def(
        "calibrate_lateral",
        [](const py::object& manifestPath, std::pair<int, int> corners, double square) {
            const std::string manifest = PathArgument(manifestPath);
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
        R"doc(A lateral model from board recordings, as ``coftool lateral``.

Parameters
----------
manifest : str or os.PathLike
    A board manifest (``fringecal-board 1``).
corners : tuple of int
    The board's inner corners (C, R).
square_mm : float
    The square's side in mm.

Returns
-------
model : LateralModel
    The model.
report : dict
    reprojection_px, residual_mm, residual_mm_per_height and corners (per
    height, the (column, row) of each corner in the board frame's order).

Raises
------
ValueError
    With the reason.
)doc");
}
