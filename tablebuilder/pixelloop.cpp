#include "pixelloop.h"

#include <algorithm>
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
#include "surfaceterms.h"

namespace {

// The fit works on the phase divided by 64, which keeps the powers of typical
// unwrapped phases near 1.
constexpr double kPhaseScale = 0.015625;
constexpr double kPhaseUnscale = 64.0;

// Rows that may be finished ahead of the row being summed, per thread.
constexpr int kRowsAheadPerThread = 4;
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
    // columnPowers[e*width + c] = IntegerPower(c, e) for e = 0..topX, widened
    // to double (exactly) once here rather than for every term of every row.
    std::vector<double> columnPowers;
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
        tables->phase.push_back(TermsOf(pair.phaseSurface));
        tables->height.push_back(TermsOf(pair.heightSurface));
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

// Eight columns' values in single and in double precision.
typedef float EightFloats __attribute__((vector_size(32), aligned(4)));
typedef double EightDoubles __attribute__((vector_size(64), aligned(8)));

// values[c] = Evaluate(surface, c, row) for c = 0..width-1, given the powers of
// the row.  The running sums are kept per column in single precision and every
// term is added as Evaluate adds it: (p*c_k)*q + sum in double, then rounded.
// The columns are independent: they are taken eight to a vector, in blocks of
// kChains vectors whose sums stay in registers through all terms, so that
// the conversions of independent sums overlap.  The code is compiled for the
// processor's vectors (chosen when the plug-in loads); every column sees the
// same operations, and no multiply-add contraction, whatever the width.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void EvaluateRow(const SurfaceTerms& terms, const Tables& tables, const float* rowPowers,
                 float* values) {
    constexpr int kChains = 8;
    constexpr int kBlock = 8 * kChains;
    const int width = tables.width;
    const double* const powers = tables.columnPowers.data();
    int first = 0;
    for (; first + kBlock <= width; first += kBlock) {
        EightFloats sums[kChains];
        for (int v = 0; v < kChains; v++) {
            sums[v] = EightFloats{};
        }
        for (int k = 1; k <= terms.count; k++) {
            const double* p =
                powers + static_cast<std::size_t>(terms.xExponents[k]) * width + first;
            const double coefficient = terms.coefficients[k - 1];
            const double q = static_cast<double>(rowPowers[terms.yExponents[k]]);
            for (int v = 0; v < kChains; v++) {
                EightDoubles pv;
                std::memcpy(&pv, p + 8 * v, sizeof pv);
                const EightDoubles sum = __builtin_convertvector(sums[v], EightDoubles);
                sums[v] = __builtin_convertvector(pv * coefficient * q + sum, EightFloats);
            }
        }
        std::memcpy(values + first, sums, sizeof sums);
    }
    for (int c = first; c < width; c++) {
        float sum = 0.0f;
        for (int k = 1; k <= terms.count; k++) {
            const double p = powers[static_cast<std::size_t>(terms.xExponents[k]) * width + c];
            const double q = static_cast<double>(rowPowers[terms.yExponents[k]]);
            sum = static_cast<float>(p * terms.coefficients[k - 1] * q + static_cast<double>(sum));
        }
        values[c] = sum;
    }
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
          coefficients_(static_cast<std::size_t>(tables.order) * tables.width) {}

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

        // The fits read every pixel's phases (scaled) and heights straight
        // from the evaluated rows.  A pixel whose phase (or a power of it up
        // to order - 1) is not finite cannot be decomposed, which would end
        // the process: it is left unfitted, not-a-number throughout.
        const PolyFitColumns columns{phaseValues_.data(), heightValues_.data(),
                                     static_cast<std::size_t>(width), kPhaseScale};
        const PolyFitResults results{coefficients_.data(), static_cast<std::size_t>(width),
                                     chiSquares};
        fits_.Fit(columns, width, results, &unfitted_);

        // Coefficient k / 64^k of every pixel to matrix k.
        const std::size_t rowStart = static_cast<std::size_t>(r) * static_cast<std::size_t>(width);
        double power = 1.0;
        for (int k = 0; k < t.order; ++k) {
            const double* a = coefficients_.data() + static_cast<std::size_t>(k) * width;
            float* matrix = t.matrices[k] + rowStart;
            for (int c = 0; c < width; c++) {
                matrix[c] = static_cast<float>(a[c] / power);
            }
            power *= kPhaseUnscale;
        }
    }

    // Pixels of this fitter's rows that could not be fitted.
    int Unfitted() const { return unfitted_; }

  private:
    const Tables& tables_;
    PolyFitBatch fits_;
    std::vector<float> rowPowers_;
    std::vector<float> phaseValues_;    // [i*width + c]: plane i's phase at column c
    std::vector<float> heightValues_;   // [i*width + c]: plane i's height at column c
    std::vector<double> coefficients_;  // [k*width + c]: coefficient k+1 of pixel c
    int unfitted_ = 0;
};

// The statistics, taken pixel by pixel in row-major order.
class Statistics {
  public:
    void AddRow(const double* chiSquares, int width) {
        for (int c = 0; c < width; c++) {
            const double chisq = chiSquares[c];
            stats_.sum = static_cast<float>(static_cast<double>(stats_.sum) + chisq);
            if (chisq > stats_.largest) {
                stats_.largest = static_cast<float>(chisq);
            }
            if (chisq < stats_.smallest) {
                stats_.smallest = static_cast<float>(chisq);
            }
        }
    }
    PixelLoopStatistics Result() const { return stats_; }

