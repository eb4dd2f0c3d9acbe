// coftool's modules: parts of the program that bring large libraries along
// (the pictures' cairo, libpng and libtiff; the lateral calibration's OpenCV)
// live in libraries of their own in the library folder beside the program's
// real folder, loaded only by the commands that use them, so that every other
// command starts without loading those libraries.  Each module exports one
// function that gives its table of functions.
#ifndef CALIB_TOOLS_COFTOOL_TOOLMODULE_H
#define CALIB_TOOLS_COFTOOL_TOOLMODULE_H

#include <string>

namespace coftool {

// Loads lib/fileName and returns the address of its function symbol (to be
// called as the module's getter of its table); null with the reason otherwise.
void* LoadToolModule(const char* fileName, const char* symbol, std::string* why);

}  // namespace coftool

#endif
