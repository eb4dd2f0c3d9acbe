#include "pixelloop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "numeric/polyfitbatch.h"
#include "numeric/unitarrays.h"
#include "surfaceterms.h"

namespace tablebuilder {

namespace {

// The fit works on the phase divided by 64, which keeps the powers of typical
// unwrapped phases near 1.
constexpr double kPhaseScale = 0.015625;
constexpr double kPhaseUnscale = 64.0;

// More threads than this are never started.
constexpr int kMostThreads = kPixelLoopMostThreads;

// One fitted surface as Evaluate reads it.
struct SurfaceTerms {
    int count = 0;                         // number of terms (0: the surface is 0 everywhere)
    const double* coefficients = nullptr;  // [0..count-1]
    const int* xExponents = nullptr;       // [1..count]
    const int* yExponents = nullptr;       // [1..count]
};

SurfaceTerms TermsOf(const PolynomialSurface* surface) {
    SurfaceTerms terms;
    if (surface != nullptr && !surface->Coefficients().empty()) {
        terms.count = static_cast<int>(surface->Coefficients().size());
        terms.coefficients = surface->Coefficients().data();
        terms.xExponents = surface->XExponents();
        terms.yExponents = surface->YExponents();
    }
    return terms;
}

// What every thread reads and nobody writes during the loop: the surfaces'
// terms and the powers of every column.
struct Tables {
    int planes = 0;
    int order = 0;
    int width = 0;
    std::vector<SurfaceTerms> phase;
    std::vector<SurfaceTerms> height;
    int topX = 0;  // largest x exponent of any surface
    int topY = 0;  // largest y exponent of any surface
    // columnPowers[e*width + c] = IntegerPower(c, e) for e = 0..topX.
    std::vector<float> columnPowers;
    float* const* matrices = nullptr;
};

void TakeExponents(const SurfaceTerms& terms, int* topX, int* topY) {
    for (int k = 1; k <= terms.count; k++) {
        *topX = std::max(*topX, terms.xExponents[k]);
        *topY = std::max(*topY, terms.yExponents[k]);
    }
}

// Evaluate's powers for the exponents that occur; the tables of the surfaces
// hold no negative exponents (the generators start at 0 and never fall below).
void MakeTables(const std::vector<SurfacePair>& pairs, int order, int width, float* const* matrices,
                Tables* tables) {
    tables->planes = static_cast<int>(pairs.size());
    tables->order = order;
    tables->width = width;
    tables->matrices = matrices;
    for (const SurfacePair& pair : pairs) {
        tables->phase.push_back(TermsOf(pair.phaseSurface.get()));
        tables->height.push_back(TermsOf(pair.heightSurface.get()));
        TakeExponents(tables->phase.back(), &tables->topX, &tables->topY);
        TakeExponents(tables->height.back(), &tables->topX, &tables->topY);
    }
    tables->columnPowers.resize(static_cast<std::size_t>(tables->topX + 1) *
                                static_cast<std::size_t>(width));
    for (int e = 0; e <= tables->topX; e++) {
        float* powers = tables->columnPowers.data() + static_cast<std::size_t>(e) * width;
        for (int c = 0; c < width; c++) {
            powers[c] = IntegerPower(static_cast<float>(c), e);
        }
    }
}

// values[c] = Evaluate(surface, c, row) for c = 0..width-1, given the powers of
// the row.  The running sums are kept per column in single precision and every
// term is added as Evaluate adds it: (p*c_k)*q + sum in double, then rounded.
// The columns are independent, so the loop runs on as many at once as the
// processor's vectors hold (chosen when the plug-in loads); every column sees
// the same operations, and no multiply-add contraction, whatever the width.
// (Not under the thread sanitizer, which cannot run the clones' resolver: that
// runs before the sanitizer has started.)
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void EvaluateRow(const SurfaceTerms& terms, const Tables& tables, const float* rowPowers,
                 float* values) {
    const int width = tables.width;
    for (int c = 0; c < width; c++) {
        values[c] = 0.0f;
    }
    for (int k = 1; k <= terms.count; k++) {
        const float* p =
            tables.columnPowers.data() + static_cast<std::size_t>(terms.xExponents[k]) * width;
        const double coefficient = terms.coefficients[k - 1];
        const double q = static_cast<double>(rowPowers[terms.yExponents[k]]);
        for (int c = 0; c < width; c++) {
            values[c] = static_cast<float>(static_cast<double>(p[c]) * coefficient * q +
                                           static_cast<double>(values[c]));
        }
    }
}

// True when every power of the phase that a pixel's design matrix holds is
// finite: the decomposition of anything else cannot converge, which would end
// the process.  (Heights that are not finite only spoil the pixel's result.)
bool DecomposableFit(const double* x, int planes, int order) {
    for (int i = 1; i <= planes; ++i) {
        if (!std::isfinite(x[i])) {
            return false;
        }
        double power = 1.0;
        for (int k = 1; k < order; ++k) {
            power *= x[i];
        }
        if (!std::isfinite(power)) {
            return false;
        }
    }
    return true;
}

// The work arrays of one thread, made on the caller's thread before the loop.
class RowFitter {
  public:
    explicit RowFitter(const Tables& tables)
        : tables_(tables),
          fits_(tables.planes, tables.order),
          rowPowers_(static_cast<std::size_t>(tables.topY + 1)),
          phaseValues_(static_cast<std::size_t>(tables.planes) * tables.width),
          heightValues_(static_cast<std::size_t>(tables.planes) * tables.width),
          x_(static_cast<std::size_t>(kPolyFitLanes) * (tables.planes + 1)),
          y_(static_cast<std::size_t>(kPolyFitLanes) * (tables.planes + 1)),
          a_(static_cast<std::size_t>(kPolyFitLanes) * (tables.order + 1)) {
        for (int l = 0; l < kPolyFitLanes; l++) {
            xLanes_[l] = x_.data() + static_cast<std::size_t>(l) * (tables.planes + 1);
            yLanes_[l] = y_.data() + static_cast<std::size_t>(l) * (tables.planes + 1);
            aLanes_[l] = a_.data() + static_cast<std::size_t>(l) * (tables.order + 1);
        }
    }

