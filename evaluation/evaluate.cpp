/*
 * Turns phases into heights with one polynomial per pixel, whose coefficients lie in matrices
 * stored one after another, and measures heights against a reference map. EvaluateAll and
 * EvaluateInBlocks both cut the rows into blocks through ForEachBlock and pass each part to
 * EvaluateSpan, which picks the loop for the phase's sample type. The first fills one array of the
 * caller's, the second hands each block to a sink from a buffer per thread. Blocks never share
 * pixels, so writing the heights needs no lock.
 */
#include "evaluate.h"
#include "evaluatelanes.h"

#include "threadpool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

using namespace tablebuilder;

namespace evaluation {

// NaN needs its own test because it compares unequal to zero. Negative values count as valid.
bool MaskValid(double value) {
    return value != 0.0 && !std::isnan(value);
}

// Sums the powers in ascending order, in double; stride is the distance between a pixel's
// successive coefficients. Coefficients 2, 3, 4 at phase 0.5 give 2 + 1.5 + 1 = 4.5. A count of 0
// gives 0.
double evalpixel(const float* coefficients, std::size_t stride, int count, double phase) {
    double sum = 0.0;
    double power = 1.0;
    for (int k = 0; k < count; ++k) {
        sum += static_cast<double>(coefficients[k * stride]) * power;
        power *= phase;
    }
    return sum;
}

namespace {

// The loop over the pixels for the widest vectors that this processor runs.
const evaluatelanes::Entries& Lanes() {
    return evaluatelanes::EntriesFor(0);
}

}  // namespace

// The distance between a pixel's coefficients is the table's full matrix size, even when the
// caller has moved the pointers to a block's first pixel. EvaluateInBlocks relies on this.
void EvaluateSpan(const coefficientfile::Table& table, const float* coefficients, SampleView phase,
                  const SampleView* mask, EvaluateRules rules, float* heights, std::size_t first,
                  std::size_t last) {
    const std::size_t n = table.MatrixElements();
    const int count = table.MatrixCount();
    switch (phase.type) {
        case SampleView::Type::Float32:
            return Lanes().float32(coefficients, n, count, phase, mask, rules, heights, first, last);
        case SampleView::Type::Float64:
            return Lanes().float64(coefficients, n, count, phase, mask, rules, heights, first, last);
        case SampleView::Type::Byte:
            return Lanes().byte(coefficients, n, count, phase, mask, rules, heights, first, last);
    }
}

namespace {

// The rows of a stack of 'maps' maps of the table's size in blocks of
// blockRows rows, taken in turn by whichever of 'threads' threads is free (on a
// shared machine a thread that waits for a processor holds up one block, not a
// fixed share of the map): span(map, first, last, thread) for each block's
// part in each map, pixels [first, last) of that map, in the order of the
// block's rows.  The thread numbers are those of ParallelFor.
template <class Span>
void ForEachBlock(const coefficientfile::Table& table, int threads, std::size_t maps,
                  std::size_t blockRows, const Span& span) {
    const std::size_t rows = static_cast<std::size_t>(table.Height());
    const std::size_t cols = static_cast<std::size_t>(table.Width());
    const std::size_t allRows = rows * maps;
    // Rounded up, so the last block may be shorter: 1024 rows in blocks of 25 make 41 blocks, the
    // last of 24 rows.
    const std::size_t blocks = (allRows + blockRows - 1) / blockRows;
    // No more threads than blocks, and at least one even when there are no rows.
    const std::size_t used = std::max<std::size_t>(1, std::min<std::size_t>(threads, blocks));
    auto block = [&](std::size_t b, int thread) {
        const std::size_t begin = b * blockRows, end = std::min(allRows, begin + blockRows);
        // A block may run across the end of a map and is then split there. With maps of 1024 rows
        // and blocks of 25, block 40 covers row 1000 to the end of map 0, then row 0 of map 1.
        for (std::size_t row = begin; row < end;) {
            const std::size_t m = row / rows;
            const std::size_t last = std::min(end, (m + 1) * rows);
            span(m, (row - m * rows) * cols, (last - m * rows) * cols, thread);
            row = last;
        }
    };
    // ParallelFor takes the number of blocks as an int, so a larger number runs here on the
    // calling thread, as thread 0.
    if (used == 1 || blocks > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        for (std::size_t b = 0; b < blocks; ++b)
            block(b, 0);
        return;
    }
    tablebuilder::ThreadPool pool(static_cast<int>(used) - 1);
    tablebuilder::ParallelFor(&pool, static_cast<int>(blocks), static_cast<int>(used),
                              [&](int b, int thread) { block(static_cast<std::size_t>(b), thread); });
}

}  // namespace

// Whole rows that fit in the block's pixels: a width of 2448 gives 13 rows. A row wider than the
// block still gives 1, and a width of 0 does not divide by zero.
std::size_t EvaluationBlockRows(const coefficientfile::Table& table) {
    constexpr std::size_t kBlockPixels = 32768;
    const std::size_t cols = static_cast<std::size_t>(table.Width());
    return std::max<std::size_t>(1, kBlockPixels / std::max<std::size_t>(cols, 1));
}

// Map m starts m * n elements into phase and heights, so heights needs room for maps * n floats.
// The coefficients serve every map, as does the mask unless maskPerMap is set.
void EvaluateAll(const coefficientfile::Table& table, const float* coefficients, SampleView phase,
                 const SampleView* mask, EvaluateRules rules, float* heights, int threads,
                 std::size_t maps, bool maskPerMap) {
    const std::size_t n = table.MatrixElements();
    ForEachBlock(table, threads, maps, EvaluationBlockRows(table), [&](std::size_t m, std::size_t first, std::size_t last, int) {
        const SampleView maskOfMap = mask && maskPerMap ? mask->Plus(m * n) : SampleView();
        EvaluateSpan(table, coefficients, phase.Plus(m * n),
                     mask ? (maskPerMap ? &maskOfMap : mask) : nullptr, rules, heights + m * n,
                     first, last);
    });
}

// The sink runs on the evaluating threads, possibly several at once and with blocks out of order,
// so it must do its own locking. It must also finish with the heights before it returns, since the
// thread's next block overwrites them.
void EvaluateInBlocks(const coefficientfile::Table& table, const float* coefficients,
                      SampleView phase, const SampleView* mask, EvaluateRules rules, int threads,
                      std::size_t blockPixels, const BlockSink& sink) {
    const std::size_t cols = std::max<std::size_t>(1, static_cast<std::size_t>(table.Width()));
    const std::size_t blockRows = std::max<std::size_t>(1, blockPixels / cols);
    // Now the size of whole rows, which each buffer must hold: 262144 pixels at a width of 2448
    // become 107 rows, or 261936 pixels. A single row wider than the request raises it instead.
    blockPixels = blockRows * cols;
    // Each thread's block, made where its next block is made again (in its
    // cache), never the whole map.
    std::vector<std::unique_ptr<float[]>> buffers(static_cast<std::size_t>(std::max(threads, 1)));
    ForEachBlock(table, threads, 1, blockRows, [&](std::size_t, std::size_t first, std::size_t last,
                                                   int thread) {
        // Each thread touches only the slot of its own number, so the buffers need no lock.
        std::unique_ptr<float[]>& buffer = buffers[static_cast<std::size_t>(thread)];
        if (!buffer)
            buffer.reset(new float[blockPixels]);
        // The block's pixels as a span of their own, from 0: the matrices,
        // the phase and the mask from its first pixel on.
        const SampleView maskOfBlock = mask ? mask->Plus(first) : SampleView();
        EvaluateSpan(table, coefficients + first, phase.Plus(first), mask ? &maskOfBlock : nullptr,
                     rules, buffer.get(), 0, last - first);
        sink(buffer.get(), first, last - first);
    });
}

// Runs on the calling thread and reads the matrices from table.values, so the table must have been
// read into memory, not left in a mapped file.
std::vector<float> EvaluateHeights(const coefficientfile::Table& table, const mapfiles::Map& phase,
                                   const mapfiles::Map* mask) {
    std::vector<float> heights(table.MatrixElements());
    const SampleView maskView = mask ? SampleView::Of(*mask) : SampleView();
    EvaluateSpan(table, table.values.data(), SampleView::Of(phase), mask ? &maskView : nullptr,
                 EvaluateRules(), heights.data(), 0, heights.size());
    return heights;
}

// Interpolates linearly between the two nearest ranks, for q from 0 to 1, and reorders *values.
// For 1, 2, 3, 10 and q = 0.99 the position is 2.97, which gives 3 + 0.97 * 7 = 9.79.
double percentile(std::vector<double>* values, double q) {
    if (values->empty())
        return std::numeric_limits<double>::quiet_NaN();
    double position = q * static_cast<double>(values->size() - 1);
    std::size_t below = static_cast<std::size_t>(std::floor(position));
    // The two ranks around the position, without sorting the rest.
    auto at = values->begin() + static_cast<std::ptrdiff_t>(below);
    std::nth_element(values->begin(), at, values->end());
    const double low = *at;
    // After nth_element nothing behind at is smaller than low, so the smallest of those is the
    // next rank. The last rank has no next one and uses low.
    const double high = below + 1 < values->size() ? *std::min_element(at + 1, values->end()) : low;
    double fraction = position - static_cast<double>(below);
    return low + fraction * (high - low);
}

int ApplyThreads() {
    const unsigned int cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is not known.
    return cores == 0 ? 1 : static_cast<int>(cores);
}

ErrorStats CompareHeights(const std::vector<float>& heights, const mapfiles::Map& truth,
                          const mapfiles::Map* mask, std::vector<float>* errors) {
    return CompareHeights(heights.data(), heights.size(), truth, mask, errors);
}

ErrorStats CompareHeights(const float* heights, std::size_t count, const mapfiles::Map& truth,
                          const mapfiles::Map* mask, std::vector<float>* errors) {
    ErrorStats stats;
    stats.totalPixels = count;
    std::vector<double> absolute;
    double sumSquares = 0.0;
    // Pixels left out of the comparison keep NaN in the error map, which tells them from an error
    // of 0.
    if (errors)
        errors->assign(count, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i < count; ++i) {
        if (mask && mask->values[i] == 0.0)
            continue;
        double h = heights[i];
        double t = truth.values[i];
        // A single NaN or infinity would spoil the sum of squares for the whole map.
        if (!std::isfinite(h) || !std::isfinite(t))
            continue;
        double e = h - t;
        if (errors)
            (*errors)[i] = static_cast<float>(e);
        sumSquares += e * e;
        absolute.push_back(std::fabs(e));
        stats.maxAbs = std::max(stats.maxAbs, std::fabs(e));
    }
    stats.validPixels = absolute.size();
    // With no pixel to compare, rms and p99 keep their initial values, and the division by zero is
    // avoided.
    if (stats.validPixels > 0) {
        stats.rms = std::sqrt(sumSquares / static_cast<double>(stats.validPixels));
        stats.p99 = percentile(&absolute, 0.99);
    }
    return stats;
}

}  // namespace evaluation
