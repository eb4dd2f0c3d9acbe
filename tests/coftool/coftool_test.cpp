// The coefficient file, map and evaluation library behind coftool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "applyio.h"
#include "coefficientfile.h"
#include "evaluate.h"
#include "fixtures.h"
#include "maps.h"
#include "testsupport.h"

using namespace tablebuilder;

namespace {

using coftest::HeaderBytes;
using testsupport::TempDir;

TEST(CofFile, WritesTheDocumentedLayoutAndReadsItBack) {
    TempDir dir;
    // Three matrices of width 5 and height 4: the sizes all differ, so a swapped dimension in the
    // header or the index shows.
    coftest::ExactTable t = coftest::MakeExactTable(3, 5, 4);
    coefficientfile::Header header;
    header.matrixCount = 3;
    header.width = 5;
    header.height = 4;
    // A value other than zero proves that the byte is written and read back, not just cleared.
    header.padding = 0xab;
    std::string error;
    ASSERT_TRUE(coftest::WriteCof(dir.File("t.cof"), header, t.values, &error)) << error;

    std::string bytes = testsupport::ReadFile(dir.File("t.cof"));
    // The header takes 24 bytes and the 60 values 4 bytes each, 264 in all.
    ASSERT_EQ(bytes.size(), 24u + 4u * 3 * 5 * 4);
    // The padding is the byte at offset 3, so the expected header is the usual one with that
    // single byte replaced.
    EXPECT_EQ(bytes.substr(0, 24), HeaderBytes(1, 3, 5, 4, 4).replace(3, 1, "\xab"));
    // Element (k, r, c) at 24 + 4 * (k * w * h + r * w + c), little-endian.
    for (int k = 0; k < 3; ++k) {
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 5; ++c) {
                std::uint32_t u = 0;
                // For k = 2, r = 3, c = 1 the element is 2 * 20 + 3 * 5 + 1 = 56, which starts at
                // byte 24 + 4 * 56 = 248.
                std::size_t at = 24 + 4 * (k * 20 + r * 5 + c);
                for (int i = 0; i < 4; ++i) {
                    // The bytes are put together by shifts, so the check holds on a host of either
                    // byte order. The cast to unsigned char is needed because a char of 0x80 or
                    // more may be negative and would set all the higher bits.
                    u |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]))
                         << (8 * i);
                }
                float f;
                // Copying the bits turns the integer into the float it encodes; a pointer cast
                // would break the aliasing rules.
                std::memcpy(&f, &u, 4);
                EXPECT_EQ(f, t.At(k, r, c)) << k << " " << r << " " << c;
            }
        }
    }

    coefficientfile::Table read;
    ASSERT_TRUE(coefficientfile::Read(dir.File("t.cof"), &read, &error)) << error;
    EXPECT_EQ(read.header.padding, 0xab);
    EXPECT_EQ(read.MatrixCount(), 3);
    EXPECT_EQ(read.Width(), 5);
    EXPECT_EQ(read.Height(), 4);
    EXPECT_EQ(read.trailingBytes, 0u);
    EXPECT_EQ(read.values, t.values);
    // Matrix(k) starts at the k-th matrix, whose rows follow one another: row 3, column 1 is at 3
    // * 5 + 1 = 16.
    EXPECT_EQ(read.Matrix(2)[3 * 5 + 1], t.At(2, 3, 1));
}

TEST(CofFile, IgnoresBytesLeftBehindTheLastMatrix) {
    // A shorter table saved over a longer file leaves the old tail in place.
    TempDir dir;
    // One matrix of 2 x 3 floats, 24 zero bytes.
    std::string body(4 * 2 * 3, '\0');
    testsupport::WriteFile(dir.File("t.cof"), HeaderBytes(1, 1, 2, 3, 4) + body + "stale tail");
    coefficientfile::Table read;
    std::string error;
    ASSERT_TRUE(coefficientfile::Read(dir.File("t.cof"), &read, &error)) << error;
    EXPECT_EQ(read.values.size(), 6u);
    // The header alone decides how much is read: 6 values are taken, and the 10 characters of
    // "stale tail" are counted but do not make the file invalid.
    EXPECT_EQ(read.trailingBytes, 10u);
}

