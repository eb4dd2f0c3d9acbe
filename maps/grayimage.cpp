/*
 * Decodes a grey image into floats through libpng or libtiff, and encodes grey samples as a PNG.
 * ReadGrayImage opens the file once and tests its first eight bytes: a PNG is loaded whole and
 * decoded from memory by ReadPng, while anything else is rewound and its descriptor passed to
 * ReadTiff, which then has to close it. Both decoders fill a local GrayImage and move it out last,
 * so a failed read leaves *image as it was. libpng reports errors by jumping back into ReadPng,
 * libtiff by return values.
 */
#include "grayimage.h"

#include <png.h>
#include <tiffio.h>

#include <csetjmp>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "recordingfile.h"
#include "regularfile.h"
#include "replacefile.h"

namespace mapfiles {

namespace {

// The largest file read whole for a PNG: its pixels at 16 bits and more.
constexpr std::uint64_t kMostPngBytes = std::uint64_t(1) << 30;

// A read position in bytes borrowed from the string given to ReadPng. at never exceeds size, which
// keeps the subtraction in PngRead from wrapping.
struct PngSource {
    const unsigned char* data;
    std::size_t size;
    std::size_t at;
};

// libpng expects exactly count bytes or an error: with size 100 and at 96, a request for 8 ends in
// png_error, which does not return.
void PngRead(png_structp png, png_bytep out, png_size_t count) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (count > source->size - source->at)
        png_error(png, "the file ends inside the image");
    std::memcpy(out, source->data + source->at, count);
    source->at += count;
}

// libpng requires that its error handler does not return. The text goes into ReadPng's reason
// first, since the jump itself carries nothing but the value 1.
void PngError(png_structp png, png_const_charp message) {
    auto* reason = static_cast<std::string*>(png_get_error_ptr(png));
    *reason = message;
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

bool ReadPng(const std::string& path, const std::string& bytes, GrayImage* image, std::string* error) {
    // Everything that the error jump may leave is made before it is set.
    std::string reason;
    GrayImage result;
    std::vector<unsigned char> rows;
    PngSource source{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reason, PngError, PngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_read_struct(&png, &info, nullptr);
        *error = path + ": not enough memory to read the PNG file";
        return false;
    }
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0;
    std::size_t rowBytes = 0;
    // Gives 0 when set and 1 when PngError jumps back here from a libpng call below. The jump runs
    // no destructors, so an object that has one must not be alive in an inner scope or expression
    // when such a call fails; this is why the messages below are finished in statements of their
    // own before png_error.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        *error = path + ": " + (reason.empty() ? std::string("not a PNG image it can read") : reason);
        return false;
    }
    png_set_read_fn(png, &source, PngRead);
    png_read_info(png, info);
    png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
    if (colour != PNG_COLOR_TYPE_GRAY || (depth != 8 && depth != 16)) {
        reason = "a grey PNG image of 8 or 16 bits is needed (colour type " + std::to_string(colour) +
                 ", " + std::to_string(depth) + " bits)";
        png_error(png, reason.c_str());
    }
    // Widened to 64 bits before multiplying: 65536 x 65536 is 0 in 32 bits and would pass. The
    // test has to come before rows is sized from the header.
    if (static_cast<std::uint64_t>(width) * height > recordings::kMostRecordingPixels) {
        reason = "a PNG image of " + std::to_string(width) + " x " + std::to_string(height) +
                 " pixels, more than the " + std::to_string(recordings::kMostRecordingPixels) + " read";
        png_error(png, reason.c_str());
    }
    if (depth == 16)
        png_set_swap(png);  // host order on the little-endian machines this runs on
    // Brings info up to date with the transformations asked for, so that the row size read next is
    // that of the rows as delivered.
    png_read_update_info(png, info);
    rowBytes = png_get_rowbytes(png, info);
    rows.resize(rowBytes * height);
    for (png_uint_32 r = 0; r < height; ++r)
        png_read_row(png, rows.data() + r * rowBytes, nullptr);
    // Reads on to the closing chunk, so a file cut off after its pixels still fails.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    result.width = static_cast<int>(width);
    result.height = static_cast<int>(height);
    result.bits = depth;
    result.values.resize(static_cast<std::size_t>(width) * height);
    for (png_uint_32 r = 0; r < height; ++r) {
        const unsigned char* row = rows.data() + r * rowBytes;
        for (png_uint_32 c = 0; c < width; ++c) {
            float v;
            if (depth == 16) {
                std::uint16_t u;
                std::memcpy(&u, row + 2 * c, 2);
                v = u;
            } else {
                v = row[c];
            }
            result.values[static_cast<std::size_t>(r) * width + c] = v;
        }
    }
    *image = std::move(result);
    return true;
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// Takes over fd: once TIFFFdOpen succeeds, TIFFClose closes it on every return, and only a failed
// open leaves it to be closed by hand.
bool ReadTiff(const std::string& path, int fd, GrayImage* image, std::string* error) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFFdOpen(fd, path.c_str(), "r"));
    if (!tiff) {
        recordings::CloseFile(fd);
        *error = path + ": not a TIFF or PNG image it can read";
        return false;
    }
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 1, format = SAMPLEFORMAT_UINT;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
    if (samples != 1 || format != SAMPLEFORMAT_UINT || (bits != 8 && bits != 16) || TIFFIsTiled(tiff.get())) {
        *error = path + ": a grey TIFF image of 8 or 16 unsigned bits in strips is needed";
        return false;
    }
    if (width == 0 || height == 0 ||
        static_cast<std::uint64_t>(width) * height > recordings::kMostRecordingPixels) {
        *error = path + ": a TIFF image of " + std::to_string(width) + " x " + std::to_string(height) +
                 " pixels: from 1 to " + std::to_string(recordings::kMostRecordingPixels) + " are read";
        return false;
    }
    const tmsize_t lineBytes = TIFFScanlineSize(tiff.get());
    // Keeps the indexing of line below inside the buffer: 1000 pixels of 16 bits need at least
    // 2000 bytes.
    if (lineBytes < static_cast<tmsize_t>(width) * (bits / 8)) {
        *error = path + ": inconsistent TIFF scanline size";
        return false;
    }
    std::vector<unsigned char> line(static_cast<std::size_t>(lineBytes));
    GrayImage result;
    result.width = static_cast<int>(width);
    result.height = static_cast<int>(height);
    result.bits = bits;
    // Grown row by row: a header that claims more rows than the file holds
    // fails before it costs memory.
    for (std::uint32_t r = 0; r < height; ++r) {
        if (TIFFReadScanline(tiff.get(), line.data(), r, 0) < 0) {
            *error = path + ": cannot read row " + std::to_string(r);
            return false;
        }
        for (std::uint32_t c = 0; c < width; ++c) {
            if (bits == 16) {
                std::uint16_t u;
                // libtiff has already put the sample into host byte order, so nothing is swapped
                // here, unlike in ReadPng.
                std::memcpy(&u, &line[2 * c], 2);
                result.values.push_back(u);
            } else {
                result.values.push_back(line[c]);
            }
        }
    }
    *image = std::move(result);
    return true;
}

}  // namespace

