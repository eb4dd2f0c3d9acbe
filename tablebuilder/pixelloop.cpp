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
#include <thread>
#include <utility>

#include "evaluaterow.h"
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
    // columnPowers[e*width + c] = IntegerPower(c, e) for e = 0..topX, widened
    // to double (exactly) once here rather than for every term of every row.
    std::vector<double> columnPowers;
    float* const* matrices = nullptr;
    // The surface evaluation for the widest vectors that the loop uses.
    const evaluaterow::Entries* evaluation = nullptr;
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
        double* powers = tables->columnPowers.data() + static_cast<std::size_t>(e) * width;
        for (int c = 0; c < width; c++) {
            powers[c] = static_cast<double>(IntegerPower(static_cast<float>(c), e));
        }
    }
}

// The work arrays of one thread, made on the caller's thread before the loop.
class RowFitter {
  public:
    explicit RowFitter(const Tables& planeTables)
        : tables(planeTables),
          fits(planeTables.planes, planeTables.order),
          rowPowers(static_cast<std::size_t>(planeTables.topY + 1)),
          phaseValues(static_cast<std::size_t>(planeTables.planes) * planeTables.width),
          heightValues(static_cast<std::size_t>(planeTables.planes) * planeTables.width),
          coefficients(static_cast<std::size_t>(planeTables.order) * planeTables.width) {}

    // Fits the pixels of row r; chiSquares[c] receives pixel c's chi-square.
    void FitRow(int r, double* chiSquares) {
        const Tables& t = tables;
        const int width = t.width;
        const int planes = t.planes;
        const float row = static_cast<float>(r);
        for (int e = 0; e <= t.topY; e++) {
            rowPowers[e] = IntegerPower(row, e);
        }
        for (int i = 0; i < planes; i++) {
            const std::size_t offset = static_cast<std::size_t>(i) * width;
            t.evaluation->evaluateRow(t.phase[i], width, t.columnPowers.data(), rowPowers.data(),
                                      phaseValues.data() + offset);
            t.evaluation->evaluateRow(t.height[i], width, t.columnPowers.data(), rowPowers.data(),
                                      heightValues.data() + offset);
        }

        // The fits read every pixel's phases (scaled) and heights straight
        // from the evaluated rows.  A pixel whose phase (or a power of it up
        // to order - 1) is not finite cannot be decomposed, which would end
        // the process: it is left unfitted, not-a-number throughout.
        const PolyFitColumns columns{phaseValues.data(), heightValues.data(),
                                     static_cast<std::size_t>(width), kPhaseScale};
        const PolyFitResults results{coefficients.data(), static_cast<std::size_t>(width),
                                     chiSquares};
        fits.Fit(columns, width, results, &unfitted);

        // Coefficient k / 64^k of every pixel to matrix k.
        const std::size_t rowStart = static_cast<std::size_t>(r) * static_cast<std::size_t>(width);
        double power = 1.0;
        for (int k = 0; k < t.order; ++k) {
            const double* a = coefficients.data() + static_cast<std::size_t>(k) * width;
            float* matrix = t.matrices[k] + rowStart;
            for (int c = 0; c < width; c++) {
                matrix[c] = static_cast<float>(a[c] / power);
            }
            power *= kPhaseUnscale;
        }
    }

    // Pixels of this fitter's rows that could not be fitted.
    int Unfitted() const { return unfitted; }

