// What the module's functions take for calibration planes, shared by its
// source files.
#ifndef CALIB_PYTHON_PLANESARGUMENT_H
#define CALIB_PYTHON_PLANESARGUMENT_H

#include <pybind11/pybind11.h>

#include <vector>

#include "validation.h"

// planes: a folder of plane files (a str or path: plane1.txt ... read with the
// builder's reader, exactly countObject of them when it is not None), or a
// sequence of N x 4 arrays of x, y, phase, height.  Raises FileNotFoundError
// or ValueError with the reason.
std::vector<validation::Plane> ValidationPlanes(const pybind11::object& planesObject,
                                                const pybind11::object& countObject);

// The module's ripple functions (ripple_py.cpp).
void BindRipple(pybind11::module_& m);

#endif