    // Fits the pixels of row r; chiSquares[c] receives pixel c's chi-square.
    void FitRow(int r, double* chiSquares) {
        const Tables& t = tables_;
        const int width = t.width;
        const int planes = t.planes;
        const float row = static_cast<float>(r);
        for (int e = 0; e <= t.topY; e++) {
            rowPowers_[e] = IntegerPower(row, e);
        }
        for (int i = 0; i < planes; i++) {
            const std::size_t offset = static_cast<std::size_t>(i) * width;
            EvaluateRow(t.phase[i], t, rowPowers_.data(), phaseValues_.data() + offset);
            EvaluateRow(t.height[i], t, rowPowers_.data(), heightValues_.data() + offset);
        }

        // The pixels in batches fitted side by side, the rest one by one.
        const std::size_t rowStart = static_cast<std::size_t>(r) * static_cast<std::size_t>(width);
        int c = 0;
        for (; c + kPolyFitLanes <= width; c += kPolyFitLanes) {
            bool decomposable = true;
            for (int l = 0; l < kPolyFitLanes; l++) {
                Gather(c + l, xLanes_[l], yLanes_[l]);
                decomposable = decomposable && DecomposableFit(xLanes_[l], planes, t.order);
            }
            if (!decomposable) {
                break;  // this batch, and the rest of the row, one pixel at a time
            }
            fits_.Fit(xLanes_, yLanes_, aLanes_, chiSquares + c);
            for (int l = 0; l < kPolyFitLanes; l++) {
                Store(rowStart + static_cast<std::size_t>(c + l), aLanes_[l]);
            }
        }
        for (; c < width; c++) {
            Gather(c, xLanes_[0], yLanes_[0]);
            const std::size_t index = rowStart + static_cast<std::size_t>(c);
            if (!DecomposableFit(xLanes_[0], planes, t.order)) {
                chiSquares[c] = std::numeric_limits<double>::quiet_NaN();
                for (int k = 0; k < t.order; ++k) {
                    t.matrices[k][index] = std::numeric_limits<float>::quiet_NaN();
                }
                ++unfitted_;
                continue;
            }
            double chisq = 0.0;
            fits_.FitOne(xLanes_[0], yLanes_[0], &chisq, aLanes_[0]);
            chiSquares[c] = chisq;
            Store(index, aLanes_[0]);
        }
    }

    // Pixels of this fitter's rows that could not be fitted.
    int Unfitted() const { return unfitted_; }

  private:
    // The planes' phases (scaled) and heights at column c of the current row.
    void Gather(int c, double* x, double* y) const {
        const int width = tables_.width;
        for (int i = 0; i < tables_.planes; i++) {
            const std::size_t at = static_cast<std::size_t>(i) * width + c;
            x[i + 1] = static_cast<double>(phaseValues_[at]) * kPhaseScale;
            y[i + 1] = static_cast<double>(heightValues_[at]);
        }
    }

