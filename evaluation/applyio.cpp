#include "applyio.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "npy.h"
#include "regularinput.h"
#include "replacefile.h"

using namespace tablebuilder;

namespace evaluation {

void MappedFile::Close() {
    if (bytes != nullptr)
        munmap(bytes, size);
    bytes = nullptr;
    size = 0;
}

bool MappedFile::Open(const std::string& path, std::string* error) {
    Close();
    regularinput::Status status;
    const int fd = regularinput::Open(path, UINT64_MAX, &status);
    if (fd < 0) {
        *error = regularinput::Refused(status, path, "");
        return false;
    }
    device = static_cast<unsigned long long>(status.device);
    inode = static_cast<unsigned long long>(status.inode);
    size = static_cast<std::size_t>(status.size);
    if (size > 0) {
        // Mapped as the evaluation reaches the pages: each thread's faults map
        // its own part (several pages a fault), where populating the whole
        // mapping at once held up the start on one thread (about 2 ms at
        // 1280 x 1024, 5 ms at 2448 x 2048).
        void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            const int cause = errno;
            close(fd);
            size = 0;
            *error = "cannot read " + path + ": " + std::strerror(cause);
            return false;
        }
        bytes = static_cast<unsigned char*>(mapped);
    }
    close(fd);
    return true;
}

bool LoadTable(const std::string& path, LoadedTable* loaded, std::string* error, bool ownValues) {
    const unsigned char* bytes = nullptr;
    std::uint64_t content = 0;
    std::string why;
    coefficientfile::Table& table = loaded->table;
    // The matrices are little-endian floats: on such a host they are used as
    // the file holds them.
    const bool littleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    if (littleEndian && !ownValues && loaded->file.Open(path, &why) &&
        loaded->file.Size() >= static_cast<std::size_t>(coefficientfile::kHeaderSize)) {
        bytes = loaded->file.Bytes();
        if (coefficientfile::DecodeHeader(bytes, &table.header, &content, &why) &&
            content <= loaded->file.Size()) {
            table.fileBytes = loaded->file.Size();
            table.trailingBytes = table.fileBytes - content;
            table.values.clear();
            loaded->coefficients =
                reinterpret_cast<const float*>(bytes + coefficientfile::kHeaderSize);
            return true;
        }
    }
    // Whatever is wrong with the file, the codec's reader says it (and reads a
    // file that only this host could not map).
    if (!coefficientfile::Read(path, &table, error))
        return false;
    loaded->coefficients = table.values.data();
    return true;
}

mapfiles::Map& InputMap::Values() {
    if (view.data != nullptr && map.values.empty()) {
        map.rows = rows;
        map.cols = cols;
        map.values.resize(rows * cols);
        for (std::size_t i = 0; i < map.values.size(); ++i) {
            switch (view.type) {
                case SampleView::Type::Float32: {
                    float f;
                    std::memcpy(&f, static_cast<const unsigned char*>(view.data) + 4 * i, 4);
                    map.values[i] = f;
                    break;
                }
                case SampleView::Type::Float64:
                    std::memcpy(&map.values[i], static_cast<const unsigned char*>(view.data) + 8 * i,
                                8);
                    break;
                case SampleView::Type::Byte:
                    map.values[i] = static_cast<const unsigned char*>(view.data)[i];
                    break;
            }
        }
        view = SampleView::Of(map);
    }
    return map;
}

namespace {

// A view of the mapped file's elements when it is a C-order .npy array of
// 'dimensions' dimensions (the last two at most kMostMapSide) of a type the
// evaluation reads as it is; its shape in *header.
bool MapNpyArray(const std::string& path, std::size_t dimensions, MappedFile* file,
                 npy::Array* header, SampleView* view) {
    std::string why;
    if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__ || !file->Open(path, &why))
        return false;
    std::size_t offset = 0;
    if (!npy::DecodeHeader(file->Bytes(), file->Size(), file->Size(), path, header, &offset,
                           &why) ||
        header->shape.size() != dimensions || header->fortranOrder ||
        header->shape[dimensions - 2] > mapfiles::kMostMapSide ||
        header->shape[dimensions - 1] > mapfiles::kMostMapSide) {
        return false;
    }
    SampleView::Type type;
    switch (header->type) {
        case npy::DType::Float32:
            type = SampleView::Type::Float32;
            break;
        case npy::DType::Float64:
            type = SampleView::Type::Float64;
            break;
        case npy::DType::Uint8:
        case npy::DType::Bool:
            type = SampleView::Type::Byte;
            break;
        default:
            return false;
    }
    *view = SampleView{file->Bytes() + offset, type};
    return true;
}

// A view of the mapped file when it is a 2-D C-order .npy map of a type the
// evaluation reads as it is.
bool MapNpy(const std::string& path, InputMap* map) {
    npy::Array header;
    if (!MapNpyArray(path, 2, &map->file, &header, &map->view))
        return false;
    map->rows = header.shape[0];
    map->cols = header.shape[1];
    return true;
}

}  // namespace

