// The decoding of one position on one thread: three recordings (counts 1, 8,
// 64) of 2560 x 2048 pixels (5.2 megapixels) with 0.05 of complex noise, and
// the arctangent alone over the same pixels.  bench/decode_bench.py sets the
// whole decode beside NumPy's arctan2 of the same pixels.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "decode.h"

namespace {

constexpr int kWidth = 2560;
constexpr int kHeight = 2048;

struct Position {
    std::vector<std::vector<float>> pixels;
    std::vector<int> fringes{1, 8, 64};

    Position() {
        // The fixed seed gives the same pixels on every run of the same build. One generator
        // serves all the recordings, so each gets different noise.
        std::mt19937 random(1);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        const std::size_t n = static_cast<std::size_t>(kWidth) * kHeight;
        for (int f : fringes) {
            std::vector<float> p(2 * n);
            for (int r = 0; r < kHeight; ++r) {
                for (int c = 0; c < kWidth; ++c) {
                    // Across the columns u climbs from 0.1 to just under 0.9, and the sine shifts
                    // it by up to 0.02 from row to row, so it stays between 0.08 and 0.92. At 64
                    // fringes the phase thus covers about 5.1 to 58.9 turns.
                    const double u = 0.1 + 0.8 * c / kWidth + 0.02 * std::sin(r / 50.0);
                    const double phase = 6.283185307179586 * f * u;
                    const std::size_t i = static_cast<std::size_t>(r) * kWidth + static_cast<std::size_t>(c);
                    // Real and imaginary parts alternate, each with its own noise, which is why p
                    // holds 2 * n floats.
                    p[2 * i] = static_cast<float>(std::cos(phase)) + noise(random);
                    p[2 * i + 1] = static_cast<float>(std::sin(phase)) + noise(random);
                }
            }
            pixels.push_back(std::move(p));
        }
    }

    // The images only point into pixels, so they may be used only while this Position lives.
    std::vector<recordings::ComplexImage> Images() const {
        std::vector<recordings::ComplexImage> images;
        for (const auto& p : pixels)
            images.push_back({p.data(), nullptr});
        return images;
    }
};

// Built on the first call, which both benchmarks make before their timed loops, so making the
// pixels is not measured.
const Position& Data() {
    static const Position position;
    return position;
}

void BM_DecodePosition(benchmark::State& state) {
    const Position& p = Data();
    const auto images = p.Images();
    recordings::DecodeOptions options;
    options.checkOrders = state.range(0) != 0;
    for (auto _ : state) {
        // A new map in each iteration puts its construction and release inside the measured time.
        recordings::PhaseMap map;
        std::string error;
        if (!recordings::DecodePhase(kWidth, kHeight, images, p.fringes, options, &map, &error))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(map.phase.data());
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_DecodePosition)->ArgName("checks")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_WrappedPhases(benchmark::State& state) {
    const Position& p = Data();
    // Allocated once outside the loop and overwritten by each recording. Its size is the pixel
    // count, half the number of floats in a recording.
    std::vector<float> phase(static_cast<std::size_t>(kWidth) * kHeight);
    for (auto _ : state) {
        for (const auto& recording : p.pixels)
            recordings::WrappedPhases(recording.data(), phase.size(), phase.data());
        benchmark::DoNotOptimize(phase.data());
    }
    // Counts the pixels of all three recordings, whereas BM_DecodePosition counts a position's
    // pixels once. For equal times this rate is therefore three times as high. The 3 must match
    // the length of fringes.
    state.SetItemsProcessed(state.iterations() * 3 * kWidth * kHeight);
}
BENCHMARK(BM_WrappedPhases)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
