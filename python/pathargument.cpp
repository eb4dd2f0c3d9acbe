/*
 * Turns a Python path argument into UTF-8 text through the os module.
 */
#include "pathargument.h"

namespace py = pybind11;

std::string PathArgument(const py::object& path) {
    const py::module_ os = py::module_::import("os");
    return py::str(os.attr("fsdecode")(os.attr("fspath")(path))).cast<std::string>();
}
