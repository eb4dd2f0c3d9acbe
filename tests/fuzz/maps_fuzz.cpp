// Fuzz target: coftool's map readers (.npy and TIFF) on arbitrary file contents.
//
// The first byte chooses the format (even: .npy, odd: TIFF); the rest is the
// file.  Besides the sanitizers' checks and the run's time and memory limits: a
// map that reads successfully holds rows x columns values, each side within
// the documented bound, and a TIFF page at most the pixel limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzzinput.h"

#include "maps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool tiff = (data[0] & 1) != 0;
    static const std::string& npyPath = FuzzInputPath("maps-fuzz", ".npy");
    static const std::string tiffPath = npyPath.substr(0, npyPath.size() - 4) + ".tif";
    const std::string& path = tiff ? tiffPath : npyPath;
    WriteFuzzInput(path, data + 1, size - 1);

    mapfiles::Map map;
    std::string error;
    const bool ok = mapfiles::ReadMap(path, 0, &map, &error);
    if (tiff)
        std::remove(tiffPath.c_str());
    if (!ok) {
        if (error.empty())
            std::abort();
        return 0;
    }
    if (map.values.size() != map.rows * map.cols || map.rows > mapfiles::kMostMapSide ||
        map.cols > mapfiles::kMostMapSide) {
        std::abort();
    }
    if (tiff && map.values.size() > mapfiles::kMostTiffPixels)
        std::abort();
    return 0;
}
