// Worker threads of the pixel loop whose work arrays cannot be made leave
// their rows to the others; the process goes on, and the bits stay the same.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "heightcalibration.h"
#include "pixelloop.h"

// This test program is linked with --wrap=malloc: the numeric toolkit's
// allocations come here first.  While failing is set, threads other than the
// test's own get workerMallocsLeft more blocks, then none.
using namespace tablebuilder;

extern "C" void* __real_malloc(std::size_t size);
namespace {
std::atomic<bool> failing{false};
std::atomic<long> workerMallocsLeft{0};
std::thread::id testThread;
}  // namespace
extern "C" void* __wrap_malloc(std::size_t size) {
    if (failing.load() && std::this_thread::get_id() != testThread &&
        workerMallocsLeft.fetch_sub(1) <= 0) {
        return nullptr;
    }
    return __real_malloc(size);
}

namespace {

std::uint32_t Bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Four planes of surfaces fitted to a plane tilted differently each time.
class Planes {
  public:
    Planes() {
        for (int i = 0; i < 4; i++) {
            auto phase = std::make_unique<PolynomialSurface>();
            auto height = std::make_unique<PolynomialSurface>();
            for (int r = 0; r < 40; r += 3) {
                for (int c = 0; c < 50; c += 3) {
                    phase->AddPoint(SurfacePoint{
                        static_cast<float>(c), static_cast<float>(r),
                        static_cast<float>(10.0 * i + 0.3 * c - 0.01 * r * r + 0.5 * i * i)});
                    height->AddPoint(SurfacePoint{static_cast<float>(c), static_cast<float>(r),
                                                  static_cast<float>(2.0 * i + 0.001 * c)});
                }
            }
            double error = 0.0;
            phase->Fit(6, error);
            height->Fit(3, error);
            pairs.push_back(SurfacePair{std::move(phase), std::move(height)});
        }
    }
    std::vector<SurfacePair> pairs;
};

struct Result {
    PixelLoopStatistics statistics;
    std::vector<std::vector<float>> matrices;
};

Result Calculate(const Planes& planes, int threads) {
    const int width = 50, height = 40, order = 3;
    Result result;
    result.matrices.assign(order, std::vector<float>(static_cast<std::size_t>(width) * height));
    std::vector<float*> pointers;
    for (auto& m : result.matrices)
        pointers.push_back(m.data());
    PixelLoopOptions options;
    options.threads = threads;
    result.statistics =
        CalculatePixelPolynomials(planes.pairs, order, width, height, pointers.data(), options);
    return result;
}

TEST(PixelLoopMemory, WorkersWithoutWorkArraysLeaveTheirRowsToOthers) {
    testThread = std::this_thread::get_id();
    Planes planes;
    const Result want = Calculate(planes, 1);
    // 0: no worker can make its arrays, the caller's thread fits every row;
    // otherwise some workers make theirs, one stops half way, the rest none.
    for (long allowed : {0L, 3L, 11L, 25L, 1000L}) {
        SCOPED_TRACE(std::to_string(allowed) + " blocks for the workers");
        workerMallocsLeft = allowed;
        failing = true;
        const Result got = Calculate(planes, 4);
        failing = false;
        EXPECT_EQ(Bits(got.statistics.sum), Bits(want.statistics.sum));
        EXPECT_EQ(Bits(got.statistics.smallest), Bits(want.statistics.smallest));
        EXPECT_EQ(Bits(got.statistics.largest), Bits(want.statistics.largest));
        EXPECT_TRUE(got.matrices == want.matrices) << "coefficients differ";
    }
}

}  // namespace
