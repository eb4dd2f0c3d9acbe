/*
 * Turns one page of a .npy or TIFF file into a Map of doubles, and writes pages of floats in
 * either format, chosen by the ending of the path. ReadMap, ReadSingleMap and WriteMaps choose the
 * format and pass the work to the functions before them. The readers build a local Map and move it
 * out last, so *map keeps its old content on failure. TIFF work shares one process-wide message:
 * InstallTiffHandlers has to run before the first libtiff call, and TiffReason then adds libtiff's
 * words to an error. TIFF output is assembled in a MemoryTiff before its path is touched.
 */
#include "maps.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <tiffio.h>

#include "common.h"
#include "replacefile.h"

#include "npy.h"

namespace mapfiles {

namespace {

using common::Fail;

// libtiff reports through process-wide handlers; keep the last message so that
// it can go into our own error text instead of straight to the terminal.
std::string& LastTiffMessage() {
    // Built on first use and kept for the rest of the process, with no lock around it.
    static std::string message;
    return message;
}

// libtiff's own format and arguments.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 0)))
#endif
void TiffError(const char* module, const char* format, va_list args) {
    // A longer message is cut to 511 characters and still ends with a null. Each message replaces
    // the one before, so the last one ahead of a failure is reported.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    LastTiffMessage() = module ? std::string(module) + ": " + text : std::string(text);
}

void TiffWarning(const char*, const char*, va_list) {}

// Run at the start of each TIFF read and write, because the handlers may have been changed in
// between: the grey image reader, for one, sets null ones. Clearing the text keeps an earlier
// failure out of the next error.
void InstallTiffHandlers() {
    TIFFSetErrorHandler(TiffError);
    TIFFSetWarningHandler(TiffWarning);
    LastTiffMessage().clear();
}

// Empty when libtiff said nothing, otherwise with its own leading space, so that callers can
// append it to a message as it is.
std::string TiffReason() {
    return LastTiffMessage().empty() ? std::string() : " (" + LastTiffMessage() + ")";
}

// Lets a unique_ptr close the file on every early return of the reader.
struct TiffCloser {
    void operator()(TIFF* t) const {
        if (t)
            TIFFClose(t);
    }
};

// Widens one stored element to double. p needs no alignment, because the floating-point types are
// copied out byte by byte. Complex128 would give 0.0 here, but ReadNpyMap refuses that type
// beforehand.
double Element(const unsigned char* p, npy::DType type) {
    switch (type) {
        case npy::DType::Float32: {
            float f;
            std::memcpy(&f, p, 4);
            return f;
        }
        case npy::DType::Float64: {
            double d;
            std::memcpy(&d, p, 8);
            return d;
        }
        case npy::DType::Uint8:
        case npy::DType::Bool:
            return *p;
        case npy::DType::Complex128:
            break;
    }
    return 0.0;
}

// Picks one page of an array as a map, whatever its memory order. allowStack decides whether a 3-D
// array (pages, rows, columns) is accepted at all; without it even a stack of a single page is
// refused.
bool ReadNpyMap(const std::string& path, std::size_t page, bool allowStack, Map* map,
                std::string* error) {
    npy::Array array;
    if (!npy::Read(path, &array, error))
        return false;
    if (array.type == npy::DType::Complex128) {
        return Fail(error, path + ": complex arrays are not maps (expected float32 or float64)");
    }
    // A 2-D array keeps pages at 1, so the page check and the index formulas below serve both
    // shapes, with 0 as its only valid page.
    std::size_t pages = 1, rows = 0, cols = 0;
    if (array.shape.size() == 2) {
        rows = array.shape[0];
        cols = array.shape[1];
    } else if (array.shape.size() == 3 && allowStack) {
        pages = array.shape[0];
        rows = array.shape[1];
        cols = array.shape[2];
    } else {
        return Fail(error, path + ": expected a 2-D array (rows, columns), found " +
                               std::to_string(array.shape.size()) + " dimensions");
    }
    // Each dimension on its own: an empty array may claim any length for the
    // others without holding a byte.
    if (rows > kMostMapSide || cols > kMostMapSide) {
        return Fail(error, path + ": a map of " + std::to_string(rows) + " x " +
                               std::to_string(cols) + " is too large (at most " +
                               std::to_string(kMostMapSide) + " rows and columns)");
    }
    // This also refuses a stack without pages, since 0 >= 0 holds for page 0.
    if (page >= pages) {
        return Fail(error, path + ": has " + std::to_string(pages) + " map(s), no map " +
                               std::to_string(page));
    }
    const std::size_t size = npy::ElementSize(array.type);
    Map result;
    result.rows = rows;
    result.cols = cols;
    result.values.resize(rows * cols);
    // The test of cols avoids stepping through the rows of an array that has no columns.
    for (std::size_t r = 0; r < rows && cols > 0; ++r) {
        // In a stack of 2 pages of 3 x 4, element (1, 0, 2) lies at (1 * 3 + 0) * 4 + 2 = 14 in C
        // order and at 1 + 2 * (0 + 3 * 2) = 13 in Fortran order. The result is row-major in both
        // cases.
        for (std::size_t c = 0; c < cols; ++c) {
            // C order: index of (page, r, c) is (page * rows + r) * cols + c;
            // Fortran order: page + pages * (r + rows * c).
            std::size_t index =
                array.fortranOrder ? page + pages * (r + rows * c) : (page * rows + r) * cols + c;
            result.values[r * cols + c] = Element(&array.data[index * size], array.type);
        }
    }
    *map = std::move(result);
    return true;
}

bool ReadTiffMap(const std::string& path, std::size_t page, Map* map, std::string* error) {
    InstallTiffHandlers();
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "r"));
    if (!tiff)
        return Fail(error, "cannot open " + path + " as a TIFF file" + TiffReason());
    // TIFFOpen has already loaded page 0, so only a later page has to be selected. The bound comes
    // before the cast because tdir_t can be 16 bits wide, where 65536 would turn into page 0.
    if (page > 0 && (page > 65535 || !TIFFSetDirectory(tiff.get(), static_cast<tdir_t>(page)))) {
        return Fail(error, path + ": has no page " + std::to_string(page));
    }
    std::uint32_t width = 0, length = 0;
    std::uint16_t bits = 0, samples = 1, format = SAMPLEFORMAT_UINT;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &length)) {
        return Fail(error, path + ": TIFF page without a size");
    }
    // A missing tag yields the TIFF default instead of an error: 1 bit, one sample, unsigned. A
    // page without a bit depth is therefore refused below as 1-bit.
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
    if (samples != 1) {
        return Fail(
            error, path + ": has " + std::to_string(samples) + " samples per pixel (expected one)");
    }
    // Settled once for the page, so that the pixel loop works with a known sample size. Signed
    // integers and other depths end here.
    enum class Kind { F32, F64, U8, U16 } kind;
    if (format == SAMPLEFORMAT_IEEEFP && bits == 32) {
        kind = Kind::F32;
    } else if (format == SAMPLEFORMAT_IEEEFP && bits == 64) {
        kind = Kind::F64;
    } else if (format == SAMPLEFORMAT_UINT && bits == 8) {
        kind = Kind::U8;
    } else if (format == SAMPLEFORMAT_UINT && bits == 16) {
        kind = Kind::U16;
    } else {
        return Fail(error, path + ": unsupported TIFF sample type (" + std::to_string(bits) +
                               "-bit, format " + std::to_string(format) +
                               "; expected 32/64-bit float or 8/16-bit unsigned)");
    }
    // TIFFReadScanline, on which the row loop depends, cannot read tiles.
    if (TIFFIsTiled(tiff.get()))
        return Fail(error, path + ": tiled TIFF files are not supported");
    // Rows are read one at a time and the map grows with them, so a header
    // that claims more rows than the file holds fails before it costs memory;
    // a compressed page may still unpack to any size, so the size is bounded
    // before anything is decoded.
    if (width > kMostMapSide || length > kMostMapSide ||
        static_cast<std::uint64_t>(width) * length > kMostTiffPixels) {
        return Fail(error, path + ": TIFF page of " + std::to_string(width) + " x " +
                               std::to_string(length) + " pixels is too large (at most " +
                               std::to_string(kMostTiffPixels) + " pixels and " +
                               std::to_string(kMostMapSide) + " a side)");
    }
    const tmsize_t lineBytes = TIFFScanlineSize(tiff.get());
    // The pixel loop indexes line by sample size, so a shorter line would be read past its end:
    // 1000 pixels of 64-bit floats need at least 8000 bytes.
    if (lineBytes < static_cast<tmsize_t>(width) * (bits / 8)) {
        return Fail(error, path + ": inconsistent TIFF scanline size" + TiffReason());
    }
    std::vector<unsigned char> line(static_cast<std::size_t>(lineBytes));
    Map result;
    result.rows = length;
    result.cols = width;
    for (std::uint32_t r = 0; r < length; ++r) {
        // Rows are asked for in rising order, which suits compressed strips: libtiff decodes these
        // forward only. The samples arrive in host byte order.
        if (TIFFReadScanline(tiff.get(), line.data(), r, 0) < 0) {
            return Fail(error, path + ": cannot read row " + std::to_string(r) + TiffReason());
        }
        for (std::uint32_t c = 0; c < width; ++c) {
            double v = 0.0;
            switch (kind) {
                case Kind::F32: {
                    float f;
                    std::memcpy(&f, &line[4 * c], 4);
                    v = f;
                    break;
                }
                case Kind::F64:
                    std::memcpy(&v, &line[8 * c], 8);
                    break;
                case Kind::U8:
                    v = line[c];
                    break;
                case Kind::U16: {
                    std::uint16_t u;
                    std::memcpy(&u, &line[2 * c], 2);
                    v = u;
                    break;
                }
            }
            result.values.push_back(v);
        }
    }
    *map = std::move(result);
    return true;
}

