#include "evaluate.h"

#include "threadpool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

using namespace tablebuilder;

namespace coftool {

bool MaskValid(double value) {
    return value != 0.0 && !std::isnan(value);
}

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

constexpr std::size_t ElementBytes(SampleView::Type type) {
    return type == SampleView::Type::Float32 ? 4 : type == SampleView::Type::Float64 ? 8 : 1;
}

double SampleAt(SampleView view, std::size_t i) {
    switch (view.type) {
        case SampleView::Type::Float32: {
            float f;
            std::memcpy(&f, static_cast<const unsigned char*>(view.data) + 4 * i, 4);
            return f;
        }
        case SampleView::Type::Float64: {
            double d;
            std::memcpy(&d, static_cast<const unsigned char*>(view.data) + 8 * i, 8);
            return d;
        }
        case SampleView::Type::Byte:
            return static_cast<const unsigned char*>(view.data)[i];
    }
    return 0.0;
}

constexpr int kLanes = 8;
// How far ahead of the pixels being evaluated their inputs are fetched.
constexpr std::size_t kAhead = 2048;
typedef double LaneDoubles __attribute__((vector_size(8 * kLanes), aligned(8)));
typedef float LaneFloats __attribute__((vector_size(4 * kLanes), aligned(4)));

// *out = the phases of pixels i .. i+7 widened to doubles (exactly).  Inlined,
// and by reference: vectors never cross a call.
template <SampleView::Type type>
inline __attribute__((always_inline)) void LanePhases(const void* data, std::size_t i,
                                                      LaneDoubles* out) {
    if constexpr (type == SampleView::Type::Float32) {
        LaneFloats f;
        std::memcpy(&f, static_cast<const float*>(data) + i, sizeof f);
        *out = __builtin_convertvector(f, LaneDoubles);
    } else if constexpr (type == SampleView::Type::Float64) {
        std::memcpy(out, static_cast<const double*>(data) + i, sizeof *out);
    } else {
        for (int l = 0; l < kLanes; ++l)
            (*out)[l] = static_cast<const unsigned char*>(data)[i + l];
    }
}

typedef std::int64_t LaneWide __attribute__((vector_size(8 * kLanes), aligned(8)));
typedef std::int32_t LaneNarrow __attribute__((vector_size(4 * kLanes), aligned(4)));

template <SampleView::Type type>
inline __attribute__((always_inline)) void EvaluateLanes(const float* coefficients, std::size_t n,
                                                         int count, SampleView phase,
                                                         const SampleView* mask,
                                                         EvaluateRules rules, float* heights,
                                                         std::size_t first, std::size_t last) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const LaneFloats nans = LaneFloats{} + nan;
    const std::size_t phaseBytes = ElementBytes(type);
    const std::size_t maskBytes = mask ? ElementBytes(mask->type) : 0;
    std::size_t i = first;
    for (; i + kLanes <= last; i += kLanes) {
        // The matrices, the phase and the mask are read as count + 2 streams
        // at once, more than the processor's own prefetching follows from
        // memory on one thread: each is asked for kAhead pixels before it is
        // needed (about twice as fast on one thread for a map in memory).
        const std::size_t ahead = std::min(i + kAhead, last - 1);
        for (int k = 0; k < count; ++k)
            __builtin_prefetch(coefficients + k * n + ahead);
        __builtin_prefetch(static_cast<const unsigned char*>(phase.data) + ahead * phaseBytes);
        if (mask)
            __builtin_prefetch(static_cast<const unsigned char*>(mask->data) + ahead * maskBytes);
        LaneDoubles p;
        LanePhases<type>(phase.data, i, &p);
        // evalpixel, lane by lane: sum += c_k * power; power *= phase.
        LaneDoubles sum = {};
        LaneDoubles power = sum + 1.0;
        for (int k = 0; k < count; ++k) {
            LaneFloats c;
            std::memcpy(&c, coefficients + k * n + i, sizeof c);
            sum += __builtin_convertvector(c, LaneDoubles) * power;
            power *= p;
        }
        LaneFloats h = __builtin_convertvector(sum, LaneFloats);
        // The lanes that get NaN: p - p is NaN (not equal to itself) exactly
        // where p is not finite; a mask value is valid where nonzero and not NaN.
        LaneWide drop = {};
        if (rules.nonFiniteIsNaN) {
            const LaneDoubles d = p - p;
            drop |= d != d;
        }
        if (mask) {
            LaneDoubles m;
            for (int l = 0; l < kLanes; ++l)
                m[l] = SampleAt(*mask, i + l);
            drop |= (m == 0.0) | (m != m);
        }
        h = __builtin_convertvector(drop, LaneNarrow) ? nans : h;
        std::memcpy(heights + i, &h, sizeof h);
    }
    for (; i < last; ++i) {
        const double p = SampleAt(phase, i);
        if ((mask && !MaskValid(SampleAt(*mask, i))) || (rules.nonFiniteIsNaN && !std::isfinite(p))) {
            heights[i] = nan;
            continue;
        }
        heights[i] = static_cast<float>(evalpixel(coefficients + i, n, count, p));
    }
}

// The lanes for the widest vectors the processor has (the same operations on
// every width: no contraction into multiply-adds, which the build forbids).
#if defined(__x86_64__) && defined(__linux__) && !defined(__clang__)
#define CALIB_LANE_TARGETS __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define CALIB_LANE_TARGETS
#endif

