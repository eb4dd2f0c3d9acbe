// hxfgen: writes a small sample HXF image: a complex fringe pattern
// exp(i*phase) scaled by a radial amplitude, with a circular mask.
//
//   hxfgen OUT.hxf [--width W] [--height H] [--no-mask]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "replacefile.h"

namespace {

// Stores the low byte first by shifting, so the file's byte order does not depend on the machine:
// 260 (0x104) becomes 04 01 00 00. The caller must provide four writable bytes at p.
void PutU32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Copies the float's bits through memcpy, which avoids an aliasing cast, and appends them low byte
// first. The order of calls is therefore the order in the file.
void PutFloat(std::vector<unsigned char>* out, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    unsigned char b[4];
    PutU32(b, bits);
    out->insert(out->end(), b, b + 4);
}

const char kUsage[] = "usage: hxfgen OUT.hxf [--width W] [--height H] [--no-mask]\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

static int RunTool(int argc, char** argv) {
    std::string out;
    long width = 4, height = 3;
    bool mask = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A size option given as the last argument fails the i + 1 test, falls through to the
        // final branch and gives the usage text.
        if ((a == "--width" || a == "--height") && i + 1 < argc) {
            char* end = nullptr;
            long v = std::strtol(argv[++i], &end, 10);
            // The number must run to the end of its token, so "12x" is refused. A value too large
            // for long is clamped by strtol and then fails the range test.
            if (*end != '\0' || v < 0 || v > 65535)
                return Usage();
            (a == "--width" ? width : height) = v;
        } else if (a == "--no-mask") {
            mask = false;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("hxfgen %s\n", CALIB_VERSION);
            return 0;
        } else if (out.empty() && a[0] != '-') {
            out = a;
        } else {
            return Usage();
        }
    }
    if (out.empty())
        return Usage();

    // Both factors are widened before multiplying, since 65535 x 65535 does not fit a 32-bit long.
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // The header is 260 zero bytes, so fields not set below stay zero. Samples are appended behind
    // it and start at offset 260.
    std::vector<unsigned char> bytes(260, 0);
    std::memcpy(bytes.data(), "HXF sample", 10);
    PutU32(&bytes[12], static_cast<std::uint32_t>(width));
    PutU32(&bytes[16], static_cast<std::uint32_t>(height));
    bytes[32] = mask ? 2 : 0;
    // Eight bytes per pixel, a float for the real part and one for the imaginary: the default 4 x
    // 3 image gives 96. The mask length below is one byte per pixel, here 12.
    PutU32(&bytes[44], static_cast<std::uint32_t>(8 * pixels));
    PutU32(&bytes[48], mask ? static_cast<std::uint32_t>(pixels) : 0u);
    const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
    // Distance from the centre to a corner pixel, about 1.803 for 4 x 3. The small addend keeps a
    // 1 x 1 image from dividing zero by zero.
    const double radius = std::sqrt(cx * cx + cy * cy) + 1e-9;
    for (long r = 0; r < height; ++r) {
        for (long c = 0; c < width; ++c) {
            // One fringe spans four columns, and each row shifts the phase by 0.3 radians.
            double phase = 2 * M_PI * c / 4.0 + 0.3 * r;
            double d = std::hypot(c - cx, r - cy) / radius;
            double amplitude = 1.0 - 0.5 * d;
            PutFloat(&bytes, static_cast<float>(amplitude * std::cos(phase)));
            PutFloat(&bytes, static_cast<float>(amplitude * std::sin(phase)));
        }
    }
    if (mask) {
        for (long r = 0; r < height; ++r) {
            for (long c = 0; c < width; ++c) {
                // The circle reaches 0.8 of the corner distance. For 4 x 3 the limit is about
                // 1.442, so columns 1 and 2 are set in all rows and the outer columns, at least
                // 1.5 away, are not.
                bytes.push_back(std::hypot(c - cx, r - cy) <= 0.8 * radius ? 1 : 0);
            }
        }
    }
    // Whole or not at all, and never through a link planted at the name.
    std::string why;
    if (!replacefile::SaveBytes(out.c_str(), replacefile::OutputFileOptions(), bytes.data(),
                                bytes.size(), &why)) {
        std::fprintf(stderr, "hxfgen: cannot write %s: %s\n", out.c_str(), why.c_str());
        return 1;
    }
    std::printf("wrote %s: %ld x %ld pixels%s\n", out.c_str(), width, height,
                mask ? ", with mask" : "");
    return 0;
}

int main(int argc, char** argv) {
    // Running out of memory ends the program with a message and status 1,
    // not with an abort.
    try {
        return RunTool(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: not enough memory\n", "hxfgen");
        return 1;
    }
}