// A TIFF file built in memory through libtiff's client interface, so that it
// reaches its path whole (replacefile::Save) once libtiff is done with it.
struct MemoryTiff {
    std::vector<unsigned char> bytes;
    // The file position. After a Seek it may lie past the end of bytes, as in a real file.
    std::size_t at = 0;

    // Returns fewer bytes than asked for near the end and 0 at or past it: with 100 bytes and at
    // 96, a request for 8 gives 4.
    static tmsize_t Read(thandle_t handle, void* data, tmsize_t size) {
        auto* file = static_cast<MemoryTiff*>(handle);
        const std::size_t n =
            std::min(static_cast<std::size_t>(size),
                     file->at < file->bytes.size() ? file->bytes.size() - file->at : 0);
        // Skipped for 0 bytes, when the buffer may be empty and have no valid address to copy
        // from.
        if (n > 0)
            std::memcpy(data, file->bytes.data() + file->at, n);
        file->at += n;
        return static_cast<tmsize_t>(n);
    }
    // Overwrites in place and grows the buffer only past its end, as libtiff goes back to fill in
    // offsets. With 8 bytes held, 10 written at 8 make 18, while 4 written at 4 leave 8. If a Seek
    // went past the end, resize fills the gap with zeros.
    static tmsize_t Write(thandle_t handle, void* data, tmsize_t size) {
        auto* file = static_cast<MemoryTiff*>(handle);
        const std::size_t n = static_cast<std::size_t>(size);
        if (file->at + n > file->bytes.size())
            file->bytes.resize(file->at + n);
        std::memcpy(file->bytes.data() + file->at, data, n);
        file->at += n;
        return size;
    }
    static toff_t Seek(thandle_t handle, toff_t offset, int whence) {
        auto* file = static_cast<MemoryTiff*>(handle);
        const std::uint64_t base = whence == SEEK_CUR   ? file->at
                                   : whence == SEEK_END ? file->bytes.size()
                                                        : 0;
        // offset is unsigned, so a step back arrives as a huge number and the sum wraps to the
        // right place: -4 from the end of 100 bytes gives 96.
        file->at = static_cast<std::size_t>(base + offset);
        return static_cast<toff_t>(file->at);
    }
    // Nothing to release: the buffer belongs to the caller, who still needs it after TIFFClose.
    static int Close(thandle_t) { return 0; }
    static toff_t Size(thandle_t handle) {
        return static_cast<toff_t>(static_cast<MemoryTiff*>(handle)->bytes.size());
    }
    // Returning 0 declines memory mapping, so libtiff goes through Read and Seek. A mapped address
    // would not stay valid, as bytes can move when it grows.
    static int Map(thandle_t, void**, toff_t*) { return 0; }
    static void Unmap(thandle_t, void*, toff_t) {}
};