TEST(CofFile, EmptyCalibrationIsAHeaderOnly) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(coftest::WriteCof(dir.File("e.cof"), coefficientfile::Header{}, {}, &error));
    // A default Header has no matrices and no size, so the file must end right after the header,
    // and reading it must succeed rather than report a short file.
    EXPECT_EQ(testsupport::ReadFile(dir.File("e.cof")), HeaderBytes(1, 0, 0, 0, 4));
    coefficientfile::Table read;
    ASSERT_TRUE(coefficientfile::Read(dir.File("e.cof"), &read, &error)) << error;
    EXPECT_EQ(read.MatrixCount(), 0);
    EXPECT_TRUE(read.values.empty());
}

TEST(Maps, NpyInBothOrdersAndTypesReadsAsRowsByColumns) {
    TempDir dir;
    // 2 rows x 3 columns: value 10 * r + c.
    const std::vector<double> cOrder = {0, 1, 2, 10, 11, 12};
    // In Fortran order the row index runs fastest, so element (r, c) is at r + 2 * c: the value 11
    // of (1, 1) is at index 3.
    const std::vector<double> fOrder = {0, 10, 1, 11, 2, 12};
    struct Case {
        const char* name;
        // This is numpy's type string: "<f8" and "<f4" are little-endian floats of 8 and 4 bytes,
        // "|u1" is an unsigned byte, for which byte order has no meaning.
        const char* descr;
        bool fortran;
        const std::vector<double>* values;
    } cases[] = {{"c64.npy", "<f8", false, &cOrder},
                 {"f64.npy", "<f8", true, &fOrder},
                 {"c32.npy", "<f4", false, &cOrder},
                 {"u8.npy", "|u1", true, &fOrder}};
    for (const Case& c : cases) {
        coftest::WriteNpy(dir.File(c.name), {2, 3}, *c.values, c.descr, c.fortran);
        mapfiles::Map map;
        std::string error;
        ASSERT_TRUE(mapfiles::ReadSingleMap(dir.File(c.name), &map, &error)) << c.name << error;
        EXPECT_EQ(map.rows, 2u) << c.name;
        EXPECT_EQ(map.cols, 3u) << c.name;
        // Whatever the order in the file, the map comes out row by row. The values are small whole
        // numbers that all three types hold exactly, so they can be compared for equality.
        EXPECT_EQ(map.values, cOrder) << c.name;
    }
}

TEST(Maps, StackSlicesComeFromEitherOrder) {
    TempDir dir;
    // Shape (2 pages, 2 rows, 3 columns): value 100 * p + 10 * r + c.
    std::vector<double> cOrder, fOrder(12);
    for (int p = 0; p < 2; ++p) {
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 3; ++c) {
                cOrder.push_back(100 * p + 10 * r + c);
                // The page runs fastest here, so the values of one page are not contiguous: page 1
                // takes the odd indexes, from 100 at index 1 to 112 at 1 + 2 * (1 + 2 * 2) = 11.
                // The other vector only needs push_back, as the loops already run in C order.
                fOrder[p + 2 * (r + 2 * c)] = 100 * p + 10 * r + c;
            }
        }
    }
    coftest::WriteNpy(dir.File("c.npy"), {2, 2, 3}, cOrder);
    coftest::WriteNpy(dir.File("f.npy"), {2, 2, 3}, fOrder, "<f8", true);
    for (const char* name : {"c.npy", "f.npy"}) {
        mapfiles::Map map;
        std::string error;
        ASSERT_TRUE(mapfiles::ReadMap(dir.File(name), 1, &map, &error)) << error;
        EXPECT_EQ(map.values, (std::vector<double>{100, 101, 102, 110, 111, 112})) << name;
        // Maps are counted from 0, so 2 is the first number past the end of a stack of two.
        EXPECT_FALSE(mapfiles::ReadMap(dir.File(name), 2, &map, &error));
        EXPECT_NE(error.find("has 2 map(s), no map 2"), std::string::npos) << error;
        // A reader that wants a single map must refuse a stack instead of silently taking its
        // first page.
        EXPECT_FALSE(mapfiles::ReadSingleMap(dir.File(name), &map, &error)) << name;
    }
}

