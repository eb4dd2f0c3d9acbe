// Fuzz target: the lateral model's reader (coftool apply --lateral, coftool
// info, fringecal.load_lateral) on arbitrary file contents.
//
// Besides the sanitizers' checks: an accepted model has its four matrices of
// width x height elements, its note within the limit and a file exactly as
// long as its header announces; its points for any heights are NaN exactly
// where the height is not finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzinput.h"

#include "lateralmodel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = FuzzInputPath("lateralmodel-fuzz", ".lat");
    WriteFuzzInput(path, data, size);
    lateral::Model m;
    std::string error;
    if (!lateral::Read(path, &m, &error)) {
        if (error.compare(0, path.size(), path) != 0)
            std::abort();
        return 0;
    }
    const std::size_t pixels = m.Pixels();
    if (m.a.size() != pixels || m.b.size() != pixels || m.c.size() != pixels ||
        m.d.size() != pixels || m.note.size() > static_cast<std::size_t>(lateral::kMostNote) ||
        size != 60 + 8 * m.boardHeights.size() + m.note.size() + 16 * pixels)
        std::abort();
    if (pixels > 4096)
        return 0;
    // The a matrix as heights: any float, finite or not.
    const std::vector<float> points = lateral::PointsFromHeights(m, m.a.data());
    for (std::size_t i = 0; i < pixels; ++i) {
        if (std::isfinite(m.a[i]) == std::isnan(points[3 * i + 2]))
            std::abort();
    }
    return 0;
}