bool ReadGrayImage(const std::string& path, GrayImage* image, std::string* error) {
    std::uint64_t size = 0;
    std::string reason;
    const int fd = recordings::OpenRegularFile(path, &size, &reason);
    if (fd < 0) {
        *error = path + ": " + reason;
        return false;
    }
    unsigned char signature[8] = {};
    // A file shorter than 8 bytes, or one whose first bytes cannot be read, also goes the TIFF
    // way.
    const bool png = size >= 8 && recordings::ReadFully(fd, signature, 8) && png_sig_cmp(signature, 0, 8) == 0;
    if (png) {
        if (size > kMostPngBytes) {
            recordings::CloseFile(fd);
            *error = path + ": a PNG file of " + std::to_string(size) + " bytes is too long";
            return false;
        }
        std::string bytes(static_cast<std::size_t>(size), '\0');
        std::memcpy(bytes.data(), signature, 8);
        const bool ok = recordings::ReadFully(fd, bytes.data() + 8, bytes.size() - 8);
        recordings::CloseFile(fd);
        if (!ok) {
            *error = path + ": could not be read to its end";
            return false;
        }
        return ReadPng(path, bytes, image, error);
    }
    // libtiff reads the header from where the descriptor stands, and the signature test has moved
    // it.
    if (lseek(fd, 0, SEEK_SET) != 0) {
        recordings::CloseFile(fd);
        *error = path + ": cannot be read from its start";
        return false;
    }
    return ReadTiff(path, fd, image, error);
}

// A non-null wide selects 16 bits, and bytes is then ignored. The chosen array must hold width *
// height samples without padding between rows, as the row stride of 0 passed below tells libpng.
bool WriteGrayPng(const std::string& path, int width, int height, const unsigned char* bytes,
                  const std::uint16_t* wide, std::string* error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    // 16-bit samples go out as they are (linear, no gamma conversion).
    image.format = wide ? PNG_FORMAT_LINEAR_Y : PNG_FORMAT_GRAY;
    const void* data = wide ? static_cast<const void*>(wide) : static_cast<const void*>(bytes);
    png_alloc_size_t size = 0;
    std::vector<unsigned char> encoded;
    // With no buffer given, this pass only finds the size; the second one encodes into a buffer of
    // that size and sets size to the bytes written.
    bool ok = png_image_write_get_memory_size(image, size, 0, data, 0, nullptr);
    if (ok) {
        encoded.resize(size);
        ok = png_image_write_to_memory(&image, encoded.data(), &size, 0, data, 0, nullptr) != 0;
    }
    if (!ok) {
        *error = "cannot write " + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    std::string why;
    // The path is first touched here, after the encoding has succeeded.
    if (!replacefile::SaveBytes(path.c_str(), replacefile::OutputFileOptions(), encoded.data(), size, &why)) {
        *error = path + ": " + why;
        return false;
    }
    return true;
}

}  // namespace mapfiles