    // Coefficient k / 64^k of the fit a to every matrix at index.
    void Store(std::size_t index, const double* a) const {
        double power = 1.0;
        for (int k = 0; k < tables_.order; ++k) {
            tables_.matrices[k][index] = static_cast<float>(a[k + 1] / power);
            power *= kPhaseUnscale;
        }
    }

    const Tables& tables_;
    PolyFitBatch fits_;
    std::vector<float> rowPowers_;
    std::vector<float> phaseValues_;   // [i*width + c]: plane i's phase at column c
    std::vector<float> heightValues_;  // [i*width + c]: plane i's height at column c
    std::vector<double> x_;            // per lane [1..planes]
    std::vector<double> y_;            // per lane [1..planes]
    std::vector<double> a_;            // per lane [1..order]
    double* xLanes_[kPolyFitLanes];
    double* yLanes_[kPolyFitLanes];
    double* aLanes_[kPolyFitLanes];
    int unfitted_ = 0;
};

// The statistics, taken pixel by pixel in row-major order.
class Statistics {
  public:
    void AddRow(const double* chiSquares, int width) {
        for (int c = 0; c < width; c++) {
            const double chisq = chiSquares[c];
            stats.sum = static_cast<float>(static_cast<double>(stats.sum) + chisq);
            if (chisq > stats.largest) {
                stats.largest = static_cast<float>(chisq);
            }
            if (chisq < stats.smallest) {
                stats.smallest = static_cast<float>(chisq);
            }
        }
    }
    PixelLoopStatistics Result() const { return stats; }

  private:
    PixelLoopStatistics stats{0.0f, 1.0e6f, -1.0e6f};
};

// Hands the row's chi-squares to the statistics, the map and the progress.
void FinishRow(int r, const double* chiSquares, int width, int height,
               const PixelLoopOptions& options, Statistics* statistics) {
    statistics->AddRow(chiSquares, width);
    if (options.chiSquareMap != nullptr && width > 0) {
        std::memcpy(options.chiSquareMap + static_cast<std::size_t>(r) * width, chiSquares,
                    sizeof(double) * static_cast<std::size_t>(width));
    }
    if (options.progress) {
        options.progress(r + 1, height);
    }
}

// Fits rows first .. height-1 on the caller's thread, after the rows before
// them, with work arrays of its own.
void FitRowsHere(const Tables& tables, int first, int height, const PixelLoopOptions& options,
                 Statistics* statistics, int* unfitted) {
    RowFitter fitter(tables);
    std::vector<double> chiSquares(static_cast<std::size_t>(tables.width));
    for (int r = first; r < height; r++) {
        fitter.FitRow(r, chiSquares.data());
        FinishRow(r, chiSquares.data(), tables.width, height, options, statistics);
    }
    *unfitted += fitter.Unfitted();
}

PixelLoopStatistics RunOnCallerThread(const Tables& tables, int height,
                                      const PixelLoopOptions& options) {
    Statistics statistics;
    int unfitted = 0;
    FitRowsHere(tables, 0, height, options, &statistics, &unfitted);
    PixelLoopStatistics result = statistics.Result();
    result.unfitted = unfitted;
    return result;
}

// Rows handed out to the workers in blocks of consecutive rows, in order.  A
// finished block's chi-squares wait in a ring of slots until the caller's
// thread has summed them; a worker takes a block only when its slot is free.
// A thread is woken only when it waits: the caller for the block it sums
// next, a worker for a free slot.
class BlockQueue {
  public:
    BlockQueue(int tableWidth, int tableHeight, int blockRows, int slotCount)
        : width(tableWidth),
          height(tableHeight),
          rowsPerBlock(blockRows),
          blocks(
              static_cast<int>((static_cast<long long>(tableHeight) + blockRows - 1) / blockRows)),
          slots(slotCount),
          chiSquares(static_cast<std::size_t>(slotCount) * static_cast<std::size_t>(blockRows) *
                     static_cast<std::size_t>(tableWidth)),
          finished(static_cast<std::size_t>(slotCount), 0) {}

    int Blocks() const { return blocks; }
    int FirstRow(int b) const { return b * rowsPerBlock; }
    int EndRow(int b) const { return std::min(height, (b + 1) * rowsPerBlock); }

    // Where the chi-squares of row r of block b go.
    double* Row(int b, int r) {
        const std::size_t slot = static_cast<std::size_t>(b % slots);
        const std::size_t offset = slot * static_cast<std::size_t>(rowsPerBlock) +
                                   static_cast<std::size_t>(r - FirstRow(b));
        return chiSquares.data() + offset * static_cast<std::size_t>(width);
    }

