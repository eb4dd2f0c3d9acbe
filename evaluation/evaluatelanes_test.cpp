// Every instruction set's loop over the pixels gives evalpixel's bits: each
// phase type, a span that starts and ends off the lanes, masks, non-finite
// phases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "evaluatelanes.h"
#include "instructionset.h"

namespace {

using evaluation::SampleView;
using Type = SampleView::Type;

// Runs the loops for 128, 256 and 512 bit registers over one row of made-up data and compares
// their heights with a reference that evalpixel computes pixel by pixel. The inputs are built
// once; the reference is built anew for each mix of sample type, mask and non-finite rule, and
// every usable loop must then reproduce it. Coefficients lie in count blocks of n floats, so pixel
// i's coefficient k is at i + k * n.
TEST(EvaluateLanes, EveryInstructionSetGivesTheScalarBits) {
    const std::size_t n = 61;
    const int count = 6;
    std::mt19937_64 random(11);
    auto uniform = [&random](double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random);
    };
    std::vector<float> coefficients(n * count);
    std::generate(coefficients.begin(), coefficients.end(),
                  [&] { return static_cast<float>(uniform(-3.0, 3.0)); });
    std::vector<double> phase64(n);
    std::generate(phase64.begin(), phase64.end(), [&] { return uniform(-150.0, 150.0); });
    phase64[12] = std::numeric_limits<double>::infinity();
    phase64[21] = std::numeric_limits<double>::quiet_NaN();
    // Copied after the infinity and the NaN are set, so the float phases hold them at 12 and 21
    // too.
    std::vector<float> phase32(phase64.begin(), phase64.end());
    phase32[30] = -std::numeric_limits<float>::infinity();
    std::vector<unsigned char> phase8(n), mask8(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The product wraps at 256: pixel 6 gets 222 and pixel 7 gets 3.
        phase8[i] = static_cast<unsigned char>(i * 37 % 256);
        mask8[i] = i % 3 != 0;
    }
    const SampleView mask{mask8.data(), Type::Byte};
    const std::size_t first = 3, last = n - 2;  // lanes from 3 to 50, then one by one
    for (const SampleView phase :
         {SampleView{phase64.data(), Type::Float64}, SampleView{phase32.data(), Type::Float32},
          SampleView{phase8.data(), Type::Byte}}) {
        for (bool masked : {false, true}) {
            for (bool nonFiniteIsNaN : {false, true}) {
                // The filler 7 stays outside first..last, so a loop that writes to pixels 0 to 2
                // or 59 to 60 fails the comparison.
                std::vector<float> want(n, 7.0f);
                for (std::size_t i = first; i < last; ++i) {
                    // Float phases are widened after their rounding, so the reference starts from
                    // the value the loop reads, not from phase64.
                    const double p = phase.type == Type::Float64   ? phase64[i]
                                     : phase.type == Type::Float32 ? phase32[i]
                                                                   : phase8[i];
                    // The mask is zero at multiples of 3, which include 12, 21 and 30, so
                    // nonFiniteIsNaN changes the expected heights only in the unmasked runs.
                    const bool drop =
                        (masked && mask8[i] == 0) || (nonFiniteIsNaN && !std::isfinite(p));
                    want[i] = drop ? std::numeric_limits<float>::quiet_NaN()
                                   : static_cast<float>(evaluation::evalpixel(
                                         coefficients.data() + i, n, count, p));
                }
                for (int bits : {128, 256, 512}) {
                    // Widths this machine cannot use are skipped, so a pass covers only the
                    // others.
                    if (instructionset::UsableRegisterBits(bits) != bits)
                        continue;
                    const evaluation::evaluatelanes::Entries& lanes =
                        evaluation::evaluatelanes::EntriesFor(bits);
                    const evaluation::evaluatelanes::Loop loop =
                        phase.type == Type::Float64   ? lanes.float64
                        : phase.type == Type::Float32 ? lanes.float32
                                                      : lanes.byte;
                    std::vector<float> got(n, 7.0f);
                    loop(coefficients.data(), n, count, phase, masked ? &mask : nullptr,
                         evaluation::EvaluateRules{nonFiniteIsNaN}, got.data(), first, last);
                    // Bytes are compared because NaN never equals NaN, and because == would take
                    // 0.0 and -0.0 as the same.
                    EXPECT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(float)), 0)
                        << bits << "-bit registers, type " << static_cast<int>(phase.type)
                        << " masked " << masked << " nonFiniteIsNaN " << nonFiniteIsNaN;
                }
            }
        }
    }
}

}  // namespace