  private:
    const Tables& tables;
    PolyFitBatch fits;
    std::vector<float> rowPowers;
    std::vector<float> phaseValues;    // [i*width + c]: plane i's phase at column c
    std::vector<float> heightValues;   // [i*width + c]: plane i's height at column c
    std::vector<double> coefficients;  // [k*width + c]: coefficient k+1 of pixel c
    int unfitted = 0;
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

// Hands the row's chi-squares to the statistics and the map.
void SumRow(int r, const double* chiSquares, int width, const PixelLoopOptions& options,
            Statistics* statistics) {
    statistics->AddRow(chiSquares, width);
    if (options.chiSquareMap != nullptr && width > 0) {
        std::memcpy(options.chiSquareMap + static_cast<std::size_t>(r) * width, chiSquares,
                    sizeof(double) * static_cast<std::size_t>(width));
    }
}

// ... and to the progress as well.
void FinishRow(int r, const double* chiSquares, int width, int height,
               const PixelLoopOptions& options, Statistics* statistics) {
    SumRow(r, chiSquares, width, options, statistics);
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
// finished block's chi-squares wait in a ring of slots until they are summed;
// a worker takes a block only when its slot is free.  The statistics are
// summed block after block in row-major order by whichever worker finishes
// the block that is due (one at a time), so that no thread waits for a thread
// that is not running; the caller's thread only reports the summed rows.  A
// thread is woken only when it waits: the caller for more summed rows, one
// worker for each slot freed.
class BlockQueue {
  public:
    BlockQueue(int tableWidth, int tableHeight, int blockRows, int slotCount,
               const PixelLoopOptions& loopOptions)
        : width(tableWidth),
          height(tableHeight),
          rowsPerBlock(blockRows),
          blocks(
              static_cast<int>((static_cast<long long>(tableHeight) + blockRows - 1) / blockRows)),
          slots(slotCount),
          options(loopOptions),
          // Not cleared: every row is written by its fit before it is summed,
          // so the pages are first touched by the workers, not one by one here.
          chiSquares(
              new double[static_cast<std::size_t>(slotCount) * static_cast<std::size_t>(blockRows) *
                         static_cast<std::size_t>(tableWidth)]),
          finished(static_cast<std::size_t>(slotCount), 0) {}

    int Blocks() const { return blocks; }
    int FirstRow(int b) const { return b * rowsPerBlock; }
    int EndRow(int b) const { return std::min(height, (b + 1) * rowsPerBlock); }

    // Where the chi-squares of row r of block b go.
    double* Row(int b, int r) {
        const std::size_t slot = static_cast<std::size_t>(b % slots);
        const std::size_t offset = slot * static_cast<std::size_t>(rowsPerBlock) +
                                   static_cast<std::size_t>(r - FirstRow(b));
        return chiSquares.get() + offset * static_cast<std::size_t>(width);
    }

    // A worker joins, before it starts.
    void Join() {
        std::lock_guard<std::mutex> lock(mutex);
        ++workers;
    }

    // A worker is done (or could not make its work arrays and took nothing);
    // it touches nothing of the queue after.
    void Leave() {
        std::lock_guard<std::mutex> lock(mutex);
        if (--workers == 0) {
            summedMore.notify_all();
        }
    }

    // On the caller's thread: waits until every worker has left.
    void WaitForWorkers() {
        std::unique_lock<std::mutex> lock(mutex);
        while (workers > 0) {
            callerWaits = true;
            summedMore.wait(lock);
            callerWaits = false;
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

    // On a worker: block b is fitted.  When it is the block due, this worker
    // sums it, and every finished block after it, in order.
    void Finish(int b) {
        std::unique_lock<std::mutex> lock(mutex);
        finished[static_cast<std::size_t>(b % slots)] = 1;
        if (summing || b != summed) {
            return;  // the worker that sums takes it in its turn
        }
        summing = true;
        while (summed < blocks && finished[static_cast<std::size_t>(summed % slots)] != 0) {
            const int due = summed;
            lock.unlock();
            for (int r = FirstRow(due); r < EndRow(due); r++) {
                SumRow(r, Row(due, r), width, options, &statistics);
            }
            lock.lock();
            finished[static_cast<std::size_t>(due % slots)] = 0;
            summed = due + 1;
            const bool wakeWorkers = workersWaiting > 0;
            const bool wakeCaller = callerWaits && (summed >= callerWants || summed == blocks);
            if (wakeWorkers || wakeCaller) {
                lock.unlock();
                if (wakeWorkers) {
                    // One slot is free: one worker can take a block.  Waking
                    // them all would have the rest go back to sleep, and while
                    // the ring is full that happens at every block, which
                    // keeps the processors from the block that is due.
                    slotFreed.notify_one();
                }
                if (wakeCaller) {
                    summedMore.notify_one();
                }
                lock.lock();
            }
        }
        summing = false;
    }

    // On the caller's thread: waits until more than count blocks are summed,
    // and returns how many are; it is woken only once at least wanted blocks
    // (or all of them) are summed, but returns more than count blocks as soon as
    // it wakes for another reason.  Returns count when a worker failed
    // (Failure), or when no worker is left: then nobody takes a block any more,
    // and none is being summed.
    int WaitForMoreThan(int count, int wanted) {
        std::unique_lock<std::mutex> lock(mutex);
        callerWants = std::max(count + 1, wanted);
        while (summed <= count && workers > 0 && !failure) {
            callerWaits = true;
            summedMore.wait(lock);
            callerWaits = false;
        }
        if (summed <= count) {
            stopped = true;
            stopping = true;
        }
        return summed;
    }

    // On a worker: the exception that ended its blocks.  The loop stops, and
    // the caller's thread rethrows the first such exception once all are joined.
    void Fail(std::exception_ptr exception) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure) {
                failure = exception;
            }
            stopped = true;
            stopping = true;
        }
        slotFreed.notify_all();
        summedMore.notify_one();
    }
    std::exception_ptr Failure() {
        std::lock_guard<std::mutex> lock(mutex);
        return failure;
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

    // The statistics of the summed blocks; read once the workers are joined.
    Statistics& Summed() { return statistics; }

  private:
    const int width;
    const int height;
    const int rowsPerBlock;
    const int blocks;
    const int slots;
    const PixelLoopOptions& options;
    std::unique_ptr<double[]> chiSquares;  // [(slot*rowsPerBlock + row in block)*width + c]
    std::vector<char> finished;            // per slot: its block is fitted and not yet summed
    Statistics statistics;                 // of blocks 0 .. summed-1, by the summing worker
    std::mutex mutex;
    std::condition_variable slotFreed;
    std::condition_variable summedMore;
    int next = 0;    // the next block to hand out
    int summed = 0;  // blocks summed so far
    int workers = 0;
    int workersWaiting = 0;
    bool summing = false;  // a worker is summing
    bool callerWaits = false;
    int callerWants = 1;  // the caller is woken once this many blocks are summed
    bool stopped = false;
    std::atomic<bool> stopping{false};  // Stop or Fail: blocks in hand are dropped
    std::exception_ptr failure;
};

// Stops the workers and waits for them however the caller's thread leaves the
// loop.
class Workers {
  public:
    Workers(BlockQueue& blockQueue, const Tables& loopTables, ThreadPool& threadPool)
        : queue(blockQueue), tables(loopTables), pool(threadPool) {}
    ~Workers() {
        queue.Stop();
        queue.WaitForWorkers();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Gives the blocks to up to fitters->size() threads of the pool, each
    // making its work arrays in its own element of *fitters and fitting blocks
    // with them.  A thread whose work arrays cannot be made takes no block.
    void Start(std::vector<std::unique_ptr<RowFitter>>* fitters) {
        const int members = std::min(pool.Size(), static_cast<int>(fitters->size()));
        for (int t = 0; t < members; t++) {
            queue.Join();
        }
        for (int t = 0; t < members; t++) {
            pool.AddTask([this, fitters, t] { Work(&(*fitters)[static_cast<std::size_t>(t)]); });
        }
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
    ThreadPool& pool;
};

// Blocks per thread: enough that the threads end close together.
constexpr int kBlocksPerThread = 48;
// Slots of the ring per thread: how far the others may run ahead of a late block.
constexpr int kSlotsPerThread = 8;
// The fewest pixels of a block, which keeps the hand-over small against the work,
// and the most (unless one row holds more), which keeps the ring small.
constexpr int kLeastBlockPixels = 1024;
constexpr int kMostBlockPixels = 65536;
// How often the caller's thread reports the rows done, at most.
constexpr int kReports = 64;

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
    std::unique_ptr<ThreadPool> own;  // threads of the loop's own, without the caller's pool
    try {
        fitters.resize(static_cast<std::size_t>(threads));
        queue = std::make_unique<BlockQueue>(width, height, rowsPerBlock, slots, options);
        if (options.pool == nullptr) {
            own = std::make_unique<ThreadPool>(threads);
        }
    } catch (const std::bad_alloc&) {
        return RunOnCallerThread(tables, height, options);
    }
    int unfitted = 0;
    int summed = 0;  // blocks summed, and their rows reported
    // The caller's thread is woken for about kReports reports of the rows done
    // (each wake takes a processor from a worker for a moment).
    const int reportBlocks = std::max(1, queue->Blocks() / kReports);
    {
        Workers workers(*queue, tables, options.pool != nullptr ? *options.pool : *own);
        workers.Start(&fitters);
        while (summed < queue->Blocks()) {
            const int now = queue->WaitForMoreThan(summed, summed + reportBlocks);
            if (now == summed) {
                // No worker left (none could start, or make its work arrays),
                // or one failed: the caller's thread fits the rest, unless one
                // failed.
                break;
            }
            if (options.progress) {
                for (int r = queue->FirstRow(summed); r < queue->EndRow(now - 1); r++) {
                    options.progress(r + 1, height);
                }
            }
            summed = now;
        }
    }
    if (std::exception_ptr failure = queue->Failure()) {
        std::rethrow_exception(failure);
    }
    // The workers are joined: their counts and sums are final.
    for (const auto& fitter : fitters) {
        if (fitter) {
            unfitted += fitter->Unfitted();
        }
    }
    Statistics& statistics = queue->Summed();
    if (summed < queue->Blocks()) {
        FitRowsHere(tables, queue->FirstRow(summed), height, options, &statistics, &unfitted);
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
    tables.evaluation = &evaluaterow::EntriesFor(options.registerBits);
    int threads = options.threads >= 1 ? options.threads : PixelLoopThreads();
    threads = std::min(std::min(threads, kMostThreads), height);
    if (threads <= 1) {
        return RunOnCallerThread(tables, height, options);
    }
    return RunOnWorkers(tables, height, threads, options);
}

}  // namespace tablebuilder
