// The inputs and outputs of applying a table, read once and written without
// extra copies: a coefficient file's matrices and a 2-D .npy map are used
// where the mapped file holds them, heights are made in memory that nothing
// fills beforehand and go to a .npy file straight from there.  Other maps
// (TIFF, Fortran order, stacks) are read and written through maps.h.
#ifndef CALIB_TOOLS_COFTOOL_APPLYIO_H
#define CALIB_TOOLS_COFTOOL_APPLYIO_H

#include <cstddef>
#include <memory>
#include <string>

#include "coefficientfile.h"
#include "evaluate.h"
#include "maps.h"

namespace evaluation {

// A regular file's bytes, mapped read only.  The file is opened without
// blocking and checked to be a regular file before it is mapped.
class MappedFile {
  public:
    MappedFile() = default;
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool Open(const std::string& path, std::string* error);
    void Close();
    const unsigned char* Bytes() const { return bytes; }
    std::size_t Size() const { return size; }
    // The file's device and inode (for the check that no output replaces it).
    unsigned long long Device() const { return device; }
    unsigned long long Inode() const { return inode; }

  private:
    unsigned char* bytes = nullptr;
    std::size_t size = 0;
    unsigned long long device = 0, inode = 0;
};

// A coefficient file whose matrices are read where the mapped file holds them
// (table.values stays empty): the header and the file's length are checked
// as coefficientfile::Read checks them.  With ownValues the table is read
// into table.values (for code that takes the matrices from there).
struct LoadedTable {
    tablebuilder::coefficientfile::Table table;
    MappedFile file;
    const float* coefficients = nullptr;
};
bool LoadTable(const std::string& path, LoadedTable* table, std::string* error,
               bool ownValues = false);

// A map of the table's size: a view of a mapped 2-D C-order .npy file of
// float32, float64, uint8 or bool elements, else read through ReadSingleMap.
struct InputMap {
    MappedFile file;
    mapfiles::Map map;  // the values, when read (or after Values())
    SampleView view;
    std::size_t rows = 0, cols = 0;
    // The values as a Map of doubles (made from the view when they are not
    // read into map: a mapped file, or a page of a MappedStack).
    mapfiles::Map& Values();
};
// what names the map in messages ("phase", "mask").
bool LoadMap(const char* what, const std::string& path,
             const tablebuilder::coefficientfile::Table& table, InputMap* map, std::string* error);

// The pages of a C-order 3-D .npy stack of maps of the table's size (float32,
// float64, uint8 or bool elements), used where the mapped file holds them:
// the stream reads a stack once, not once a page.
struct MappedStack {
    MappedFile file;
    SampleView first;  // page 0
    std::size_t pages = 0, pixels = 0;
    SampleView Page(std::size_t page) const { return first.Plus(page * pixels); }
};
// False, with nothing mapped, for any other file (which ReadMap then reads).
bool MapStack(const std::string& path, const tablebuilder::coefficientfile::Table& table,
              MappedStack* stack);

// A rows x columns map of 32-bit floats whose memory nothing fills
// beforehand: each element is written once, by the thread that computes it.
struct FloatMap {
    std::size_t rows = 0, cols = 0;
    std::unique_ptr<float[]> values;
    void Allocate(std::size_t r, std::size_t c) {
        rows = r;
        cols = c;
        values.reset(new float[r * c]);
    }
    float* data() const { return values.get(); }
    std::size_t size() const { return rows * cols; }
};

// Writes one map: a 2-D float32 .npy file straight from values (through
// replacefile's output options), other formats through WriteMap (with
// description, where the format has room for it).
bool SaveFloatMap(const std::string& path, std::size_t rows, std::size_t cols, const float* values,
                  std::string* error, const std::string& description = "");

// Evaluates a map of the table's size (as EvaluateAll on 'threads' threads)
// and saves its heights to path, a 2-D float32 .npy file, block by block as
// they are made: each block goes from the thread's own buffer to the save's
// temporary file (replacefile's Draft) and on its way to the device, so that
// the heights are never whole in memory and no page of theirs is faulted in,
// zeroed and given back.  Where no draft can be made, the heights are made
// whole and saved as SaveFloatMap saves them.  The file's bytes are the same
// either way.
bool SaveEvaluatedNpy(const std::string& path, const LoadedTable& table, SampleView phase,
                      const SampleView* mask, int threads, std::string* error);

}  // namespace evaluation

#endif