// Writes each page as an uncompressed 32-bit float image in a directory of its own. Every pointer
// in pages must lead to rows * cols floats in row-major order.
bool WriteTiffPages(const std::string& path, std::size_t rows, std::size_t cols,
                    const std::vector<const float*>& pages, const std::string& description,
                    std::string* error) {
    if (rows > 0xffffffffu || cols > 0xffffffffu || rows == 0 || cols == 0) {
        return Fail(error, "cannot write an empty or oversized map as TIFF");
    }
    // The page number and page count are 16-bit tags, hence the limit of 65535.
    if (pages.empty() || pages.size() > 65535) {
        return Fail(error, "cannot write " + std::to_string(pages.size()) + " pages as TIFF");
    }
    InstallTiffHandlers();
    // Declared before tiff, so that it is destroyed after it: libtiff holds its address until the
    // file is closed. The path given below serves as a name in messages and opens nothing.
    MemoryTiff memory;
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpen(
        path.c_str(), "w", &memory, MemoryTiff::Read, MemoryTiff::Write, MemoryTiff::Seek,
        MemoryTiff::Close, MemoryTiff::Size, MemoryTiff::Map, MemoryTiff::Unmap));
    if (!tiff)
        return Fail(error, "cannot create " + path + TiffReason());
    bool ok = true;
    const std::uint16_t pageCount = static_cast<std::uint16_t>(pages.size());
    // The tags are set anew for each page, because TIFFWriteDirectory finishes the current
    // directory and starts an empty one.
    for (std::size_t p = 0; p < pages.size() && ok; ++p) {
        TIFF* t = tiff.get();
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(cols));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(rows));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        // libtiff derives its default strip from the size of a row, so width, depth and samples
        // must be set before this. The minimum keeps a strip from claiming more rows than the map
        // has: 3 rows with a default of 8 give 3.
        TIFFSetField(
            t, TIFFTAG_ROWSPERSTRIP,
            std::min<std::uint32_t>(static_cast<std::uint32_t>(rows), TIFFDefaultStripSize(t, 0)));
        if (!description.empty())
            TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
        if (pages.size() > 1) {
            TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(p), pageCount);
        }
        std::vector<float> line(cols);
        for (std::size_t r = 0; r < rows && ok; ++r) {
            // TIFFWriteScanline takes a buffer that it may change, so the caller's const row is
            // copied first.
            std::memcpy(line.data(), pages[p] + r * cols, cols * sizeof(float));
            ok = TIFFWriteScanline(t, line.data(), static_cast<std::uint32_t>(r), 0) >= 0;
        }
        ok = ok && TIFFWriteDirectory(t);
    }
    // Closing writes out what libtiff still holds, so it must come before memory.bytes is used.
    // release() keeps the unique_ptr from closing the file a second time.
    TIFFClose(tiff.release());
    if (!ok) {
        return Fail(error, "cannot write " + path + TiffReason());
    }
    std::string why;
    // Reached only when every row and directory was written, so a failed encoding leaves the path
    // alone.
    if (!replacefile::SaveBytes(path.c_str(), replacefile::OutputFileOptions(), memory.bytes.data(),
                                memory.bytes.size(), &why)) {
        return Fail(error, why);
    }
    return true;
}

}  // namespace

