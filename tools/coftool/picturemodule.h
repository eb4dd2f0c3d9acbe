// The part of coftool that draws pictures and reads and writes map files
// (cairo, libpng, libtiff and what they bring along) lives in a module of its
// own, libcoftoolpictures.so in the library folder beside the program's, so
// that the commands that need none of it (info, validate and sweep without
// --plot, check) start without loading those libraries.  The program loads
// the module the first time a command calls one of its functions; the
// functions keep their declarations in maps.h, heatmap.h, plot.h and
// grayimage.h.
#ifndef CALIB_TOOLS_COFTOOL_PICTUREMODULE_H
#define CALIB_TOOLS_COFTOOL_PICTUREMODULE_H

#include <cstddef>
#include <string>
#include <vector>

#include "grayimage.h"
#include "heatmap.h"
#include "libraries.h"
#include "maps.h"
#include "plot.h"

namespace coftool {

// The module's functions, as the program calls them.
struct PictureFunctions {
    int version;  // kPictureFunctionsVersion
    MapFormat (*mapFormatOf)(const std::string& path);
    bool (*readMap)(const std::string& path, std::size_t page, Map* map, std::string* error);
    bool (*readSingleMap)(const std::string& path, Map* map, std::string* error);
    bool (*writeMaps)(const std::string& path, std::size_t rows, std::size_t cols,
                      const std::vector<const float*>& pages, bool asStack, std::string* error,
                      const std::string& description);
    bool (*writeMap)(const std::string& path, std::size_t rows, std::size_t cols,
                     const float* values, std::string* error, const std::string& description);
    Picture (*renderHeatMap)(const Map& map, double lo, double hi, const HeatMapText& text,
                             HeatMapLayout* layoutOut);
    bool (*writePng)(const std::string& path, const Picture& picture, std::string* error);
    bool (*finiteRange)(const Map& map, double* lo, double* hi);
    Picture (*drawLineChart)(const LineChart& chart);
    Picture (*drawErrorChart)(const ErrorChart& chart);
    Rgb (*seriesColor)(int i, int count);
    void (*releasePictureCaches)();
    bool (*readGrayImage)(const std::string& path, GrayImage* image, std::string* error);
    bool (*writeGrayPng)(const std::string& path, int width, int height, const unsigned char* bytes,
                         const std::uint16_t* wide, std::string* error);
};

// Changes whenever PictureFunctions changes: a module of another build is
// refused.
constexpr int kPictureFunctionsVersion = 4;

// The module's file name and the symbol that gives its functions.
constexpr const char kPictureModuleName[] = "libcoftoolpictures.so";
constexpr const char kPictureFunctionsSymbol[] = "coftool_picture_functions";

}  // namespace coftool

namespace mapfiles {
// Frees the caches of the picture libraries, when the module was loaded (the
// program's definition; the module's is canvas.h's).
void ReleasePictureCaches();
}  // namespace mapfiles

#endif
