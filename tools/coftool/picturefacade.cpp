// The program's side: the functions of maps.h, heatmap.h and plot.h that the
// commands call, each handing on to the module, which is loaded on first use
// from the library folder beside the program's real folder.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "picturemodule.h"
#include "toolmodule.h"

namespace coftool {

namespace {

// Stays null until Module() has loaded the library once. It lives outside Module() so that
// ReleasePictureCaches can tell whether a load ever took place without causing one.
const PictureFunctions* loaded = nullptr;

// The module's functions; a module that cannot be loaded ends the command
// (status 1) with the reason.
const PictureFunctions& Module() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::string why;
        using Getter = const PictureFunctions* (*)();
        auto get = reinterpret_cast<Getter>(
            LoadToolModule(kPictureModuleName, kPictureFunctionsSymbol, &why));
        const PictureFunctions* functions = get ? get() : nullptr;
        if (get && (functions == nullptr || functions->version != kPictureFunctionsVersion)) {
            why = "it is not the module of this coftool";
            functions = nullptr;
        }
        if (functions == nullptr) {
            std::fprintf(stderr, "coftool: cannot load the picture and map module %s: %s\n",
                         kPictureModuleName, why.c_str());
            std::exit(1);
        }
        loaded = functions;
    });
    return *loaded;
}

}  // namespace

}  // namespace coftool

// The functions that the map and picture libraries declare, defined here for
// the program by handing on to the module.
namespace mapfiles {

using coftool::Module;

bool ReadMap(const std::string& path, std::size_t page, Map* map, std::string* error) {
    return Module().readMap(path, page, map, error);
}

bool ReadSingleMap(const std::string& path, Map* map, std::string* error) {
    return Module().readSingleMap(path, map, error);
}

bool WriteMaps(const std::string& path, std::size_t rows, std::size_t cols,
               const std::vector<const float*>& pages, bool asStack, std::string* error,
               const std::string& description) {
    return Module().writeMaps(path, rows, cols, pages, asStack, error, description);
}

bool WriteMap(const std::string& path, std::size_t rows, std::size_t cols, const float* values,
              std::string* error, const std::string& description) {
    return Module().writeMap(path, rows, cols, values, error, description);
}

bool ReadGrayImage(const std::string& path, GrayImage* image, std::string* error) {
    return Module().readGrayImage(path, image, error);
}

bool WriteGrayPng(const std::string& path, int width, int height, const unsigned char* bytes,
                  const std::uint16_t* wide, std::string* error) {
    return Module().writeGrayPng(path, width, height, bytes, wide, error);
}

Picture RenderHeatMap(const Map& map, double lo, double hi, const HeatMapText& text,
                      HeatMapLayout* layoutOut) {
    return Module().renderHeatMap(map, lo, hi, text, layoutOut);
}

bool WritePng(const std::string& path, const Picture& picture, std::string* error) {
    return Module().writePng(path, picture, error);
}

bool FiniteRange(const Map& map, double* lo, double* hi) {
    return Module().finiteRange(map, lo, hi);
}

Picture DrawLineChart(const LineChart& chart) {
    return Module().drawLineChart(chart);
}

Picture DrawErrorChart(const ErrorChart& chart) {
    return Module().drawErrorChart(chart);
}

Rgb SeriesColor(int i, int count) {
    return Module().seriesColor(i, count);
}

void ReleasePictureCaches() {
    if (coftool::loaded != nullptr)
        coftool::loaded->releasePictureCaches();
}

}  // namespace mapfiles
