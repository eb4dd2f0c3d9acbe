// How the module's functions take a path, shared by its source files.
#ifndef CALIB_PYTHON_PATHARGUMENT_H
#define CALIB_PYTHON_PATHARGUMENT_H

#include <pybind11/pybind11.h>

#include <string>

// A path given as str, bytes or os.PathLike (pathlib.Path), as the file
// system's text; TypeError for anything else.
std::string PathArgument(const pybind11::object& path);

#endif
