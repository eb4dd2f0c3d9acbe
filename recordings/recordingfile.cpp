/*
 * Reads and writes recordings as HXF files: a header, the image block of little-endian floats and,
 * if the header's flag says so, a mask block. ReadRecording passes the header and the file's
 * length to RecordingHeaderProblem, and its buffer sizes and reads rely on what that has checked.
 * The blocks are then read in file order without seeking. WriteRecording builds the header and
 * image block in memory and gives them to replacefile::Save in the same order.
 */
#include "recordingfile.h"

#include <cstring>

#include "hxffile.h"
#include "regularfile.h"
#include "replacefile.h"

namespace recordings {

namespace {

// Stores the lowest byte first, whatever the machine's own order: 0x01020304 becomes 04 03 02 01.
void PutU32(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The byte at the lowest address of the number 1 is 1 on a little-endian machine and 0 on a
// big-endian one.
bool LittleEndian() {
    const std::uint32_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

}  // namespace

// The order of the checks matters: positive sizes make the casts to unsigned exact, and the pixel
// limit keeps the later products and sums far from overflow. raw must hold a whole header.
std::string RecordingHeaderProblem(const unsigned char* raw, std::uint64_t fileBytes) {
    const hxf::HxfHeader header = hxf::DecodeHeader(raw);
    if (header.width <= 0 || header.height <= 0) {
        return "the header gives a size of " + std::to_string(header.width) + " x " +
               std::to_string(header.height) + " pixels: a recording needs at least one";
    }
    // Multiplied in 64 bits, since 65536 x 65536 would come out as 0 in 32.
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
    if (pixels > kMostRecordingPixels) {
        return "the header claims " + std::to_string(header.width) + " x " + std::to_string(header.height) +
               " pixels, more than the " + std::to_string(kMostRecordingPixels) + " a recording may have";
    }
    // A longer block is refused as well: the reader takes the mask from right behind 8 * pixels
    // bytes, so extra image bytes would be read as mask.
    if (header.imageBytes != 8 * pixels) {
        return "the image block holds " + std::to_string(header.imageBytes) + " bytes, but " +
               std::to_string(header.width) + " x " + std::to_string(header.height) + " pixels need " +
               std::to_string(8 * pixels) + " (8 a pixel)";
    }
    const bool masked = (header.flags & hxf::kMaskFlag) != 0;
    if (masked && header.maskBytes != pixels) {
        return "the mask block holds " + std::to_string(header.maskBytes) + " bytes, but the image has " +
               std::to_string(pixels) + " pixels (1 byte a pixel)";
    }
    // For 4 x 2 pixels with a mask this is 260 + 64 + 8 = 332. A longer file passes, and what
    // follows the blocks is not read.
    const std::uint64_t needed = hxf::kHeaderSize + header.imageBytes + (masked ? header.maskBytes : 0);
    if (fileBytes < needed) {
        return "the file is " + std::to_string(fileBytes) + " bytes long, but its header announces " +
               std::to_string(needed);
    }
    return "";
}

bool ReadRecording(const std::string& path, Recording* recording, std::string* error) {
    std::uint64_t size = 0;
    std::string reason;
    const int fd = OpenRegularFile(path, &size, &reason);
    if (fd < 0) {
        *error = path + ": " + reason;
        return false;
    }
    // Every refusal after the open has to go through here, or the descriptor would stay open.
    const auto fail = [&](const std::string& why) {
        CloseFile(fd);
        *error = path + ": " + why;
        return false;
    };
    unsigned char raw[hxf::kHeaderSize];
    if (size < hxf::kHeaderSize || !ReadFully(fd, raw, sizeof raw))
        return fail("the file is shorter than the " + std::to_string(hxf::kHeaderSize) + "-byte HXF header");
    reason = RecordingHeaderProblem(raw, size);
    if (!reason.empty())
        return fail(reason);
    const hxf::HxfHeader header = hxf::DecodeHeader(raw);
    Recording result;
    result.width = header.width;
    result.height = header.height;
    const std::size_t pixels = result.Pixels();
    result.pixels.resize(2 * pixels);
    // This can still fail although the length was checked, for instance when the file is cut short
    // in the meantime.
    if (!ReadFully(fd, result.pixels.data(), 8 * pixels))
        return fail("the image block could not be read to its end");
    // The block was read straight into the floats, so a big-endian machine has to put each value's
    // bytes in its own order.
    if (!LittleEndian()) {
        for (float& v : result.pixels) {
            unsigned char b[4];
            std::memcpy(b, &v, 4);
            const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                       static_cast<std::uint32_t>(b[2]) << 16 |
                                       static_cast<std::uint32_t>(b[3]) << 24;
            std::memcpy(&v, &bits, 4);
        }
    }
    if ((header.flags & hxf::kMaskFlag) != 0) {
        result.mask.resize(pixels);
        if (!ReadFully(fd, result.mask.data(), pixels))
            return fail("the mask block could not be read to its end");
    }
    CloseFile(fd);
    *recording = std::move(result);
    return true;
}

bool WriteRecording(const std::string& path, const Recording& recording, std::string* error) {
    const std::size_t pixels = recording.Pixels();
    // A negative width or height makes the count above meaningless, but the first two tests refuse
    // it before the count matters.
    if (recording.width <= 0 || recording.height <= 0 || pixels > kMostRecordingPixels ||
        recording.pixels.size() != 2 * pixels || (!recording.mask.empty() && recording.mask.size() != pixels)) {
        *error = path + ": not a whole recording of at most " + std::to_string(kMostRecordingPixels) + " pixels";
        return false;
    }
    unsigned char header[hxf::kHeaderSize] = {};
    // These offsets have to agree with hxf::DecodeHeader; header bytes not set here stay 0.
    PutU32(header + 12, static_cast<std::uint32_t>(recording.width));
    PutU32(header + 16, static_cast<std::uint32_t>(recording.height));
    header[32] = recording.mask.empty() ? 0 : hxf::kMaskFlag;
    // At the pixel limit this is 8 * 2^26 = 2^29, which fits in 32 bits.
    PutU32(header + 44, static_cast<std::uint32_t>(8 * pixels));
    PutU32(header + 48, recording.mask.empty() ? 0 : static_cast<std::uint32_t>(pixels));
    std::vector<unsigned char> image(8 * pixels);
    for (std::size_t i = 0; i < 2 * pixels; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &recording.pixels[i], 4);
        PutU32(&image[4 * i], bits);
    }
    std::string why;
    const bool ok = replacefile::Save(
        path.c_str(), replacefile::OutputFileOptions(),
        [&](replacefile::Output& out) {
            // The blocks go out in the order in which ReadRecording takes them, and the first
            // failed write skips the rest and returns false.
            return out.Write(header, sizeof header) && out.Write(image.data(), image.size()) &&
                   (recording.mask.empty() || out.Write(recording.mask.data(), recording.mask.size()));
        },
        &why);
    if (!ok)
        *error = path + ": " + why;
    return ok;
}

}  // namespace recordings
