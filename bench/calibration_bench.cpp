// Stage timings of a calibration run on the plane files of one folder:
//
//     calibration_bench DIR WIDTH HEIGHT NO_IMG ORDER INTP_ORDER [benchmark flags]
//
// ReadPlanes reads the plane files, SurfaceFits fits every plane's phase and
// height surfaces, PixelLoop/threads:N fits every pixel with N threads, Save
// writes the coefficient file.  The Reference stages time the straightforward
// surface fit and pixel loop that the fast forms replace.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coefficientfile.h"
#include "reference.h"
#include "heightcalibration.h"
#include "numeric/unitarrays.h"
#include "pixelloop.h"
#include "planefile.h"
#include "polynomialsurface.h"

namespace {

struct Workload {
    std::string dir;
    int width = 0;
    int height = 0;
    int planes = 0;
    int order = 0;
    int intpOrder = 0;
};

Workload workload;

std::vector<std::vector<planefile::PlaneSample>> ReadPlanes() {
    std::vector<std::vector<planefile::PlaneSample>> planes;
    for (int k = 1; k <= workload.planes; k++) {
        const std::string name = workload.dir + "/plane" + std::to_string(k) + ".txt";
        std::FILE* file = std::fopen(name.c_str(), "r");
        if (file == nullptr) {
            std::fprintf(stderr, "cannot open %s\n", name.c_str());
            std::exit(2);
        }
        planes.emplace_back();
        planefile::ReadSamples(file, &planes.back());
        std::fclose(file);
    }
    return planes;
}

// The fitted surfaces of every plane, made once.
class Surfaces {
  public:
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
            pairs.push_back(SurfacePair{phase.release(), height.release()});
        }
    }
    ~Surfaces() {
        for (SurfacePair& pair : pairs) {
            delete pair.phaseSurface;
            delete pair.heightSurface;
        }
    }
    std::vector<SurfacePair> pairs;
};

Surfaces& FittedSurfaces() {
    static Surfaces surfaces;
    return surfaces;
}

class Matrices {
  public:
    Matrices()
        : storage(static_cast<std::size_t>(workload.order),
                  std::vector<float>(static_cast<std::size_t>(workload.width) * workload.height)) {
        for (auto& m : storage) {
            pointers.push_back(m.data());
        }
    }
    std::vector<std::vector<float>> storage;
    std::vector<float*> pointers;
};

double Pixels() {
    return static_cast<double>(workload.width) * workload.height;
}

void BM_ReadPlanes(benchmark::State& state) {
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
    std::vector<double> x, y, phase, height;
};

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

template <double* (*Fit)(double*, double*, double*, double*, int, int)>
void SurfaceFits(benchmark::State& state) {
    std::vector<FitInput> inputs = FitInputs();
    for (auto _ : state) {
        for (FitInput& in : inputs) {
            const int count = static_cast<int>(in.x.size());
            double chisq = 0.0;
            double* c =
                Fit(in.x.data(), in.y.data(), in.phase.data(), &chisq, count, workload.intpOrder);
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

void BM_PixelLoop(benchmark::State& state) {
    Surfaces& surfaces = FittedSurfaces();
    Matrices matrices;
    PixelLoopOptions options;
    options.threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        PixelLoopStatistics stats =
            CalculatePixelPolynomials(surfaces.pairs, workload.order, workload.width,
                                      workload.height, matrices.pointers.data(), options);
        benchmark::DoNotOptimize(stats);
    }
    state.counters["pixels/s"] = benchmark::Counter(
        Pixels() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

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
    benchmark::RegisterBenchmark("Save", BM_Save)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
