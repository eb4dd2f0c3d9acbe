/*
 * Loads an HXF file into memory. ReadHxf decodes the header, then checks that its sizes agree,
 * that the file is long enough and that the buffers are addressable, and only then allocates and
 * fills them. The order matters, since later steps do arithmetic that the earlier checks keep from
 * wrapping. The result grows in a local object and is moved to the caller at the very end, so a
 * failure at any step leaves the caller's image empty.
 */
#include "hxffile.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "lowio.h"

namespace hxf {

namespace {

// Works byte by byte, so neither the host's byte order nor the alignment of p matters: 01 02 00 00
// gives 513. The casts come before the shifts to keep a high p[3] out of the sign bit of an int.
std::uint32_t LittleUint32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads count bytes into buffer, going on after a partial read until the end of
// the file; true when all count bytes arrived.
bool ReadExactly(int fd, void* buffer, std::uint32_t count) {
    auto* p = static_cast<unsigned char*>(buffer);
    std::uint32_t done = 0;
    while (done < count) {
        std::uint32_t chunk = count - done;
        // A count of 2^30 still fits a 32-bit signed long, the type that Read returns; 0xffffffff
        // bytes take at least four reads.
        if (chunk > (1u << 30)) {
            chunk = 1u << 30;
        }
        long got = lowio::Read(fd, p + done, chunk);
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::uint32_t>(got);
    }
    return true;
}

}  // namespace

// The buffers come from calloc, so they must go back through free; the default deleter would use
// delete[].
void FreeDeleter::operator()(void* block) const {
    std::free(block);
}

HxfHeader DecodeHeader(const unsigned char* raw) {
    HxfHeader header;
    header.width = static_cast<std::int32_t>(LittleUint32(raw + 12));
    header.height = static_cast<std::int32_t>(LittleUint32(raw + 16));
    header.flags = raw[32];
    header.imageBytes = LittleUint32(raw + 44);
    header.maskBytes = LittleUint32(raw + 48);
    return header;
}

bool HeaderIsUsable(const HxfHeader& header) {
    if (header.width < 0 || header.height < 0) {
        return false;
    }
    // Below 2^62 pixels: 8 * pixels could overflow, imageBytes / 8 cannot.
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
    // Rounds up to whole pixels: for 4 x 3, 96 bytes give 12 and pass, 97 give 13 and fail. The
    // 64-bit sum cannot wrap.
    if ((static_cast<std::uint64_t>(header.imageBytes) + 7) / 8 > pixels) {
        return false;
    }
    if ((header.flags & kMaskFlag) != 0 && header.maskBytes > pixels) {
        return false;
    }
    return true;
}

// Needs sizes that HeaderIsUsable accepted, as a negative one would convert to a huge count.
// Dividing the limit avoids overflow in 16 * pixels.
bool BuffersFit(const HxfHeader& header) {
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
    return pixels <= std::numeric_limits<std::size_t>::max() / 16;
}

HxfStatus ReadHxf(const char* path, HxfImage* image) {
    *image = HxfImage();
    int fd = lowio::OpenRead(path);
    if (fd < 0) {
        return HxfStatus::NotFound;
    }
    unsigned char raw[kHeaderSize];
    if (lowio::Read(fd, raw, kHeaderSize) != kHeaderSize) {
        lowio::Close(fd);
        return HxfStatus::BadHeaderRead;
    }
    HxfImage result;
    result.header = DecodeHeader(raw);
    if (!HeaderIsUsable(result.header)) {
        lowio::Close(fd);
        return HxfStatus::InvalidHeader;
    }
    // A file too short for its blocks gives the message its read would give,
    // before buffers are made from sizes that the file does not back.
    unsigned long long length = 0;
    // Without a length this check is skipped, and ReadExactly finds a shortage later.
    if (lowio::RegularFileSize(fd, &length)) {
        const unsigned long long after = length > kHeaderSize ? length - kHeaderSize : 0;
        const bool masked = (result.header.flags & kMaskFlag) != 0;
        if (after < result.header.imageBytes) {
            lowio::Close(fd);
            return HxfStatus::BadImageRead;
        }
        // Cannot wrap: the image block is already known to fit in after.
        if (masked && after - result.header.imageBytes < result.header.maskBytes) {
            lowio::Close(fd);
            return HxfStatus::BadMaskRead;
        }
    }
    if (!BuffersFit(result.header)) {
        lowio::Close(fd);
        return HxfStatus::NoMemory;
    }
    result.pixels = static_cast<std::size_t>(result.header.width) *
                    static_cast<std::size_t>(result.header.height);
    // Both buffers start zeroed, so pixels that a short block leaves out read as 0.
    // calloc of zero elements may return null; one element is always asked for.
    std::size_t elements = result.pixels > 0 ? result.pixels : 1;
    result.image.reset(static_cast<float*>(std::calloc(elements, 2 * sizeof(float))));
    result.mask.reset(static_cast<unsigned char*>(std::calloc(elements, 1)));
    // If one allocation succeeded, result frees it; only fd must be closed by hand, here as on the
    // other returns.
    if (!result.image || !result.mask) {
        lowio::Close(fd);
        return HxfStatus::NoMemory;
    }
    // The mask follows the image directly, so the two reads must keep this order.
    if (!ReadExactly(fd, result.image.get(), result.header.imageBytes)) {
        lowio::Close(fd);
        return HxfStatus::BadImageRead;
    }
    if ((result.header.flags & kMaskFlag) != 0 &&
        !ReadExactly(fd, result.mask.get(), result.header.maskBytes)) {
        lowio::Close(fd);
        return HxfStatus::BadMaskRead;
    }
    lowio::Close(fd);
    *image = std::move(result);
    return HxfStatus::Ok;
}

const char* StatusMessage(HxfStatus status) {
    switch (status) {
        case HxfStatus::NotFound:
            return "HXF file not found: %s";
        case HxfStatus::BadHeaderRead:
            return "Problem reading header from HXF file: %s";
        case HxfStatus::InvalidHeader:
            return "Invalid header in HXF file: %s";
        case HxfStatus::NoMemory:
            return "Not enough memory to read HXF file: %s";
        case HxfStatus::BadImageRead:
            return "Problem reading image from HXF file: %s";
        case HxfStatus::BadMaskRead:
            return "Problem reading mask from HXF file: %s";
        case HxfStatus::Ok:
            break;
    }
    // Reached for Ok, which has no message of its own.
    return "Problem reading HXF file: %s";
}

}  // namespace hxf