  private:
    PixelLoopStatistics stats_{0.0f, 1.0e6f, -1.0e6f};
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

PixelLoopStatistics RunOnCallerThread(const Tables& tables, int height,
                                      const PixelLoopOptions& options) {
    RowFitter fitter(tables);
    std::vector<double> chiSquares(static_cast<std::size_t>(tables.width));
    Statistics statistics;
    for (int r = 0; r < height; r++) {
        fitter.FitRow(r, chiSquares.data());
        FinishRow(r, chiSquares.data(), tables.width, height, options, &statistics);
    }
    PixelLoopStatistics result = statistics.Result();
    result.unfitted = fitter.Unfitted();
    return result;
}

// Rows handed out to worker threads in order.  A finished row's chi-squares
// wait in a ring of slots until the caller's thread has summed them; a worker
// takes a row only when its slot is free, so at most the ring's rows are ahead.
class RowQueue {
  public:
    RowQueue(int width, int height, int slots)
        : width_(width),
          height_(height),
          slots_(slots),
          chiSquares_(static_cast<std::size_t>(slots) * static_cast<std::size_t>(width)),
          finished_(static_cast<std::size_t>(slots), 0) {}

    // The next row to fit, or -1 when there is none (or the loop is stopped).
    int Take() {
        std::unique_lock<std::mutex> lock(mutex_);
        slotFreed_.wait(
            lock, [this] { return stopped_ || next_ >= height_ || next_ < summed_ + slots_; });
        if (stopped_ || next_ >= height_) {
            return -1;
        }
        return next_++;
    }

    double* Slot(int r) {
        return chiSquares_.data() + static_cast<std::size_t>(r % slots_) * width_;
    }

    void Finish(int r) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_[static_cast<std::size_t>(r % slots_)] = 1;
        }
        rowFinished_.notify_one();
    }

    // On the caller's thread: waits for row r (the next one to sum); false
    // when a worker failed instead.
    bool WaitFor(int r) {
        std::unique_lock<std::mutex> lock(mutex_);
        rowFinished_.wait(lock, [this, r] {
            return failure_ || finished_[static_cast<std::size_t>(r % slots_)] != 0;
        });
        return !failure_;
    }

    // On a worker: the exception that ended its rows.  The loop stops, and the
    // caller's thread rethrows the first such exception once all are joined.
    void Fail(std::exception_ptr failure) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!failure_) {
                failure_ = failure;
            }
            stopped_ = true;
        }
        slotFreed_.notify_all();
        rowFinished_.notify_all();
    }
    std::exception_ptr Failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

    // On the caller's thread: row r is summed and its slot free again.
    void Release(int r) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_[static_cast<std::size_t>(r % slots_)] = 0;
            summed_ = r + 1;
        }
        slotFreed_.notify_all();
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        slotFreed_.notify_all();
    }

  private:
    const int width_;
    const int height_;
    const int slots_;
    std::vector<double> chiSquares_;  // [slot*width + c]
    std::vector<char> finished_;      // per slot: its row is fitted and not yet summed
    std::mutex mutex_;
    std::condition_variable slotFreed_;
    std::condition_variable rowFinished_;
    int next_ = 0;    // the next row to hand out
    int summed_ = 0;  // rows summed so far
    bool stopped_ = false;
    std::exception_ptr failure_;
};

// Stops and joins the workers however the caller's thread leaves the loop.
class Workers {
  public:
    explicit Workers(RowQueue& queue) : queue_(queue) {}
    ~Workers() {
        queue_.Stop();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Starts a thread that fits rows with fitter; false when it cannot start.
    bool Start(RowFitter* fitter) {
        try {
            threads_.emplace_back([this, fitter] {
                try {
                    for (int r = queue_.Take(); r >= 0; r = queue_.Take()) {
                        fitter->FitRow(r, queue_.Slot(r));
                        queue_.Finish(r);
                    }
                } catch (...) {
                    // A fatal-error handler of the program's own may throw.
                    queue_.Fail(std::current_exception());
                }
            });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
    int Count() const { return static_cast<int>(threads_.size()); }

  private:
    RowQueue& queue_;
    std::vector<std::thread> threads_;
};

PixelLoopStatistics RunOnWorkers(const Tables& tables, int height, int threads,
                                 const PixelLoopOptions& options) {
    // Every allocation happens here, on the caller's thread.  When memory
    // runs short, fewer threads share the rows.
    std::vector<std::unique_ptr<RowFitter>> fitters;
    try {
        fitters.reserve(static_cast<std::size_t>(threads));
        for (int t = 0; t < threads; t++) {
            fitters.push_back(std::make_unique<RowFitter>(tables));
        }
    } catch (const std::bad_alloc&) {
        if (fitters.size() < 2) {
            fitters.clear();
            return RunOnCallerThread(tables, height, options);
        }
    }
    threads = static_cast<int>(fitters.size());
    const int slots = std::min(height, kRowsAheadPerThread * threads);
    RowQueue queue(tables.width, height, slots);
    Statistics statistics;
    bool ran = false;
    {
        Workers workers(queue);
        for (int t = 0; t < threads; t++) {
            if (!workers.Start(fitters[static_cast<std::size_t>(t)].get())) {
                break;
            }
        }
        ran = workers.Count() > 0;
        if (!ran) {
            // Not one thread could start: the caller's thread does it all.
            queue.Stop();
        } else {
            for (int r = 0; r < height; r++) {
                if (!queue.WaitFor(r)) {
                    break;
                }
                FinishRow(r, queue.Slot(r), tables.width, height, options, &statistics);
                queue.Release(r);
            }
        }
    }
    if (std::exception_ptr failure = queue.Failure()) {
        std::rethrow_exception(failure);
    }
    if (ran) {
        // The workers are joined: their counts are final.
        PixelLoopStatistics result = statistics.Result();
        for (const auto& fitter : fitters)
            result.unfitted += fitter->Unfitted();
        return result;
    }
    return RunOnCallerThread(tables, height, options);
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
