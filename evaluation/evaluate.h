// Turning phase maps into height maps with a coefficient table, and the error
// statistics against a known height.
#ifndef CALIB_TOOLS_COFTOOL_EVALUATE_H
#define CALIB_TOOLS_COFTOOL_EVALUATE_H

#include <cstddef>
#include <functional>
#include <vector>

#include "coefficientfile.h"
#include "maps.h"

namespace evaluation {

// The height of one pixel: the sum over k of coefficient k times phase^k,
// with the powers formed by repeated multiplication, in double precision.
double evalpixel(const float* coefficients, std::size_t stride, int count, double phase);

// A mask element marks a valid pixel when it is nonzero and not NaN.
bool MaskValid(double value);

// Heights for every pixel of phase, which must have the table's size.  A
// pixel that the mask (when given) marks not valid gets NaN.
std::vector<float> EvaluateHeights(const tablebuilder::coefficientfile::Table& table,
                                   const mapfiles::Map& phase, const mapfiles::Map* mask);

// A map's elements as a file or an array holds them, row-major without gaps:
// 32- or 64-bit floats or bytes (8-bit unsigned, bool), each read as a double.
struct SampleView {
    enum class Type { Float32, Float64, Byte };
    const void* data = nullptr;
    Type type = Type::Float64;
    static SampleView Of(const mapfiles::Map& map) { return {map.values.data(), Type::Float64}; }
    // The view from element 'elements' on.
    SampleView Plus(std::size_t elements) const {
        const std::size_t size = type == Type::Float32 ? 4 : type == Type::Float64 ? 8 : 1;
        return {static_cast<const unsigned char*>(data) + elements * size, type};
    }
};

// What EvaluateSpan makes of a pixel: NaN where the mask (when given) marks it
// not valid, and with nonFiniteIsNaN also where the phase is not finite.
struct EvaluateRules {
    bool nonFiniteIsNaN = false;
};

// heights[i] for pixels i of [first, last) of one map of the table's size,
// eight pixels side by side: each lane makes exactly evalpixel's operations in
// its order, so that the heights are those of the scalar form to the bit.
void EvaluateSpan(const tablebuilder::coefficientfile::Table& table, const float* coefficients,
                  SampleView phase, const SampleView* mask, EvaluateRules rules, float* heights,
                  std::size_t first, std::size_t last);

// EvaluateSpan over all pixels of 'maps' maps of the table's size one after
// another (a stack), on 'threads' threads (at least one), which take the
// stack's rows in blocks as they come free.
// The mask is one map for all, or with maskPerMap one for each.
// coefficients: the table's matrices one after another (table.values, or a
// file's mapped bytes); only the table's header is used otherwise.
void EvaluateAll(const tablebuilder::coefficientfile::Table& table, const float* coefficients,
                 SampleView phase, const SampleView* mask, EvaluateRules rules, float* heights,
                 int threads, std::size_t maps = 1, bool maskPerMap = false);

// The rows of one block of EvaluateAll (at least one; about 32 768 pixels).
std::size_t EvaluationBlockRows(const tablebuilder::coefficientfile::Table& table);

// Takes a block of heights as it is made: heights[0 .. count) are pixels
// first .. first + count of the map.  Called on the thread that made them,
// on several threads at once; the memory is the thread's, reused for its
// next block once sink returns.
using BlockSink = std::function<void(const float* heights, std::size_t first, std::size_t count)>;

// EvaluateAll of one map whose heights are never whole in memory: each block
// of whole rows, about blockPixels pixels (at least a row), in a buffer of the
// thread that makes it, goes to sink.
void EvaluateInBlocks(const tablebuilder::coefficientfile::Table& table, const float* coefficients,
                      SampleView phase, const SampleView* mask, EvaluateRules rules, int threads,
                      std::size_t blockPixels, const BlockSink& sink);

struct ErrorStats {
    std::size_t validPixels = 0;
    std::size_t totalPixels = 0;
    double rms = 0.0;
    double p99 = 0.0;  // 99th percentile of |error|, interpolated between ranks
    double maxAbs = 0.0;
};

// errors[i] = heights[i] - truth[i] where that pixel is valid (mask nonzero,
// height and truth finite), NaN elsewhere; stats over the valid pixels.
ErrorStats CompareHeights(const std::vector<float>& heights, const mapfiles::Map& truth,
                          const mapfiles::Map* mask, std::vector<float>* errors);
ErrorStats CompareHeights(const float* heights, std::size_t count, const mapfiles::Map& truth,
                          const mapfiles::Map* mask, std::vector<float>* errors);

// The threads an evaluation uses: one a core.
int ApplyThreads();

// Linear interpolation between the closest ranks: position q * (n - 1) of the
// sorted values (the usual definition of NumPy's percentile).  values is
// reordered.
double percentile(std::vector<double>* values, double q);

}  // namespace evaluation

#endif
