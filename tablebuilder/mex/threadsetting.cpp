/*
 * Turns the text of an environment variable into a thread count for the pixel loop, falling back
 * to PixelLoopThreads() when no usable number is given.
 */
#include "threadsetting.h"

#include <algorithm>
#include <cstdlib>

#include "pixelloop.h"

using namespace tablebuilder;

namespace threadsetting {

const char kName[] = "MIRELUND_THREADS";
const char kIgnored[] = "MIRELUND_THREADS is not a whole number of at least 1";

int Parse(const char* text, bool* invalid) {
    if (invalid != nullptr) {
        *invalid = false;
    }
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        // Rejects text without digits ("many") and text with trailing characters ("4x").
        if (end != text && *end == '\0' && value >= 1) {
            // Limited while still a long, so a huge value cannot overflow the int.
            return static_cast<int>(std::min<long>(value, kPixelLoopMostThreads));
        }
        if (invalid != nullptr) {
            *invalid = true;
        }
    }
    return PixelLoopThreads();
}

int Read(bool* invalid) {
    return Parse(std::getenv(kName), invalid);
}

}  // namespace threadsetting