TEST(Maps, TiffPagesRoundTripAsFloat32) {
    TempDir dir;
    std::vector<float> a = {1.5f,  -2.25f, std::numeric_limits<float>::quiet_NaN(),
                            4e10f, 0,      1e-20f};
    std::vector<float> b = {6, 5, 4, 3, 2, 1};
    std::string error;
    ASSERT_TRUE(mapfiles::WriteMaps(dir.File("s.tif"), 2, 3, {a.data(), b.data()}, true, &error))
        << error;
    for (std::size_t page = 0; page < 2; ++page) {
        mapfiles::Map map;
        ASSERT_TRUE(mapfiles::ReadMap(dir.File("s.tif"), page, &map, &error)) << error;
        ASSERT_EQ(map.rows, 2u);
        ASSERT_EQ(map.cols, 3u);
        const std::vector<float>& want = page == 0 ? a : b;
        for (std::size_t i = 0; i < 6; ++i) {
            // NaN is unequal even to itself, so it needs a test of its own. The other values go
            // from float to double without loss and must match exactly.
            if (std::isnan(want[i])) {
                EXPECT_TRUE(std::isnan(map.values[i]));
            } else {
                EXPECT_EQ(map.values[i], want[i]) << page << " " << i;
            }
        }
    }
    mapfiles::Map map;
    EXPECT_FALSE(mapfiles::ReadMap(dir.File("s.tif"), 2, &map, &error));
    EXPECT_NE(error.find("no page 2"), std::string::npos) << error;
}

// Sets the value of the IFD entry of tag in a little-endian TIFF file.
void PatchTiffTag(std::string* bytes, std::uint16_t tag, std::uint32_t value) {
    // Reads two bytes, low byte first. The casts keep a negative char from spreading its sign into
    // the high byte.
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>((*bytes)[at]) |
                                          static_cast<unsigned char>((*bytes)[at + 1]) << 8);
    };
    // "II" marks a little-endian file, which the byte order used below relies on. A failed ASSERT
    // or FAIL leaves only this function, which has to return void for them; the calling test goes
    // on with the bytes as they are.
    ASSERT_EQ(bytes->substr(0, 2), "II");
    std::uint32_t ifd = 0;
    // The offset of the first directory is in bytes 4 to 7, taken from the highest down so that
    // each step shifts the earlier ones up.
    for (int i = 3; i >= 0; --i)
        ifd = ifd << 8 | static_cast<unsigned char>((*bytes)[4 + i]);
    for (std::uint16_t e = 0, n = u16(ifd); e < n; ++e) {
        // A directory starts with a two-byte count, followed by entries of 12 bytes: the tag at 0,
        // the type at 2, the number of values at 4 and the value at 8.
        std::size_t entry = ifd + 2 + 12u * e;
        if (u16(entry) != tag)
            continue;
        // Type 3 is SHORT, whose value fills just the first two bytes of the field; the loop
        // leaves the other two alone. With any other type four bytes are written, so the function
        // suits only SHORT and LONG tags that hold one value.
        int size = u16(entry + 2) == 3 ? 2 : 4;  // SHORT or LONG
        for (int i = 0; i < size; ++i)
            (*bytes)[entry + 8 + i] = static_cast<char>(value >> (8 * i));
        return;
    }
    FAIL() << "no tag " << tag;
}

