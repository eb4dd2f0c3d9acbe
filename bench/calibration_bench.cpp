// Stage timings of a calibration run on the plane files of one folder:
//
//     calibration_bench DIR WIDTH HEIGHT NO_IMG ORDER INTP_ORDER [benchmark flags]
//
// ReadPlanes reads the plane files, SurfaceFits fits every plane's phase and
// height surfaces, PixelLoop/threads:N fits every pixel with N threads, Save
// writes the coefficient file.  The Reference stages time the straightforward
// surface fit and pixel loop that the fast forms replace.  PixelFits times the
// per-pixel fits alone on evaluated rows, FitOperations counts the operations
// that the fits prescribe per pixel (with the kernel over a counting number
// type), Clock measures the clock and Divider the throughput of packed
// divisions and square roots at each register width.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__linux__)
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "coefficientfile.h"
#include "heightcalibration.h"
#include "numeric/polyfitbatch.h"
#include "numeric/svdkernel.h"
#include "numeric/unitarrays.h"
#include "pixelloop.h"
#include "planefile.h"
#include "polynomialsurface.h"
#include "reference.h"

using namespace tablebuilder;

namespace {

// main fills this from the command line before a benchmark runs, and the stages only read it
// afterwards. The dimensions size the buffers here, so they must match the surfaces that
// FittedSurfaces keeps from its first call.
struct Workload {
    std::string dir;
    int width = 0;
    int height = 0;
    int planes = 0;
    int order = 0;
    int intpOrder = 0;
};

Workload workload;

// The files are numbered from 1 while the result is indexed from 0: plane1.txt becomes planes[0].
// A file that cannot be opened ends the whole program with status 2, so a returned list has one
// entry for each plane asked for.
std::vector<std::vector<planefile::PlaneSample>> ReadPlanes() {
    std::vector<std::vector<planefile::PlaneSample>> planes;
    for (int k = 1; k <= workload.planes; k++) {
        const std::string name = workload.dir + "/plane" + std::to_string(k) + ".txt";
        std::FILE* file = std::fopen(name.c_str(), "r");
        if (file == nullptr) {
            std::fprintf(stderr, "cannot open %s\n", name.c_str());
            std::exit(2);
        }
        // The entry is added before the read, so a file that yields no samples still keeps its
        // place and later planes do not shift down.
        planes.emplace_back();
        planefile::ReadSamples(file, &planes.back());
        std::fclose(file);
    }
    return planes;
}

// The fitted surfaces of every plane, made once.
class Surfaces {
  public:
    // Both surfaces of a plane take the same points and differ only in the fitted value. The phase
    // order comes from the command line and the height order is fixed at 3; SurfaceFits uses the
    // same two orders, so its timings match this work.
    Surfaces() {
        for (const auto& samples : ReadPlanes()) {
            auto phase = std::make_unique<PolynomialSurface>();
            auto height = std::make_unique<PolynomialSurface>();
            for (const planefile::PlaneSample& s : samples) {
                phase->AddPoint(SurfacePoint{s.x, s.y, s.phase});
                height->AddPoint(SurfacePoint{s.x, s.y, s.height});
            }
            double error = 0.0;
            phase->Fit(workload.intpOrder, error);
            height->Fit(3, error);
            pairs.push_back(SurfacePair{std::move(phase), std::move(height)});
        }
    }
    std::vector<SurfacePair> pairs;
};

// The static is built on the first call, which reads and fits all planes, and is then shared by
// the later stages. Callers fetch it before their timed loop so that this one-off cost stays out
// of the measurement.
Surfaces& FittedSurfaces() {
    static Surfaces surfaces;
    return surfaces;
}

// The output buffers of a pixel loop: one image of floats for each unit of workload.order. For
// order 4 and a 640 x 480 image that is 4 buffers of 307200 floats.
class Matrices {
  public:
    // The width is widened to size_t before it is multiplied, so a large image is not computed in
    // int.
    Matrices()
        : storage(static_cast<std::size_t>(workload.order),
                  std::vector<float>(static_cast<std::size_t>(workload.width) * workload.height)) {
        for (auto& m : storage) {
            pointers.push_back(m.data());
        }
    }
    std::vector<std::vector<float>> storage;
    // These point into the buffers of storage, which owns them. Resizing an inner vector, or
    // copying a Matrices and dropping the original, would leave them dangling.
    std::vector<float*> pointers;
};

// The cast comes before the product: 50000 x 50000 is 2.5e9, which a 32-bit int cannot hold.
double Pixels() {
    return static_cast<double>(workload.width) * workload.height;
}

void BM_ReadPlanes(benchmark::State& state) {
    // Summed over all iterations, because a kIsRate counter is divided by the measured time of the
    // whole run and not of one iteration.
    std::size_t samples = 0;
    for (auto _ : state) {
        auto planes = ReadPlanes();
        for (const auto& p : planes) {
            samples += p.size();
        }
        benchmark::DoNotOptimize(planes);
    }
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}

// The coordinates and values of every plane as the surface fit takes them.
struct FitInput {
    // Parallel arrays: element i of all four belongs to the same sample, so they must grow
    // together.
    std::vector<double> x, y, phase, height;
};

// Reads the plane files anew and splits the samples into the separate arrays that the fit
// functions take by pointer. It runs before the timed loop, so file reading is not part of the fit
// timings.
std::vector<FitInput> FitInputs() {
    std::vector<FitInput> inputs;
    for (const auto& samples : ReadPlanes()) {
        FitInput in;
        for (const planefile::PlaneSample& s : samples) {
            in.x.push_back(s.x);
            in.y.push_back(s.y);
            in.phase.push_back(s.phase);
            in.height.push_back(s.height);
        }
        inputs.push_back(std::move(in));
    }
    return inputs;
}

// The fit is a template argument, so the fast and the reference form run through identical
// surrounding code and their times can be compared directly. The arguments are x, y, the values,
// the chi-square result, the number of points and the order.
template <double* (*Fit)(double*, double*, double*, double*, int, int)>
void SurfaceFits(benchmark::State& state) {
    std::vector<FitInput> inputs = FitInputs();
    for (auto _ : state) {
        for (FitInput& in : inputs) {
            const int count = static_cast<int>(in.x.size());
            double chisq = 0.0;
            double* c =
                Fit(in.x.data(), in.y.data(), in.phase.data(), &chisq, count, workload.intpOrder);
            // The caller owns the returned coefficients and must free them in each iteration, or
            // memory would grow with the iteration count. The release is inside the timed region
            // for both forms alike. A null result leaves nothing to free.
            if (c != nullptr) {
                freedvector(c);
            }
            c = Fit(in.x.data(), in.y.data(), in.height.data(), &chisq, count, 3);
            if (c != nullptr) {
                freedvector(c);
            }
        }
    }
}

void BM_SurfaceFits(benchmark::State& state) {
    SurfaceFits<dsurffit>(state);
}
void BM_SurfaceFitsReference(benchmark::State& state) {
    SurfaceFits<ReferenceSurfFit>(state);
}

// Surfaces and output buffers are prepared before the loop, so an iteration times only
// CalculatePixelPolynomials. All iterations write into the same buffers.
void BM_PixelLoop(benchmark::State& state) {
    Surfaces& surfaces = FittedSurfaces();
    Matrices matrices;
    PixelLoopOptions options;
    // The benchmark argument that main registers with Arg; it also appears in the reported name,
    // as in PixelLoop/threads:4.
    options.threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        PixelLoopStatistics stats =
            CalculatePixelPolynomials(surfaces.pairs, workload.order, workload.width,
                                      workload.height, matrices.pointers.data(), options);
        benchmark::DoNotOptimize(stats);
    }
    // main registers this stage with UseRealTime, so the rate is taken over elapsed time.
    // Processor time of the calling thread alone would leave out the work of the other threads.
    state.counters["pixels/s"] = benchmark::Counter(
        Pixels() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Takes the same surfaces, sizes and buffer layout as BM_PixelLoop, so that the two pixels/s
// figures describe the same job.
void BM_PixelLoopReference(benchmark::State& state) {
    Surfaces& surfaces = FittedSurfaces();
    Matrices matrices;
    for (auto _ : state) {
        PixelLoopStatistics stats =
            ReferencePixelLoop(surfaces.pairs, workload.order, workload.width, workload.height,
                               matrices.pointers.data(), nullptr);
        benchmark::DoNotOptimize(stats);
    }
    state.counters["pixels/s"] = benchmark::Counter(
        Pixels() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Rows of the workload spread over the image, evaluated as the pixel loop
// evaluates them: rows[r][i*width + c] holds plane i's phase (or height) at
// column c.
struct EvaluatedRows {
    // The outer index is the number of the sampled row, from 0, and not the image row it was taken
    // from.
    std::vector<std::vector<float>> phase;
    std::vector<std::vector<float>> height;
};

// Computes the inputs of the per-pixel fits ahead of time, so that stages using them leave out
// surface evaluation.
EvaluatedRows Evaluate(int rows) {
    Surfaces& surfaces = FittedSurfaces();
    EvaluatedRows out;
    const int width = workload.width;
    for (int n = 0; n < rows; n++) {
        // Multiplying before dividing spreads the rows evenly: with height 480 and 64 rows the
        // step is 7.5, so n = 1 gives row 7, n = 2 row 15 and n = 63 row 472. With fewer image
        // rows than samples some rows repeat.
        const int r = static_cast<int>(static_cast<long>(n) * workload.height / rows);
        std::vector<float> phase(static_cast<std::size_t>(workload.planes) * width);
        std::vector<float> height(phase.size());
        for (int i = 0; i < workload.planes; i++) {
            const SurfacePair& pair = surfaces.pairs[static_cast<std::size_t>(i)];
            for (int c = 0; c < width; c++) {
                // Planes follow one another in blocks of width values, so the points of one pixel
                // lie width elements apart.
                const std::size_t at = static_cast<std::size_t>(i) * width + c;
                phase[at] =
                    pair.phaseSurface->Evaluate(static_cast<float>(c), static_cast<float>(r));
                height[at] =
                    pair.heightSurface->Evaluate(static_cast<float>(c), static_cast<float>(r));
            }
        }
        out.phase.push_back(std::move(phase));
        out.height.push_back(std::move(height));
    }
    return out;
}

// Shared by BM_PixelFits and BM_FitOperations, so the measured cycles and the counted operations
// come from the same pixels.
constexpr int kSampleRows = 64;

// The per-pixel fits alone, side by side as the pixel loop runs them.
// The processor cycles this thread spends in user code, counted by the
// processor itself (independent of its clock at the time), where the system
// lets the process count them.
class CycleCounter {
  public:
    CycleCounter() {
#if defined(__linux__)
        // The zeroed attributes leave the disabled bit clear, so counting starts as soon as the
        // event is opened.
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_HARDWARE;
        attr.config = PERF_COUNT_HW_CPU_CYCLES;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        // Process 0 and processor -1 mean the calling thread on whichever processor it runs. A
        // refused call returns -1, which leaves fd negative and makes Read report that no count is
        // available.
        fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
#endif
    }
    ~CycleCounter() {
#if defined(__linux__)
        if (fd >= 0) {
            close(fd);
        }
#endif
    }
    // The object owns its descriptor; a copy would close the same number a second time.
    CycleCounter(const CycleCounter&) = delete;
    CycleCounter& operator=(const CycleCounter&) = delete;

    // The count so far; negative when the processor's count is not available.
    double Read() const {
#if defined(__linux__)
        unsigned long long count = 0;
        // A failed or short read falls through to -1, the same answer as for a counter that was
        // never opened.
        if (fd >= 0 && read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
            return static_cast<double>(count);
        }
#endif
        return -1.0;
    }

  private:
    int fd = -1;
};

// Rows, buffers and the PolyFitBatch are made before the first cycle reading. The same batch
// serves all rows and iterations, so its setup is not counted.
void BM_PixelFits(benchmark::State& state) {
    const EvaluatedRows rows = Evaluate(kSampleRows);
    const int width = workload.width;
    PolyFitBatch fits(workload.planes, workload.order);
    std::vector<double> coefficients(static_cast<std::size_t>(workload.order) * width);
    std::vector<double> chisq(static_cast<std::size_t>(width));
    const CycleCounter cycles;
    const double cyclesBefore = cycles.Read();
    for (auto _ : state) {
        int unfitted = 0;
        for (int n = 0; n < kSampleRows; n++) {
            // The width is given as the step between a pixel's points, matching the layout that
            // Evaluate writes. The factor 0.015625 is 1/64, the same one CountedPoints::X applies,
            // so timed and counted fits see equal abscissas.
            const PolyFitColumns data{rows.phase[n].data(), rows.height[n].data(),
                                      static_cast<std::size_t>(width), 0.015625};
            fits.Fit(
                data, width,
                PolyFitResults{coefficients.data(), static_cast<std::size_t>(width), chisq.data()},
                &unfitted);
        }
        benchmark::DoNotOptimize(chisq.data());
    }
    const double cyclesAfter = cycles.Read();
    const double pixels = static_cast<double>(kSampleRows) * width;
    // The first test drops the counter where the processor's count is not available; the second
    // also rejects a closing read that failed and gave -1.
    if (cyclesBefore >= 0 && cyclesAfter >= cyclesBefore) {
        state.counters["cycles/pixel"] =
            (cyclesAfter - cyclesBefore) / (pixels * static_cast<double>(state.iterations()));
    }
    // kIsRate alone would give pixels per second; kInvert turns it into seconds per pixel. One
    // million pixels in 0.25 s give 2.5e-7, which the console shows as 250n.
    state.counters["ns/pixel"] =
        benchmark::Counter(pixels * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // This and the next counter are shares of the same total, Together() plus Parted(), so they
    // can be compared with each other.
    state.counters["parted"] =
        static_cast<double>(fits.Parted()) / static_cast<double>(fits.Together() + fits.Parted());
    state.counters["held"] =
        static_cast<double>(fits.Held()) / static_cast<double>(fits.Together() + fits.Parted());
}

// A double that counts the arithmetic done with it.  Divisions by a unit
// weight and products with it are not counted: the fits fold them away.
struct OperationCounts {
    // Subtractions are counted with the additions; negations, comparisons and absolute values are
    // not counted.
    double additions = 0, multiplications = 0, divisions = 0, roots = 0;
};
// Global because the overloaded operators have no other place to keep a tally. It is updated
// without a lock, so the counting fit must stay on one thread.
OperationCounts counted;

struct Counted {
    double v = 0.0;
    // Marks a weight known to be exactly 1. It starts at CountedPoints::Sig, survives a division
    // of 1 by such a weight, and is lost in other results.
    bool unit = false;
    Counted() = default;
    // Explicit, so a plain double does not silently become a Counted value.
    explicit Counted(double value) : v(value) {}
};
// The operators and helpers are free functions in the namespace of Counted, where templates
// defined elsewhere find them through their argument types.
Counted operator+(Counted a, Counted b) {
    counted.additions++;
    return Counted(a.v + b.v);
}
Counted operator-(Counted a, Counted b) {
    counted.additions++;
    return Counted(a.v - b.v);
}
Counted operator-(Counted a) {
    return Counted(-a.v);
}
Counted operator*(Counted a, Counted b) {
    // A product with a unit weight keeps its value but costs nothing. The result is an ordinary
    // number, so later work with it is counted again.
    if (a.unit || b.unit)
        return Counted(a.v * b.v);
    counted.multiplications++;
    return Counted(a.v * b.v);
}
Counted operator/(Counted a, Counted b) {
    Counted out(a.v / b.v);
    if (b.unit) {
        // 1 divided by a unit weight is again a unit weight, so multiplying a value by 1/sig stays
        // free as well.
        out.unit = a.v == 1.0;
        return out;
    }
    counted.divisions++;
    return out;
}
// The compound forms go through the binary operators, so each is counted exactly once.
Counted& operator+=(Counted& a, Counted b) {
    return a = a + b;
}
Counted& operator*=(Counted& a, Counted b) {
    return a = a * b;
}
Counted& operator/=(Counted& a, Counted b) {
    return a = a / b;
}
bool operator<(Counted a, Counted b) {
    return a.v < b.v;
}
bool operator>(Counted a, Counted b) {
    return a.v > b.v;
}
bool operator>=(Counted a, Counted b) {
    return a.v >= b.v;
}
bool operator==(Counted a, Counted b) {
    return a.v == b.v;
}
bool operator!=(Counted a, Counted b) {
    return a.v != b.v;
}
Counted Abs(Counted a) {
    return Counted(std::fabs(a.v));
}
Counted Sqrt(Counted a) {
    counted.roots++;
    return Counted(std::sqrt(a.v));
}
// Comparisons of Counted give a plain bool, so choosing between two values is an ordinary
// conditional and is not counted.
Counted Select(bool mask, Counted a, Counted b) {
    return mask ? a : b;
}

// One pixel's points for the counting fit, with unit weights.
struct CountedPoints {
    // Borrowed: the evaluated rows must outlive this object.
    const EvaluatedRows* rows;
    int row;
    int column;
    // Points are numbered from 1. With width 640, point 3 of column 5 is element 2 * 640 + 5 =
    // 1285. The scaling is done on plain doubles before the value is wrapped, so it does not count
    // as an operation of the fit.
    Counted X(int i) const {
        const std::size_t at = static_cast<std::size_t>(i - 1) * workload.width + column;
        return Counted(static_cast<double>(rows->phase[row][at]) * 0.015625);
    }
    Counted Y(int i) const {
        const std::size_t at = static_cast<std::size_t>(i - 1) * workload.width + column;
        return Counted(static_cast<double>(rows->height[row][at]));
    }
    Counted Sig(int) const {
        Counted one(1.0);
        one.unit = true;
        return one;
    }
};

// The operations that the fits prescribe per pixel, over the sample rows
// (scripts/bench sets them against the divider's measured rates, Divider).
void BM_FitOperations(benchmark::State& state) {
    using namespace svdkernel;
    const EvaluatedRows rows = Evaluate(kSampleRows);
    const int ndata = workload.planes;
    const int n = workload.order;
    std::vector<Counted> u(static_cast<std::size_t>(ndata) * n), v(static_cast<std::size_t>(n) * n);
    std::vector<Counted> w(n + 1), e(n + 1), t(n + 1), a(n + 1), b(ndata + 1);
    counted = OperationCounts();
    double pixels = 0;
    for (auto _ : state) {
        for (int r = 0; r < kSampleRows; r++) {
            for (int c = 0; c < workload.width; c++) {
                const CountedPoints points{&rows, r, c};
                const Dense<Counted, kRunTimeSize> um{u.data(), n};
                const Dense<Counted, kRunTimeSize> vm{v.data(), n};
                PolyFitDesign<Counted, kRunTimeSize>(points, ndata, n, um, b.data());
                Counted anorm;
                SvdReduce<Counted, kRunTimeSize>(um, ndata, n, w.data(), vm, e.data(), &anorm);
                SvdPass at{n, 1};
                SvdDiagonalize<Counted, kRunTimeSize>(um, ndata, n, w.data(), vm, e.data(), anorm,
                                                      &at);
                Counted chisq;
                PolyFitFinish<Counted, kRunTimeSize>(points, ndata, n, um, vm, w.data(), b.data(),
                                                     t.data(), a.data(), &chisq);
                pixels++;
            }
        }
    }
    state.counters["additions/pixel"] = counted.additions / pixels;
    state.counters["multiplications/pixel"] = counted.multiplications / pixels;
    state.counters["divisions/pixel"] = counted.divisions / pixels;
    state.counters["roots/pixel"] = counted.roots / pixels;
}

// The thread's processor time in seconds, which a busy machine does not
// stretch.
double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Cycles of one 64-bit integer multiplication that waits for the one before:
// its latency, three cycles on the x86 cores of the last two decades (and
// what the processor's own cycle count says where the system gives it).
constexpr double kMultiplyLatency = 3.0;

// Seconds of a chain of 'count' dependent multiplications.
double MultiplyChainSeconds(long count) {
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    const double start = ThreadSeconds();
    for (long i = 0; i < count / 10; i++) {
#if defined(__GNUC__) && defined(__x86_64__)
        asm volatile(
            "imul %0, %0\n\timul %0, %0\n\timul %0, %0\n\timul %0, %0\n\timul %0, %0\n\t"
            "imul %0, %0\n\timul %0, %0\n\timul %0, %0\n\timul %0, %0\n\timul %0, %0"
            : "+r"(x));
#else
        for (int k = 0; k < 10; k++) {
            x *= x | 1;
            benchmark::DoNotOptimize(x);
        }
#endif
    }
    const double seconds = ThreadSeconds() - start;
    benchmark::DoNotOptimize(x);
    return seconds;
}

// The clock the core runs at while it works (turbo included): a chain of
// dependent multiplications timed in the thread's processor time, with the
// processor's own count of the cycles beside it where the system gives it.
void BM_Clock(benchmark::State& state) {
    constexpr long kMultiplications = 100000000;
    double seconds = 0;
    const CycleCounter cycles;
    const double cyclesBefore = cycles.Read();
    for (auto _ : state) {
        seconds += MultiplyChainSeconds(kMultiplications);
    }
    const double cyclesAfter = cycles.Read();
    const double count = static_cast<double>(kMultiplications) * static_cast<double>(state.iterations());
    state.counters["GHz"] = kMultiplyLatency * count / seconds / 1e9;
    if (cyclesBefore >= 0 && cyclesAfter > cyclesBefore) {
        state.counters["counted_GHz"] = (cyclesAfter - cyclesBefore) / seconds / 1e9;
        state.counters["multiply_cycles"] = (cyclesAfter - cyclesBefore) / count;
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
// Packed divisions and square roots of one register width, in kStreams
// independent chains, so that the unit takes a new instruction whenever it
// can: the seconds of 'rounds' instructions of each chain.
constexpr int kStreams = 10;

#define CALIB_DIVIDER_RATES(NAME, TARGET, VEC, SET1, DIV, SQRT, ADD, FIRST)          \
    __attribute__((target(TARGET))) double NAME(bool roots, long rounds) {          \
        VEC a[kStreams];                                                              \
        for (int i = 0; i < kStreams; i++) {                                          \
            a[i] = SET1(2.0 + i);                                                     \
        }                                                                             \
        const VEC d = SET1(1.0000001);                                                \
        const VEC one = SET1(1.0);                                                    \
        const double start = ThreadSeconds();                                         \
        if (roots) {                                                                  \
            for (long r = 0; r < rounds; r++) {                                       \
                for (int i = 0; i < kStreams; i++) {                                  \
                    a[i] = ADD(SQRT(a[i]), one);                                      \
                }                                                                     \
            }                                                                         \
        } else {                                                                      \
            for (long r = 0; r < rounds; r++) {                                       \
                for (int i = 0; i < kStreams; i++) {                                  \
                    a[i] = DIV(a[i], d);                                              \
                }                                                                     \
            }                                                                         \
        }                                                                             \
        const double seconds = ThreadSeconds() - start;                               \
        double sum = 0;                                                               \
        for (int i = 0; i < kStreams; i++) {                                          \
            sum += FIRST(a[i]);                                                       \
        }                                                                             \
        benchmark::DoNotOptimize(sum);                                                \
        return seconds;                                                               \
    }

CALIB_DIVIDER_RATES(Rates128, "sse2", __m128d, _mm_set1_pd, _mm_div_pd, _mm_sqrt_pd, _mm_add_pd,
                    _mm_cvtsd_f64)
CALIB_DIVIDER_RATES(Rates256, "avx", __m256d, _mm256_set1_pd, _mm256_div_pd, _mm256_sqrt_pd,
                    _mm256_add_pd, _mm256_cvtsd_f64)
// All lanes through the zero-masking form, whose unused operand is defined.
__attribute__((target("avx512f"))) inline __m512d Sqrt512(__m512d a) {
    return _mm512_maskz_sqrt_pd(static_cast<__mmask8>(0xFF), a);
}
CALIB_DIVIDER_RATES(Rates512, "avx512f", __m512d, _mm512_set1_pd, _mm512_div_pd, Sqrt512,
                    _mm512_add_pd, _mm512_cvtsd_f64)
#undef CALIB_DIVIDER_RATES
#endif

// The divider's throughput, measured: cycles per packed division and per
// packed square root at each register width the processor has (counters
// div_cycles/BITS, sqrt_cycles/BITS), at the clock measured between them
// (a chain of multiplications), and the best of the widths per lane
// (div_cycles/lane, sqrt_cycles/lane), from which scripts/bench derives the
// fit's floor.  The square root's chain adds one to each result, so that its
// operand never settles on a value of its own.
void BM_Divider(benchmark::State& state) {
#if defined(__GNUC__) && defined(__x86_64__)
    struct Width {
        int bits;
        bool present;
        double (*rates)(bool, long);
    };
    const Width widths[] = {{128, __builtin_cpu_supports("sse2") != 0, Rates128},
                            {256, __builtin_cpu_supports("avx") != 0, Rates256},
                            {512, __builtin_cpu_supports("avx512f") != 0, Rates512}};
    constexpr long kRounds = 2000000;
    constexpr long kMultiplications = 30000000;
    double bestDivision = 0, bestRoot = 0;
    for (auto _ : state) {
        for (const Width& w : widths) {
            if (!w.present) {
                continue;
            }
            // The median of five, each between two clock measurements.
            std::vector<double> divisions, roots;
            for (int repeat = 0; repeat < 5; repeat++) {
                const double before = MultiplyChainSeconds(kMultiplications);
                const double division = w.rates(false, kRounds);
                const double root = w.rates(true, kRounds);
                const double after = MultiplyChainSeconds(kMultiplications);
                const double hz = kMultiplyLatency * 2.0 * kMultiplications / (before + after);
                const double instructions = static_cast<double>(kRounds) * kStreams;
                divisions.push_back(division * hz / instructions);
                roots.push_back(root * hz / instructions);
            }
            std::sort(divisions.begin(), divisions.end());
            std::sort(roots.begin(), roots.end());
            const double division = divisions[2], root = roots[2];
            const std::string bits = std::to_string(w.bits);
            state.counters["div_cycles/" + bits] = division;
            state.counters["sqrt_cycles/" + bits] = root;
            const double lanes = w.bits / 64.0;
            if (bestDivision == 0 || division / lanes < bestDivision) {
                bestDivision = division / lanes;
            }
            if (bestRoot == 0 || root / lanes < bestRoot) {
                bestRoot = root / lanes;
            }
        }
    }
    state.counters["div_cycles/lane"] = bestDivision;
    state.counters["sqrt_cycles/lane"] = bestRoot;
#else
    for (auto _ : state) {
    }
    state.SkipWithError("the divider is measured on x86-64 only");
#endif
}

// The matrices hold zeros, since only the writing is timed. Each iteration writes the same file in
// the workload folder, and it is removed at the end, also after a failed write.
void BM_Save(benchmark::State& state) {
    Matrices matrices;
    coefficientfile::Header header;
    header.matrixCount = workload.order;
    header.width = workload.width;
    header.height = workload.height;
    const std::string path = workload.dir + "/bench-save.cof";
    for (auto _ : state) {
        std::string error;
        if (!coefficientfile::Write(path.c_str(), header, matrices.pointers, &error)) {
            // SkipWithError only marks the run as failed; the break is needed to leave the loop.
            state.SkipWithError(error.c_str());
            break;
        }
    }
    std::remove(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: calibration_bench DIR WIDTH HEIGHT NO_IMG ORDER INTP_ORDER "
                     "[benchmark flags]\n");
        return 2;
    }
    workload.dir = argv[1];
    workload.width = std::atoi(argv[2]);
    workload.height = std::atoi(argv[3]);
    workload.planes = std::atoi(argv[4]);
    workload.order = std::atoi(argv[5]);
    workload.intpOrder = std::atoi(argv[6]);

    benchmark::RegisterBenchmark("ReadPlanes", BM_ReadPlanes)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SurfaceFits", BM_SurfaceFits)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SurfaceFitsReference", BM_SurfaceFitsReference)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    auto* loop = benchmark::RegisterBenchmark("PixelLoop", BM_PixelLoop);
    loop->Unit(benchmark::kMillisecond)->UseRealTime()->ArgName("threads");
    const unsigned int hardware = std::thread::hardware_concurrency();
    const int cores = hardware == 0 ? 1 : static_cast<int>(hardware);
    for (int t = 1; t < cores; t *= 2) {
        loop->Arg(t);
    }
    loop->Arg(cores);
    benchmark::RegisterBenchmark("PixelLoopReference", BM_PixelLoopReference)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    // Repeated, for the median: a single short sample on a shared machine can
    // catch another workload on the same core.
    benchmark::RegisterBenchmark("PixelFits", BM_PixelFits)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("FitOperations", BM_FitOperations)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("Clock", BM_Clock)->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("Divider", BM_Divider)->Unit(benchmark::kMillisecond)->Iterations(1);
    benchmark::RegisterBenchmark("Save", BM_Save)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