CALIB_LANE_TARGETS void LanesFloat32(const float* coefficients, std::size_t n, int count,
                                     SampleView phase, const SampleView* mask, EvaluateRules rules,
                                     float* heights, std::size_t first, std::size_t last) {
    EvaluateLanes<SampleView::Type::Float32>(coefficients, n, count, phase, mask, rules, heights,
                                             first, last);
}
CALIB_LANE_TARGETS void LanesFloat64(const float* coefficients, std::size_t n, int count,
                                     SampleView phase, const SampleView* mask, EvaluateRules rules,
                                     float* heights, std::size_t first, std::size_t last) {
    EvaluateLanes<SampleView::Type::Float64>(coefficients, n, count, phase, mask, rules, heights,
                                             first, last);
}
CALIB_LANE_TARGETS void LanesByte(const float* coefficients, std::size_t n, int count,
                                  SampleView phase, const SampleView* mask, EvaluateRules rules,
                                  float* heights, std::size_t first, std::size_t last) {
    EvaluateLanes<SampleView::Type::Byte>(coefficients, n, count, phase, mask, rules, heights,
                                          first, last);
}
#undef CALIB_LANE_TARGETS

}  // namespace

void EvaluateSpan(const coefficientfile::Table& table, const float* coefficients, SampleView phase,
                  const SampleView* mask, EvaluateRules rules, float* heights, std::size_t first,
                  std::size_t last) {
    const std::size_t n = table.MatrixElements();
    const int count = table.MatrixCount();
    switch (phase.type) {
        case SampleView::Type::Float32:
            return LanesFloat32(coefficients, n, count, phase, mask, rules, heights, first, last);
        case SampleView::Type::Float64:
            return LanesFloat64(coefficients, n, count, phase, mask, rules, heights, first, last);
        case SampleView::Type::Byte:
            return LanesByte(coefficients, n, count, phase, mask, rules, heights, first, last);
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
    const std::size_t blocks = (allRows + blockRows - 1) / blockRows;
    const std::size_t used = std::max<std::size_t>(1, std::min<std::size_t>(threads, blocks));
    auto block = [&](std::size_t b, int thread) {
        const std::size_t begin = b * blockRows, end = std::min(allRows, begin + blockRows);
        for (std::size_t row = begin; row < end;) {
            const std::size_t m = row / rows;
            const std::size_t last = std::min(end, (m + 1) * rows);
            span(m, (row - m * rows) * cols, (last - m * rows) * cols, thread);
            row = last;
        }
    };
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

std::size_t EvaluationBlockRows(const coefficientfile::Table& table) {
    constexpr std::size_t kBlockPixels = 32768;
    const std::size_t cols = static_cast<std::size_t>(table.Width());
    return std::max<std::size_t>(1, kBlockPixels / std::max<std::size_t>(cols, 1));
}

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

void EvaluateInBlocks(const coefficientfile::Table& table, const float* coefficients,
                      SampleView phase, const SampleView* mask, EvaluateRules rules, int threads,
                      std::size_t blockPixels, const BlockSink& sink) {
    const std::size_t cols = std::max<std::size_t>(1, static_cast<std::size_t>(table.Width()));
    const std::size_t blockRows = std::max<std::size_t>(1, blockPixels / cols);
    blockPixels = blockRows * cols;
    // Each thread's block, made where its next block is made again (in its
    // cache), never the whole map.
    std::vector<std::unique_ptr<float[]>> buffers(static_cast<std::size_t>(std::max(threads, 1)));
    ForEachBlock(table, threads, 1, blockRows, [&](std::size_t, std::size_t first, std::size_t last,
                                                   int thread) {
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

std::vector<float> EvaluateHeights(const coefficientfile::Table& table, const Map& phase,
                                   const Map* mask) {
    std::vector<float> heights(table.MatrixElements());
    const SampleView maskView = mask ? SampleView::Of(*mask) : SampleView();
    EvaluateSpan(table, table.values.data(), SampleView::Of(phase), mask ? &maskView : nullptr,
                 EvaluateRules(), heights.data(), 0, heights.size());
    return heights;
}

double percentile(std::vector<double>* values, double q) {
    if (values->empty())
        return std::numeric_limits<double>::quiet_NaN();
    double position = q * static_cast<double>(values->size() - 1);
    std::size_t below = static_cast<std::size_t>(std::floor(position));
    // The two ranks around the position, without sorting the rest.
    auto at = values->begin() + static_cast<std::ptrdiff_t>(below);
    std::nth_element(values->begin(), at, values->end());
    const double low = *at;
    const double high = below + 1 < values->size() ? *std::min_element(at + 1, values->end()) : low;
    double fraction = position - static_cast<double>(below);
    return low + fraction * (high - low);
}

int ApplyThreads() {
    const unsigned int cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

ErrorStats CompareHeights(const std::vector<float>& heights, const Map& truth, const Map* mask,
                          std::vector<float>* errors) {
    return CompareHeights(heights.data(), heights.size(), truth, mask, errors);
}

ErrorStats CompareHeights(const float* heights, std::size_t count, const Map& truth,
                          const Map* mask, std::vector<float>* errors) {
    ErrorStats stats;
    stats.totalPixels = count;
    std::vector<double> absolute;
    double sumSquares = 0.0;
    if (errors)
        errors->assign(count, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i < count; ++i) {
        if (mask && mask->values[i] == 0.0)
            continue;
        double h = heights[i];
        double t = truth.values[i];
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
    if (stats.validPixels > 0) {
        stats.rms = std::sqrt(sumSquares / static_cast<double>(stats.validPixels));
        stats.p99 = percentile(&absolute, 0.99);
    }
    return stats;
}

}  // namespace coftool