TEST(Maps, DamagedTiffFilesFailCleanly) {
    TempDir dir;
    // 16 rows of 64 floats are enough for a valid file, of which each damaged one is a copy with
    // one or two tags changed or its end cut off.
    std::vector<float> values(64 * 16, 1.0f);
    std::string error;
    ASSERT_TRUE(mapfiles::WriteMap(dir.File("good.tif"), 16, 64, values.data(), &error)) << error;
    const std::string good = testsupport::ReadFile(dir.File("good.tif"));
    std::string huge = good, wide = good, cut = good, deep = good, square = good;
    PatchTiffTag(&huge, 256, 65535);  // width
    PatchTiffTag(&huge, 257, 65535);  // length: 32 GiB of doubles claimed
    // 8193 x 8192 is 67117056 pixels, 8192 over the limit of 67108864, so this pins the limit from
    // just above.
    PatchTiffTag(&square, 256, 8193);  // one column more than the pixel limit
    PatchTiffTag(&square, 257, 8192);
    // The length stays at 16, so 65535 x 16 is about a million pixels and passes the size limit.
    // The error must come from reading the rows.
    PatchTiffTag(&wide, 256, 65535);  // rows much longer than the data
    PatchTiffTag(&deep, 258, 16);     // 16-bit floats are not supported
    cut.resize(good.size() / 2);      // the directory is gone
    struct Case {
        const char* name;
        const std::string* bytes;
        const char* message;
    } cases[] = {{"huge.tif", &huge, "65535 x 65535 pixels is too large"},
                 {"square.tif", &square, "8193 x 8192 pixels is too large (at most 67108864"},
                 {"wide.tif", &wide, "cannot read row"},
                 {"deep.tif", &deep, "unsupported TIFF sample type"},
                 {"cut.tif", &cut, "cannot open"}};
    for (const Case& c : cases) {
        testsupport::WriteFile(dir.File(c.name), *c.bytes);
        mapfiles::Map map;
        EXPECT_FALSE(mapfiles::ReadSingleMap(dir.File(c.name), &map, &error)) << c.name;
        // Each kind of damage must be reported for its own reason. Checking the result alone would
        // let a file that fails at the wrong step pass.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
}

// The wanted values follow from the position q * (n - 1) in the sorted values: for {0, 10} and
// 0.99 it is 0.99, which gives 0 + 0.99 * 10 = 9.9. The input need not be sorted, as {3, 1, 2}
// with its median 2 shows.
TEST(Evaluate, PercentileInterpolatesBetweenRanks) {
    struct Case {
        std::vector<double> values;
        double q, want;
    } cases[] = {
        {{5}, 0.99, 5},         {{3, 1, 2}, 0.5, 2},
        {{0, 10}, 0.99, 9.9},   {{4, 0, 1, 2, 3}, 0.99, 3.96},  // position 3.96 between 3 and 4
        {{7, 7, 7, 7}, 0.0, 7},
    };
    // The cases are not const, because percentile takes a pointer to values it may change.
    for (Case& c : cases) {
        EXPECT_DOUBLE_EQ(evaluation::percentile(&c.values, c.q), c.want);
    }
}

TEST(Evaluate, MaskedPixelsBecomeNaNAndNonFinitePhasesStayNonFinite) {
    coftest::ExactTable t = coftest::MakeExactTable(2, 4, 1);
    coefficientfile::Table table;
    table.header.matrixCount = 2;
    table.header.width = 4;
    table.header.height = 1;
    table.values = t.values;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    mapfiles::Map phase{1, 4, {2.0, std::numeric_limits<double>::infinity(), 4.0, 1.0}};
    // A pixel is left out where the mask is 0 or NaN. The pixels are, in order, valid, valid with
    // an infinite phase, masked by 0 and masked by NaN.
    mapfiles::Map mask{1, 4, {1, 0.5, 0, nan}};
    std::vector<float> h = evaluation::EvaluateHeights(table, phase, &mask);
    EXPECT_EQ(h[0], t.Height(0, 0, 2.0));
    // This asks only for a value that is not finite, and leaves open whether it is an infinity or
    // NaN.
    EXPECT_FALSE(std::isfinite(h[1]));
    EXPECT_TRUE(std::isnan(h[2]));
    EXPECT_TRUE(std::isnan(h[3]));  // a NaN in the mask does not mark a valid pixel
    // The truth is 2 above the first height, so the largest absolute error is 2. The zeros must
    // not matter, since the other three heights are not finite.
    mapfiles::Map truth{1, 4, {h[0] + 2.0, 0, 0, 0}};
    evaluation::ErrorStats stats = evaluation::CompareHeights(h, truth, &mask, nullptr);
    EXPECT_EQ(stats.validPixels, 1u);
    EXPECT_EQ(stats.maxAbs, 2.0);
}

// The lanes against evalpixel, bit for bit: every phase type, a width that
// leaves a remainder after the lanes, masks, non-finite phases, thread counts.
TEST(Evaluate, LanesGiveTheScalarFormsBitsForEveryInputAndThreadCount) {
    const int rows = 7, cols = 13, count = 5;
    coefficientfile::Table table;
    table.header.matrixCount = count;
    table.header.width = cols;
    table.header.height = rows;
    const std::size_t n = static_cast<std::size_t>(rows) * cols;
    // The fixed seed makes the engine give the same numbers on every run, so a failure can be
    // repeated.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> coefficient(-3.0f, 3.0f);
    // The values lie matrix after matrix: coefficient k of pixel i is at i + k * n, which is why
    // evalpixel below gets the address of pixel i and the stride n.
    for (std::size_t i = 0; i < n * count; ++i)
        table.values.push_back(coefficient(random));
    std::uniform_real_distribution<double> phaseOf(-150.0, 150.0);
    std::vector<double> phase64(n);
    std::vector<float> phase32(n);
    std::vector<unsigned char> phase8(n), mask8(n);
    for (std::size_t i = 0; i < n; ++i) {
        phase64[i] = phaseOf(random);
        phase32[i] = static_cast<float>(phase64[i]);
        phase8[i] = static_cast<unsigned char>(random() % 256);
        mask8[i] = static_cast<unsigned char>(random() % 3 != 0);
    }
    // These are set after the random fill, which would otherwise overwrite them. The byte phases
    // have no such case, as a byte is always finite.
    phase64[3] = std::numeric_limits<double>::infinity();
    phase64[20] = std::numeric_limits<double>::quiet_NaN();
    phase32[9] = -std::numeric_limits<float>::infinity();
    using Type = evaluation::SampleView::Type;
    const evaluation::SampleView phases[] = {{phase64.data(), Type::Float64},
                                             {phase32.data(), Type::Float32},
                                             {phase8.data(), Type::Byte}};
    const evaluation::SampleView mask{mask8.data(), Type::Byte};
    for (const evaluation::SampleView& phase : phases) {
        for (bool masked : {false, true}) {
            for (bool nonFiniteIsNaN : {false, true}) {
                std::vector<float> want(n);
                for (std::size_t i = 0; i < n; ++i) {
                    const double p = phase.type == Type::Float64   ? phase64[i]
                                     : phase.type == Type::Float32 ? phase32[i]
                                                                   : phase8[i];
                    // A masked pixel is NaN under either rule. A phase that is not finite is
                    // replaced by NaN only when the rule asks for it; otherwise the result is
                    // whatever evalpixel makes of it.
                    const bool drop = (masked && mask8[i] == 0) || (nonFiniteIsNaN && !std::isfinite(p));
                    want[i] = drop ? std::numeric_limits<float>::quiet_NaN()
                                   : static_cast<float>(evaluation::evalpixel(
                                         table.values.data() + i, n, count, p));
                }
                // 16 threads are more than the 7 rows, so the split must also cope with threads
                // that could have no row of their own.
                for (int threads : {1, 3, 16}) {
                    // The buffer starts at 7 rather than 0 or NaN, so that a pixel nobody wrote is
                    // unlikely to pass for a result.
                    std::vector<float> got(n, 7.0f);
                    evaluation::EvaluateAll(
                        table, table.values.data(), phase, masked ? &mask : nullptr,
                        evaluation::EvaluateRules{nonFiniteIsNaN}, got.data(), threads);
                    // The bytes are compared because == would reject two equal NaNs and accept 0
                    // for -0. The bit pattern of each NaN must therefore match too.
                    EXPECT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(float)), 0)
                        << "type " << static_cast<int>(phase.type) << " masked " << masked
                        << " nonFiniteIsNaN " << nonFiniteIsNaN << " threads " << threads;
                }
            }
        }
    }
}

}  // namespace