    // A worker joins, before it starts.
    void Join() {
        std::lock_guard<std::mutex> lock(mutex);
        ++workers;
    }

    // A worker is done (or could not make its work arrays and took nothing).
    void Leave() {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex);
            --workers;
            wake = workers == 0 && callerWaits;
        }
        if (wake) {
            blockFinished.notify_one();
        }
    }

    // The next block to fit, or -1 when there is none (or the loop is stopped).
    int Take() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopped && next < blocks && next >= summed + slots) {
            ++workersWaiting;
            slotFreed.wait(lock);
            --workersWaiting;
        }
        if (stopped || next >= blocks) {
            return -1;
        }
        return next++;
    }

    void Finish(int b) {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished[static_cast<std::size_t>(b % slots)] = 1;
            wake = callerWaits && b == summed;
        }
        if (wake) {
            blockFinished.notify_one();
        }
    }

    // On the caller's thread: waits for block b, the next one to sum.  False
    // when a worker failed (Failure), or when no worker is left to fit it: then
    // nobody took it, nor any after it.  No more blocks are handed out then.
    bool WaitFor(int b) {
        std::unique_lock<std::mutex> lock(mutex);
        const std::size_t slot = static_cast<std::size_t>(b % slots);
        while (finished[slot] == 0 && workers > 0 && !failure) {
            callerWaits = true;
            blockFinished.wait(lock);
            callerWaits = false;
        }
        if (finished[slot] == 0 || failure) {
            stopped = true;
            return false;
        }
        return true;
    }

    // On a worker: the exception that ended its blocks.  The loop stops, and
    // the caller's thread rethrows the first such exception once all are joined.
    void Fail(std::exception_ptr caught) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure) {
                failure = caught;
            }
            stopped = true;
            stopping = true;
        }
        slotFreed.notify_all();
        blockFinished.notify_one();
    }
    std::exception_ptr Failure() {
        std::lock_guard<std::mutex> lock(mutex);
        return failure;
    }

    // On the caller's thread: block b is summed and its slot free again.
    void Release(int b) {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished[static_cast<std::size_t>(b % slots)] = 0;
            summed = b + 1;
            wake = workersWaiting > 0;
        }
        if (wake) {
            slotFreed.notify_all();
        }
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
            stopping = true;
        }
        slotFreed.notify_all();
    }

    // On a worker, between rows: the loop is being left (by the caller's
    // thread or a failed worker); the block in hand is dropped.
    bool Stopping() const { return stopping.load(std::memory_order_relaxed); }

  private:
    const int width;
    const int height;
    const int rowsPerBlock;
    const int blocks;
    const int slots;
    std::vector<double> chiSquares;  // [(slot*rowsPerBlock + row in block)*width + c]
    std::vector<char> finished;      // per slot: its block is fitted and not yet summed
    std::mutex mutex;
    std::condition_variable slotFreed;
    std::condition_variable blockFinished;
    int next = 0;    // the next block to hand out
    int summed = 0;  // blocks summed so far
    int workers = 0;
    int workersWaiting = 0;
    bool callerWaits = false;
    bool stopped = false;
    std::atomic<bool> stopping{false};  // Stop or Fail: blocks in hand are dropped
    std::exception_ptr failure;
};

