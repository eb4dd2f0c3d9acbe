// Fuzz target: coftool's coefficient-file reader on arbitrary file contents.
//
// Besides the sanitizers' checks, a file that reads successfully must hold what
// its header announces: the values are the file's floats, bit for bit, and the
// bytes after them are counted as trailing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "fuzzinput.h"

#include "coefficientfile.h"

using namespace tablebuilder;

namespace {

const std::string& InputPath() {
    return FuzzInputPath("coffile-fuzz", ".cof");
}

std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    WriteFuzzInput(InputPath(), data, size);

    coefficientfile::Table table;
    std::string error;
    const bool ok = coefficientfile::Read(InputPath(), &table, &error);
    if (!ok) {
        if (error.empty())
            std::abort();
        // Too short, or not starting with the magic letters: always refused.
        if (size >= 3 && std::memcmp(data, "COF", 3) == 0 && size >= coefficientfile::kHeaderSize &&
            U32(data + 4) == 1 && U32(data + 20) == 4) {
            // A header of the right kind is refused only for its sizes.
            const std::int32_t m = static_cast<std::int32_t>(U32(data + 8));
            const std::int32_t w = static_cast<std::int32_t>(U32(data + 12));
            const std::int32_t h = static_cast<std::int32_t>(U32(data + 16));
            // More matrices than a usable file holds are refused too.
            if (m >= 0 && w >= 0 && h >= 0 && m <= coefficientfile::kMostMatrices) {
                const unsigned __int128 need = static_cast<unsigned __int128>(m) *
                                                   static_cast<unsigned __int128>(w) *
                                                   static_cast<unsigned __int128>(h) * 4 +
                                               24;
                // A matrix of more elements than any process can hold (even when
                // there are no matrices) may be refused; anything else that the
                // file holds must be read.
                const bool holdable = static_cast<unsigned __int128>(w) * h <= (1ull << 40);
                if (need <= size && holdable)
                    std::abort();
            }
        }
        return 0;
    }
    if (size < 24 || std::memcmp(data, "COF", 3) != 0)
        std::abort();
    const std::size_t count =
        table.MatrixElements() * static_cast<std::size_t>(table.MatrixCount());
    if (table.values.size() != count || table.fileBytes != size ||
        table.trailingBytes != size - 24 - 4 * count) {
        std::abort();
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &table.values[i], 4);
        if (bits != U32(data + 24 + 4 * i))
            std::abort();
    }
    return 0;
}
