// Fuzz target: Pendrake called through our host on arbitrary file contents.
//
// Each input is written to a file of this process and read with
// [img, mask] = Pendrake(file) (or img = Pendrake(file) when the first byte, which
// the reader never examines, is odd).  Besides the sanitizers' checks, every
// outcome is compared with what the file's bytes call for: the right error, or
// outputs of the header's shape holding exactly the file's pixels and mask.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "fuzzinput.h"

#include "mex.h"
#include "mexcall.h"

namespace {

// Files that would be read with more pixels than this are not: their buffers
// may be far larger than a fuzzing run should allocate on every input.  Every
// refusal, made before anything is allocated, always runs.
constexpr std::uint64_t kMaxReadPixels = 1u << 16;

const std::string& InputPath() {
    return FuzzInputPath("pendrake-fuzz", ".hxf");
}

std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

float F32(const std::uint8_t* p) {
    std::uint32_t bits = U32(p);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

[[noreturn]] void Mismatch(const char* what, const std::string& detail) {
    std::fprintf(stderr, "pendrake_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

void ExpectError(const mexcall::CallResult& result, const char* prefix) {
    if (result.ok)
        Mismatch("call succeeded, expected", prefix);
    if (result.error != prefix + InputPath())
        Mismatch("unexpected message", result.error);
}

// The same number, bit for bit (NaNs included), after widening to double.
bool SameWidened(double got, float want) {
    double widened = want;
    return std::memcmp(&got, &widened, sizeof got) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int nlhs = size > 0 && (data[0] & 1) != 0 ? 1 : 2;

    // What the bytes call for: the message of a refusal, or null for a read.
    std::int32_t width = 0, height = 0;
    std::uint32_t imageBytes = 0, maskBytes = 0;
    bool maskFlag = false;
    std::uint64_t pixels = 0;
    const char* refusal = nullptr;
    if (size < 260) {
        refusal = "Problem reading header from HXF file: ";
    } else {
        width = static_cast<std::int32_t>(U32(data + 12));
        height = static_cast<std::int32_t>(U32(data + 16));
        maskFlag = (data[32] & 2) != 0;
        imageBytes = U32(data + 44);
        maskBytes = U32(data + 48);
        if (width >= 0 && height >= 0) {
            pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        }
        const std::uint64_t available = size - 260;
        if (width < 0 || height < 0 || (std::uint64_t{imageBytes} + 7) / 8 > pixels ||
            (maskFlag && maskBytes > pixels)) {
            refusal = "Invalid header in HXF file: ";
        } else if (available < imageBytes) {
            refusal = "Problem reading image from HXF file: ";
        } else if (maskFlag && available - imageBytes < maskBytes) {
            refusal = "Problem reading mask from HXF file: ";
        } else if (pixels > SIZE_MAX / 16) {
            refusal = "Not enough memory to read HXF file: ";
        } else if (pixels > kMaxReadPixels) {
            return -1;  // not added to the corpus
        }
    }

    WriteFuzzInput(InputPath(), data, size);
    mexcall::ArrayPtr name(mxCreateString(InputPath().c_str()));
    mexcall::CallResult result = mexcall::Call(mexFunction, nlhs, {name.get()});

    if (refusal != nullptr) {
        ExpectError(result, refusal);
        return 0;
    }
    if (!result.ok)
        Mismatch("call failed on a readable file", result.error);
    if (result.outputs.size() != static_cast<std::size_t>(nlhs))
        Mismatch("outputs", "count");

    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    const mxArray* img = result.outputs[0].get();
    if (img == nullptr || !mxIsDouble(img) || !mxIsComplex(img) || mxGetM(img) != h ||
        mxGetN(img) != w) {
        Mismatch("img", "wrong class or shape");
    }
    // The image buffer: the file's first imageBytes bytes, then zeros (a float
    // that the block cuts keeps the bytes that it has).
    std::string buffer(8 * pixels, '\0');
    std::memcpy(&buffer[0], data + 260, imageBytes);
    const auto* image = reinterpret_cast<const std::uint8_t*>(buffer.data());
    for (std::size_t i = 0; i < h && pixels > 0; ++i) {
        for (std::size_t j = 0; j < w; ++j) {
            const std::size_t k = i * w + j;
            const float re = F32(image + 8 * k);
            const float im = F32(image + 8 * k + 4);
            if (!SameWidened(mxGetPr(img)[j * h + i], re) ||
                !SameWidened(mxGetPi(img)[j * h + i], im)) {
                Mismatch("img", "pixel " + std::to_string(k));
            }
        }
    }
    if (nlhs >= 2) {
        const mxArray* mask = result.outputs[1].get();
        if (mask == nullptr || mxGetClassID(mask) != mxUINT8_CLASS || mxGetM(mask) != h ||
            mxGetN(mask) != w) {
            Mismatch("mask", "wrong class or shape");
        }
        const auto* bytes = static_cast<const std::uint8_t*>(mxGetData(mask));
        const std::uint8_t* file = data + 260 + imageBytes;
        for (std::size_t i = 0; i < h && pixels > 0; ++i) {
            for (std::size_t j = 0; j < w; ++j) {
                const std::size_t k = i * w + j;
                const std::uint8_t want = maskFlag && k < maskBytes ? file[k] : 0;
                if (bytes[j * h + i] != want)
                    Mismatch("mask", "byte " + std::to_string(k));
            }
        }
    }
    return 0;
}