// Stops and joins the workers however the caller's thread leaves the loop.
class Workers {
  public:
    Workers(BlockQueue& rows, const Tables& planeTables) : queue(rows), tables(planeTables) {}
    ~Workers() {
        queue.Stop();
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Starts a thread that makes its work arrays in *fitter and fits blocks with
    // them; false when it cannot start.  A thread whose work arrays cannot be
    // made takes no block and ends.
    bool Start(std::unique_ptr<RowFitter>* fitter) {
        queue.Join();
        try {
            threads.emplace_back([this, fitter] { Work(fitter); });
        } catch (const std::system_error&) {
            queue.Leave();
            return false;
        }
        return true;
    }

  private:
    void Work(std::unique_ptr<RowFitter>* fitter) {
        try {
            try {
                // Short of memory, this thread leaves its share to the others.
                RecoverableAllocations recoverable;
                *fitter = std::make_unique<RowFitter>(tables);
            } catch (const std::bad_alloc&) {
                queue.Leave();
                return;
            }
            for (int b = queue.Take(); b >= 0; b = queue.Take()) {
                for (int r = queue.FirstRow(b); r < queue.EndRow(b); r++) {
                    if (queue.Stopping()) {
                        queue.Leave();
                        return;
                    }
                    (*fitter)->FitRow(r, queue.Row(b, r));
                }
                queue.Finish(b);
            }
        } catch (...) {
            // A fatal-error handler of the program's own may throw.
            queue.Fail(std::current_exception());
        }
        queue.Leave();
    }

    BlockQueue& queue;
    const Tables& tables;
    std::vector<std::thread> threads;
};

// Blocks per thread: enough that the threads end close together.
constexpr int kBlocksPerThread = 24;
// Slots of the ring per thread: how far the others may run ahead of a late block.
constexpr int kSlotsPerThread = 4;
// The fewest pixels of a block, which keeps the hand-over small against the work,
// and the most (unless one row holds more), which keeps the ring small.
constexpr int kLeastBlockPixels = 2048;
constexpr int kMostBlockPixels = 65536;

PixelLoopStatistics RunOnWorkers(const Tables& tables, int height, int threads,
                                 const PixelLoopOptions& options) {
    const int width = tables.width;
    int rowsPerBlock = height / (kBlocksPerThread * threads);
    rowsPerBlock = std::max(rowsPerBlock, (kLeastBlockPixels + width - 1) / width);
    rowsPerBlock = std::min(rowsPerBlock, std::max(1, kMostBlockPixels / width));
    rowsPerBlock = std::max(1, std::min(rowsPerBlock, height));
    const int blocks =
        static_cast<int>((static_cast<long long>(height) + rowsPerBlock - 1) / rowsPerBlock);
    const int slots = std::min(blocks, kSlotsPerThread * threads);

    std::vector<std::unique_ptr<RowFitter>> fitters;
    std::unique_ptr<BlockQueue> queue;
    try {
        fitters.resize(static_cast<std::size_t>(threads));
        queue = std::make_unique<BlockQueue>(width, height, rowsPerBlock, slots);
    } catch (const std::bad_alloc&) {
        return RunOnCallerThread(tables, height, options);
    }
    Statistics statistics;
    int unfitted = 0;
    int leftFrom = height;  // the first row that no worker fitted
    {
        Workers workers(*queue, tables);
        for (int t = 0; t < threads; t++) {
            if (!workers.Start(&fitters[static_cast<std::size_t>(t)])) {
                break;
            }
        }
        for (int b = 0; b < queue->Blocks(); b++) {
            if (!queue->WaitFor(b)) {
                // No worker left (none could start, or make its work arrays):
                // the caller's thread fits the rest, unless one failed.
                leftFrom = queue->FirstRow(b);
                break;
            }
            for (int r = queue->FirstRow(b); r < queue->EndRow(b); r++) {
                FinishRow(r, queue->Row(b, r), width, height, options, &statistics);
            }
            queue->Release(b);
        }
    }
    if (std::exception_ptr failure = queue->Failure()) {
        std::rethrow_exception(failure);
    }
    // The workers are joined: their counts are final.
    for (const auto& fitter : fitters) {
        if (fitter) {
            unfitted += fitter->Unfitted();
        }
    }
    if (leftFrom < height) {
        FitRowsHere(tables, leftFrom, height, options, &statistics, &unfitted);
    }
    PixelLoopStatistics result = statistics.Result();
    result.unfitted = unfitted;
    return result;
}

}  // namespace

PixelLoopStatistics CalculatePixelPolynomials(const std::vector<SurfacePair>& pairs, int order,
                                              int width, int height, float* const* matrices,
                                              const PixelLoopOptions& options) {
    // A table without pixels may still have billions of rows (or columns): it is
    // not walked row by row, and its rows are reported done at once.
    if (width == 0 || height == 0) {
        if (options.progress && height > 0) {
            options.progress(height, height);
        }
        return PixelLoopStatistics{0.0f, 1.0e6f, -1.0e6f};
    }
    Tables tables;
    MakeTables(pairs, order, width, matrices, &tables);
    int threads = options.threads >= 1 ? options.threads : PixelLoopThreads();
    threads = std::min(std::min(threads, kMostThreads), height);
    if (threads <= 1) {
        return RunOnCallerThread(tables, height, options);
    }
    return RunOnWorkers(tables, height, threads, options);
}

void CHeightCalibration::CalculateCoefficientMatrices(int newWidth, int newHeight,
                                                      double* avgChiSquare, double* minChiSquare,
                                                      double* maxChiSquare) {
    CalculateCoefficientMatrices(newWidth, newHeight, avgChiSquare, minChiSquare, maxChiSquare,
                                 CalculatePixelPolynomials);
}

}  // namespace tablebuilder