namespace {

// Heights made block by block (EvaluateInBlocks, and SaveEvaluatedNpy through
// the save's draft or, for a target that is written directly, whole) are
// EvaluateAll's to the bit: every pixel once, whatever the block size, the
// width's remainder after the lanes and the thread count.
TEST(Evaluate, BlocksAndSavedHeightsAreEvaluateAllsToTheBit) {
    const int rows = 29, cols = 37, count = 4;
    evaluation::LoadedTable loaded;
    coefficientfile::Table& table = loaded.table;
    table.header.matrixCount = count;
    table.header.width = cols;
    table.header.height = rows;
    const std::size_t n = static_cast<std::size_t>(rows) * cols;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> coefficient(-2.0f, 2.0f);
    for (std::size_t i = 0; i < n * count; ++i)
        table.values.push_back(coefficient(random));
    // The pointer is taken only after the last push_back, since growing the vector can move its
    // storage and leave an earlier pointer dangling.
    loaded.coefficients = table.values.data();
    std::uniform_real_distribution<float> phaseOf(-90.0f, 120.0f);
    std::vector<float> phase(n);
    std::vector<unsigned char> mask(n);
    for (std::size_t i = 0; i < n; ++i) {
        phase[i] = phaseOf(random);
        // Pixels 2, 7, 12 and so on are masked. As 37 is not a multiple of 5, the gaps move from
        // row to row and fall on different places within the lanes.
        mask[i] = static_cast<unsigned char>(i % 5 != 2);
    }
    using Type = evaluation::SampleView::Type;
    const evaluation::SampleView phaseView{phase.data(), Type::Float32};
    const evaluation::SampleView maskView{mask.data(), Type::Byte};
    TempDir dir;
    for (bool masked : {false, true}) {
        const evaluation::SampleView* m = masked ? &maskView : nullptr;
        std::vector<float> want(n);
        // The reference is made whole on one thread; every other way of making the heights is held
        // against it.
        evaluation::EvaluateAll(table, loaded.coefficients, phaseView, m,
                                evaluation::EvaluateRules(), want.data(), 1);
        for (int threads : {1, 4}) {
            // The sizes are a single pixel, 116 pixels (three rows and 5 more), the whole map of
            // 1073, and four times that. The first two are not whole rows, yet the callback must
            // still receive whole rows.
            for (std::size_t blockPixels : {std::size_t{1}, std::size_t{cols * 3 + 5}, n, 4 * n}) {
                std::vector<float> got(n, 7.0f);
                std::vector<int> seen(n, 0);
                std::mutex lock;
                evaluation::EvaluateInBlocks(
                    table, loaded.coefficients, phaseView, m, evaluation::EvaluateRules(), threads,
                    blockPixels, [&](const float* heights, std::size_t first, std::size_t size) {
                        // The callback may be called from several threads at once, and the lock
                        // guards the counts and the copied heights.
                        std::lock_guard<std::mutex> hold(lock);
                        // A failed ASSERT returns from the lambda alone, which is enough to keep
                        // the copy below from writing past the end of got.
                        ASSERT_LE(first + size, n);
                        EXPECT_EQ(first % cols, 0u);  // whole rows
                        std::memcpy(got.data() + first, heights, size * sizeof(float));
                        for (std::size_t i = first; i < first + size; ++i)
                            ++seen[i];
                    });
                EXPECT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(float)), 0)
                    << "masked " << masked << " threads " << threads << " block " << blockPixels;
                // Every count must be exactly 1. A pixel delivered twice with the same height
                // would pass the comparison above and is caught only here.
                EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(n));
            }
        }
        std::string error;
        ASSERT_TRUE(evaluation::SaveFloatMap(dir.File("want.npy"), rows, cols, want.data(), &error))
            << error;
        const std::string expected = testsupport::ReadFile(dir.File("want.npy"));
        // Over an existing file of other content, and as a new file.
        testsupport::WriteFile(dir.File("got.npy"), "old content");
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(
                evaluation::SaveEvaluatedNpy(dir.File("got.npy"), loaded, phaseView, m, 3, &error))
                << error;
            EXPECT_EQ(testsupport::ReadFile(dir.File("got.npy")), expected) << masked;
        }
        // A pipe is written directly: the heights are made whole for it.
        const std::string pipe = dir.File("pipe.npy");
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        // Open for reading first (without waiting for a writer), so that the
        // save finds its reader; read on another thread until the save has
        // closed it (a read before the save opens it finds no writer: an end
        // that is not the end yet).
        const int readEnd = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(readEnd, 0);
        // Clears O_NONBLOCK again, so that a read waits for data while a writer has the pipe open,
        // instead of failing at once. With no writer it returns 0.
        ASSERT_EQ(fcntl(readEnd, F_SETFL, 0), 0);
        std::string received;
        // The pipe has to be drained while the save is writing: it holds a limited amount, and a
        // writer that fills it blocks until someone reads.
        std::thread reader([&] {
            char buffer[65536];
            // Only reads that return nothing count as idle. After 10000 of them, each with a pause
            // of a millisecond, the reader gives up, so a save that never opens the pipe ends in a
            // failed comparison instead of a hang.
            for (int idle = 0; idle < 10000;) {
                const ssize_t got = read(readEnd, buffer, sizeof buffer);
                if (got > 0) {
                    received.append(buffer, static_cast<std::size_t>(got));
                } else if (received.size() >= expected.size() || got < 0) {
                    break;
                } else {
                    ++idle;
                    usleep(1000);
                }
            }
            close(readEnd);
        });
        const bool written = evaluation::SaveEvaluatedNpy(pipe, loaded, phaseView, m, 3, &error);
        // The join comes before any ASSERT, because leaving the scope with a running thread would
        // end the whole program. It also makes it sound to look at received, which the reader
        // fills without a lock.
        reader.join();
        // The name must be free again, or mkfifo would fail in the second round of the masked
        // loop.
        unlink(pipe.c_str());
        ASSERT_TRUE(written) << error;
        EXPECT_EQ(received, expected) << masked;
    }
}

}  // namespace