// The ending of the path alone decides the format, not the content. page counts from 0 and selects
// an array of a .npy stack or a TIFF directory.
bool ReadMap(const std::string& path, std::size_t page, Map* map, std::string* error) {
    switch (MapFormatOf(path)) {
        case MapFormat::Npy:
            return ReadNpyMap(path, page, true, map, error);
        case MapFormat::Tiff:
            return ReadTiffMap(path, page, map, error);
        case MapFormat::Unknown:
            break;
    }
    return Fail(error, path + ": unknown map format (expected .npy, .tif or .tiff)");
}

// Differs from ReadMap with page 0 only for .npy, where a 3-D array is refused. A TIFF gives its
// first page, and further pages are not looked at.
bool ReadSingleMap(const std::string& path, Map* map, std::string* error) {
    if (MapFormatOf(path) == MapFormat::Npy)
        return ReadNpyMap(path, 0, false, map, error);
    return ReadMap(path, 0, map, error);
}

// asStack matters only for .npy: a single page is then written with shape (1, rows, cols), which
// ReadMap accepts and ReadSingleMap refuses. description goes only into TIFF files.
bool WriteMaps(const std::string& path, std::size_t rows, std::size_t cols,
               const std::vector<const float*>& pages, bool asStack, std::string* error,
               const std::string& description) {
    switch (MapFormatOf(path)) {
        case MapFormat::Npy: {
            if (!asStack && pages.size() != 1) {
                return Fail(error, "internal error: a single map needs exactly one page");
            }
            npy::Array array;
            array.type = npy::DType::Float32;
            array.shape = asStack ? std::vector<std::size_t>{pages.size(), rows, cols}
                                  : std::vector<std::size_t>{rows, cols};
            // Pages are laid end to end in C order: two pages of 3 x 4 floats take 48 bytes each,
            // so the second starts at byte 48 of 96.
            const std::size_t pageBytes = rows * cols * sizeof(float);
            array.data.resize(pages.size() * pageBytes);
            for (std::size_t p = 0; p < pages.size(); ++p) {
                // An empty map leaves array.data without an element whose address could be taken.
                if (pageBytes > 0)
                    std::memcpy(&array.data[p * pageBytes], pages[p], pageBytes);
            }
            return npy::Write(path, array, error);
        }
        case MapFormat::Tiff:
            return WriteTiffPages(path, rows, cols, pages, description, error);
        case MapFormat::Unknown:
            break;
    }
    return Fail(error, path + ": unknown map format (expected .npy, .tif or .tiff)");
}

bool WriteMap(const std::string& path, std::size_t rows, std::size_t cols, const float* values,
              std::string* error, const std::string& description) {
    // The braces make a list of one page, which meets the demand of WriteMaps for exactly one when
    // asStack is false.
    return WriteMaps(path, rows, cols, {values}, false, error, description);
}

}  // namespace mapfiles