bool LoadMap(const char* what, const std::string& path, const coefficientfile::Table& table,
             InputMap* map, std::string* error) {
    if (mapfiles::MapFormatOf(path) != mapfiles::MapFormat::Npy || !MapNpy(path, map)) {
        // The readers of maps.h, with their messages, for everything else.
        map->file.Close();
        if (!mapfiles::ReadSingleMap(path, &map->map, error))
            return false;
        map->rows = map->map.rows;
        map->cols = map->map.cols;
        map->view = SampleView::Of(map->map);
    }
    if (map->rows != static_cast<std::size_t>(table.Height()) ||
        map->cols != static_cast<std::size_t>(table.Width())) {
        *error = std::string(what) + " map " + path + " is " + std::to_string(map->rows) + " x " +
                 std::to_string(map->cols) + " (rows x columns) but the table is " +
                 std::to_string(table.Height()) + " x " + std::to_string(table.Width());
        return false;
    }
    return true;
}

bool MapStack(const std::string& path, const coefficientfile::Table& table, MappedStack* stack) {
    npy::Array header;
    if (mapfiles::MapFormatOf(path) != mapfiles::MapFormat::Npy ||
        !MapNpyArray(path, 3, &stack->file, &header, &stack->first) ||
        header.shape[1] != static_cast<std::size_t>(table.Height()) ||
        header.shape[2] != static_cast<std::size_t>(table.Width())) {
        stack->file.Close();
        return false;
    }
    stack->pages = header.shape[0];
    stack->pixels = table.MatrixElements();
    return true;
}

bool SaveFloatMap(const std::string& path, std::size_t rows, std::size_t cols, const float* values,
                  std::string* error, const std::string& description) {
    if (mapfiles::MapFormatOf(path) != mapfiles::MapFormat::Npy ||
        __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__)
        return mapfiles::WriteMap(path, rows, cols, values, error, description);
    npy::Array header;
    header.type = npy::DType::Float32;
    header.shape = {rows, cols};
    const std::string prefix = npy::EncodeHeader(header);
    std::string why;
    const bool ok = replacefile::Save(
        path.c_str(), replacefile::OutputFileOptions(),
        [&](replacefile::Output& out) {
            return out.Write(prefix.data(), prefix.size()) &&
                   out.Write(values, rows * cols * sizeof(float));
        },
        &why);
    if (!ok)
        *error = why;
    return ok;
}

bool SaveEvaluatedNpy(const std::string& path, const LoadedTable& loaded, SampleView phase,
                      const SampleView* mask, int threads, std::string* error) {
    const coefficientfile::Table& table = loaded.table;
    const std::size_t rows = static_cast<std::size_t>(table.Height());
    const std::size_t cols = static_cast<std::size_t>(table.Width());
    npy::Array header;
    header.type = npy::DType::Float32;
    header.shape = {rows, cols};
    const std::string prefix = npy::EncodeHeader(header);
    replacefile::Options options = replacefile::OutputFileOptions();
    options.contentSize = prefix.size() + rows * cols * sizeof(float);
    replacefile::Draft draft;
    if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && draft.Begin(path.c_str(), options, options.contentSize)) {
        draft.WriteAt(0, prefix.data(), prefix.size());
        std::mutex turn;  // one thread at a time writes to the draft
        // Blocks of 1 MiB of heights: each write to the draft also starts
        // its way to the device, which costs about 0.2 ms a call here however
        // small the block (blocks of 128 KiB held the evaluation up by 4 ms
        // at 1280 x 1024).
        constexpr std::size_t kDraftBlockPixels = std::size_t{1} << 18;
        EvaluateInBlocks(table, loaded.coefficients, phase, mask, EvaluateRules(), threads,
                         kDraftBlockPixels, [&](const float* heights, std::size_t first, std::size_t count) {
                             std::lock_guard<std::mutex> lock(turn);
                             draft.WriteAt(prefix.size() + first * sizeof(float), heights,
                                           count * sizeof(float));
                         });
    }
    // The save takes the draft when every byte is in it; otherwise (no draft,
    // a failed write, a target that must be written in place) the heights are
    // made again, whole, and written from there.
    std::unique_ptr<float[]> whole;
    std::string why;
    const bool ok = replacefile::Save(
        path.c_str(), options,
        [&](replacefile::Output& out) {
            if (!whole) {
                whole.reset(new float[rows * cols]);
                EvaluateAll(table, loaded.coefficients, phase, mask, EvaluateRules(), whole.get(),
                            threads);
            }
            return out.Write(prefix.data(), prefix.size()) &&
                   out.Write(whole.get(), rows * cols * sizeof(float));
        },
        &why, &draft);
    if (!ok)
        *error = why;
    return ok;
}

}  // namespace evaluation
