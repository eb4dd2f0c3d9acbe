// Fuzz target: the strict HXF recording reader behind coftool planes and
// phase, on arbitrary file contents, and the decoding of what it accepts.
//
// Besides the sanitizers' checks: an accepted recording has every pixel (and
// every mask byte, when the file has a mask) from the file, which is at least
// as long as its blocks; decoding it as count 1 gives a phase in [0, 2 pi) or
// NaN for every pixel.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzinput.h"

#include "decode.h"
#include "recordingfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = FuzzInputPath("recording-fuzz", ".hxf");
    WriteFuzzInput(path, data, size);
    recordings::Recording r;
    std::string error;
    if (!recordings::ReadRecording(path, &r, &error)) {
        if (error.compare(0, path.size(), path) != 0)
            std::abort();
        return 0;
    }
    const std::size_t pixels = r.Pixels();
    if (pixels == 0 || pixels > recordings::kMostRecordingPixels || r.pixels.size() != 2 * pixels ||
        (!r.mask.empty() && r.mask.size() != pixels) || size < 260 + 8 * pixels + r.mask.size())
        std::abort();
    if (pixels > 4096)
        return 0;  // decoding large images teaches the fuzzer nothing more
    recordings::PhaseMap map;
    const recordings::ComplexImage image{r.pixels.data(), r.mask.empty() ? nullptr : r.mask.data()};
    if (!recordings::DecodePhase(r.width, r.height, {image}, {1}, {}, &map, &error))
        std::abort();
    for (float p : map.phase) {
        if (!std::isnan(p) && !(p >= 0.0f && p <= 6.2831855f))
            std::abort();
    }
    return 0;
}
