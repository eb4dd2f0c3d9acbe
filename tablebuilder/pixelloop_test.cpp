// The fast pixel loop gives the bits of the straightforward loop for every
// thread count, and its optional outputs behave.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "eventlog.h"
#include "heightcalibration.h"
#include "pixelloop.h"
#include "reference.h"

using namespace tablebuilder;

namespace {

// Copies the bytes with memcpy so that results compare as integers. A float comparison would not
// do: it calls a not-a-number unequal to itself and 0.0 equal to -0.0, while here a not-a-number
// matches one with the same bits and the two zeros differ.
std::uint32_t Bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The overload for the chi-square map, whose values are doubles. The argument's type picks the
// width, so no value is rounded to single precision before it is compared.
std::uint64_t Bits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The disturbance is tied to a fixed plane: UnfittedPhase spoils the phase surface of plane 0,
// NanHeight the height surface of plane 1. A shape with NanHeight therefore needs at least two
// planes to have any effect.
enum class Special { None, UnfittedPhase, NanHeight };

// The shapes are initialized by position, so the order of the fields matters. order is the number
// of coefficients of each pixel's fit and may not exceed planes; intpOrder is the number of terms
// of the phase surfaces only, as the height surfaces are fitted with 3 terms whatever the shape.
struct Shape {
    int width;
    int height;
    int planes;
    int order;
    int intpOrder;
    Special special;
    const char* what;
};

// Surfaces fitted to samples of a fringe-like phase (smooth, nonlinear across
// the image, shifting with the plane's height) and of a slightly tilted plane,
// both with noise, so that every pixel's fit has a residual.
class Planes {
  public:
    explicit Planes(const Shape& shape) {
        // The seed depends on the shape alone (37 wide with 11 planes gives 37011), so building
        // Planes twice from one shape draws the same noise in the same order.
        std::mt19937_64 random(static_cast<std::uint64_t>(shape.width * 1000 + shape.planes));
        std::normal_distribution<double> noise(0.0, 1.0);
        for (int i = 0; i < shape.planes; i++) {
            auto phase = std::make_unique<PolynomialSurface>();
            auto height = std::make_unique<PolynomialSurface>();
            const double z = 5.0 * i;
            // Every second row and column is sampled, which must still leave enough points for the
            // terms: 37x23 gives 19 * 12 = 228 points for 21 terms.
            for (int r = 0; r < shape.height; r += 2) {
                for (int c = 0; c < shape.width; c += 2) {
                    const double u = c / 64.0;
                    const double v = r / 64.0;
                    // The phase grows with the plane's height, which keeps the planes' phases at a
                    // pixel apart, as a polynomial in the phase needs. At column 0, row 0 and
                    // without noise, plane 0 has -200, plane 1 (z = 5) has -200 + 5 * 6.05 =
                    // -169.75 and plane 2 (z = 10) has -139.
                    const double p = -200.0 + 40.0 * u + 3.0 * v * v - 0.5 * u * u * u +
                                     z * (6.0 + 0.1 * u - 0.05 * v + 0.01 * z) +
                                     0.02 * noise(random);
                    double h = z + 0.001 * c - 0.002 * r + 0.01 * noise(random);
                    // Replaced only after the noise was drawn, so the random sequence is the same
                    // as without the disturbance. All samples of plane 1 are replaced, so its
                    // height surface spoils the fit of every pixel and not just of some.
                    if (shape.special == Special::NanHeight && i == 1) {
                        h = std::numeric_limits<double>::quiet_NaN();
                    }
                    phase->AddPoint(SurfacePoint{static_cast<float>(c), static_cast<float>(r),
                                                 static_cast<float>(p)});
                    height->AddPoint(SurfacePoint{static_cast<float>(c), static_cast<float>(r),
                                                  static_cast<float>(h)});
                }
            }
            double error = 0.0;
            // Too many terms for the points: the surface stays unfitted and is
            // 0 everywhere.
            const int terms = shape.special == Special::UnfittedPhase && i == 0
                                  ? phase->PointCount() + 1
                                  : shape.intpOrder;
            // For the 14x9 shape with UnfittedPhase, plane 0 has 7 * 5 = 35 points and is asked
            // for 36 terms. The errors of both fits go unused.
            phase->Fit(terms, error);
            height->Fit(3, error);
            pairs.push_back(SurfacePair{std::move(phase), std::move(height)});
        }
    }
    std::vector<SurfacePair> pairs;
};

// One matrix per coefficient, with the pointer table that the loops take. The pointers refer to
// the buffers inside storage, so storage must not be resized once they are taken, and a copy of
// the object would still point into the original. Every element starts at -7, so one that a loop
// fails to write shows up as a difference from the reference.
class Matrices {
  public:
    Matrices(int order, int width, int height)
        : storage(static_cast<std::size_t>(order),
                  std::vector<float>(static_cast<std::size_t>(width) * height, -7.0f)) {
        for (auto& matrix : storage) {
            pointers.push_back(matrix.data());
        }
    }
    // storage[k][r*width + c] is coefficient k of the pixel in column c and row r.
    std::vector<std::vector<float>> storage;
    std::vector<float*> pointers;
};

// The statistics and every coefficient of a loop's result, bit for bit.
void ExpectSameBits(const PixelLoopStatistics& stats, const Matrices& got,
                    const PixelLoopStatistics& want, const Matrices& expected) {
    EXPECT_EQ(Bits(stats.sum), Bits(want.sum));
    EXPECT_EQ(Bits(stats.smallest), Bits(want.smallest));
    EXPECT_EQ(Bits(stats.largest), Bits(want.largest));
    // Differences are counted and reported once per comparison; an expectation for each element
    // could print thousands of failures.
    int differing = 0;
    // The bounds come from expected alone, so got must have been made with the same order, width
    // and height.
    for (std::size_t k = 0; k < expected.storage.size(); k++) {
        for (std::size_t p = 0; p < expected.storage[k].size(); p++) {
            differing += Bits(got.storage[k][p]) != Bits(expected.storage[k][p]) ? 1 : 0;
        }
    }
    EXPECT_EQ(differing, 0) << "coefficients differ";
}

// OnTheCallersPoolTheSameBitsLoopAfterLoop picks entries 0 and 8 by index, so a new shape belongs
// at the end, or those indices must follow.
const Shape kShapes[] = {
    {37, 23, 11, 4, 21, Special::None, "11 planes, order 4, 21 terms"},
    {20, 15, 8, 3, 15, Special::None, "8 planes, order 3, 15 terms"},
    {31, 26, 16, 4, 21, Special::None, "16 planes, order 4, 21 terms"},
    {9, 7, 6, 6, 10, Special::None, "as many planes as coefficients"},
    {12, 6, 9, 8, 6, Special::None, "order 8, beyond the fixed-size fits"},
    {6, 5, 3, 1, 1, Special::None, "order 1: the mean"},
    {14, 9, 5, 3, 6, Special::UnfittedPhase, "one phase surface unfitted"},
    {10, 8, 4, 2, 3, Special::NanHeight, "one height surface not a number"},
    // Enough rows for many blocks, more than the ring of two or three threads
    // holds.
    {200, 150, 6, 3, 10, Special::None, "many blocks of rows"},
};

TEST(FastPixelLoop, SameBitsAsTheStraightforwardLoopForEveryThreadCount) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(std::string(shape.what) + ", " + std::to_string(shape.width) + "x" +
                     std::to_string(shape.height));
        Planes planes(shape);
        const std::size_t pixels = static_cast<std::size_t>(shape.width) * shape.height;
        Matrices expected(shape.order, shape.width, shape.height);
        std::vector<double> expectedMap(pixels);
        // The reference runs once per shape, and each thread count and vector width is then
        // compared with this one result.
        const PixelLoopStatistics want =
            ReferencePixelLoop(planes.pairs, shape.order, shape.width, shape.height,
                               expected.pointers.data(), expectedMap.data());
        // Every thread count with the processor's widest vectors, and one
        // thread with each narrower evaluation.
        const std::pair<int, int> forms[] = {{1, 0},   {2, 0},   {3, 0},  {4, 0},
                                             {7, 0},   {64, 0},  {1, 256}, {1, 128}};
        // Each pair is a thread count and a value for registerBits. 64 threads are more than the
        // rows of all shapes but the last, so the limit of one thread per row is exercised too:
        // the 6x5 table has only 5 rows to give out.
        for (const auto& form : forms) {
            const int threads = form.first;
            SCOPED_TRACE(std::to_string(threads) + " threads, evaluation " +
                         std::to_string(form.second) + " bits");
            Matrices got(shape.order, shape.width, shape.height);
            // A chi-square is a sum of squares and cannot be negative, so a -1 left in the map
            // marks a pixel that was never written.
            std::vector<double> map(pixels, -1.0);
            PixelLoopOptions options;
            options.threads = threads;
            options.registerBits = form.second;
            options.chiSquareMap = map.data();
            const PixelLoopStatistics stats = CalculatePixelPolynomials(
                planes.pairs, shape.order, shape.width, shape.height, got.pointers.data(), options);
            ExpectSameBits(stats, got, want, expected);
            int differing = 0;
            for (std::size_t p = 0; p < pixels; p++) {
                // The comparison has to be on bits: with NanHeight the chi-squares are not
                // numbers, and != on the doubles would count every one as differing.
                differing += Bits(map[p]) != Bits(expectedMap[p]) ? 1 : 0;
            }
            EXPECT_EQ(differing, 0) << "chi-squares differ";
        }
        if (shape.special == Special::None && shape.intpOrder > 1) {
            // The residuals are real, so the statistics say something.
            EXPECT_GT(want.largest, want.smallest);
        }
        // With no pixel fitted, the sum turns into not-a-number while the extremes keep their
        // starting values. Checking the reference is enough, as the forms were compared with it
        // above.
        if (shape.special == Special::NanHeight) {
            EXPECT_TRUE(std::isnan(want.sum));
            EXPECT_EQ(want.smallest, 1.0e6f);
            EXPECT_EQ(want.largest, -1.0e6f);
        }
    }
}

TEST(FastPixelLoop, OnTheCallersPoolTheSameBitsLoopAfterLoop) {
    // One pool for every loop, with fewer threads than some loops ask for
    // and more than others.
    ThreadPool pool(5);
    for (const Shape& shape : {kShapes[0], kShapes[8]}) {
        SCOPED_TRACE(shape.what);
        Planes planes(shape);
        Matrices expected(shape.order, shape.width, shape.height);
        const PixelLoopStatistics want =
            ReferencePixelLoop(planes.pairs, shape.order, shape.width, shape.height,
                               expected.pointers.data(), nullptr);
        for (int threads : {2, 5, 9}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            Matrices got(shape.order, shape.width, shape.height);
            PixelLoopOptions options;
            options.threads = threads;
            // The options only borrow the pool, which has to outlive the call. It is declared
            // outside both loops, so later runs meet threads that have already worked on tables of
            // another size.
            options.pool = &pool;
            const PixelLoopStatistics stats = CalculatePixelPolynomials(
                planes.pairs, shape.order, shape.width, shape.height, got.pointers.data(), options);
            ExpectSameBits(stats, got, want, expected);
        }
    }
}

TEST(FastPixelLoop, ReportsEveryRowInOrderOnTheCallersThread) {
    const Shape shape{17, 13, 5, 3, 6, Special::None, ""};
    Planes planes(shape);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Matrices got(shape.order, shape.width, shape.height);
        std::vector<int> reported;
        // Gathers two failures in one flag: a call on another thread, and a total other than the
        // 13 rows of the shape.
        bool otherThread = false;
        const std::thread::id caller = std::this_thread::get_id();
        PixelLoopOptions options;
        options.threads = threads;
        options.progress = [&](int rowsDone, int rows) {
            reported.push_back(rowsDone);
            otherThread = otherThread || std::this_thread::get_id() != caller || rows != 13;
        };
        CalculatePixelPolynomials(planes.pairs, shape.order, shape.width, shape.height,
                                  got.pointers.data(), options);
        // The callback gets the number of rows done, not a row index, so the expected sequence
        // runs from 1 to 13.
        std::vector<int> want;
        for (int r = 1; r <= shape.height; r++) {
            want.push_back(r);
        }
        EXPECT_EQ(reported, want);
        EXPECT_FALSE(otherThread);
    }
}

TEST(FastPixelLoop, AnExceptionFromTheProgressStopsTheLoopAndReachesTheCaller) {
    const Shape shape{17, 40, 5, 3, 6, Special::None, ""};
    Planes planes(shape);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Matrices got(shape.order, shape.width, shape.height);
        int last = 0;
        PixelLoopOptions options;
        options.threads = threads;
        // Throws at row 5 of 40, with most of the table still to do, so the loop has to stop early
        // instead of merely finishing.
        options.progress = [&](int rowsDone, int) {
            last = rowsDone;
            if (rowsDone == 5) {
                throw std::runtime_error("stop");
            }
        };
        EXPECT_THROW(CalculatePixelPolynomials(planes.pairs, shape.order, shape.width, shape.height,
                                               got.pointers.data(), options),
                     std::runtime_error);
        // No further call may follow the one that threw. The matrices are not looked at, since
        // they are part-written at this point and how far depends on the threads.
        EXPECT_EQ(last, 5);
    }
}

TEST(FastPixelLoop, EmptyTablesFitNothing) {
    const Shape shape{4, 4, 3, 2, 3, Special::None, ""};
    // The surfaces are fitted on a 4x4 grid (4 sampled points for 3 terms) and do not depend on
    // the size of the table, which each case below sets for itself.
    Planes planes(shape);
    const struct {
        int width;
        int height;
        int rowsReported;
    } cases[] = {{0, 0, 0}, {0, 5, 1}, {6, 0, 0}};  // rows without pixels: done at once
    for (const auto& c : cases) {
        for (int threads : {1, 3}) {
            Matrices got(shape.order, c.width, c.height);
            int rowsReported = 0;
            PixelLoopOptions options;
            options.threads = threads;
            options.progress = [&](int, int) { rowsReported++; };
            const PixelLoopStatistics stats = CalculatePixelPolynomials(
                planes.pairs, shape.order, c.width, c.height, got.pointers.data(), options);
            // No chi-square was added, so the statistics are still at their starting values.
            EXPECT_EQ(stats.sum, 0.0f);
            EXPECT_EQ(stats.smallest, 1.0e6f);
            EXPECT_EQ(stats.largest, -1.0e6f);
            EXPECT_EQ(rowsReported, c.rowsReported) << c.width << "x" << c.height;
        }
    }
}

// KeepMessage has no parameter for a test's own state, so the messages pass through this variable.
// It has to be cleared before each calculation whose messages are counted.
std::vector<std::string> loggedMessages;
// Puts the level before the text, so that the expectations check both: "1 ..." for the statistics,
// "2 ..." for the warning.
int KeepMessage(int level, const char*, const char* message) {
    loggedMessages.push_back(std::to_string(level) + " " + message);
    return 0;
}

// A calibration that owns surfaces like those of Planes.
std::unique_ptr<CHeightCalibration> MakeCalibration(const Shape& shape) {
    auto calibration = std::make_unique<CHeightCalibration>();
    Planes planes(shape);
    // A pair owns its surfaces through unique_ptr and cannot be copied, so each one is handed over
    // by move. The local Planes is of no use for fitting afterwards.
    for (SurfacePair& pair : planes.pairs) {
        calibration->AddSurfacePair(std::move(pair));
    }
    planes.pairs.clear();
    calibration->order = shape.order;
    return calibration;
}

TEST(FastPixelLoop, CalibrationFillsTheChiSquareMapWhenItFits) {
    const Shape shape{11, 7, 5, 3, 6, Special::None, ""};
    std::unique_ptr<CHeightCalibration> calibration = MakeCalibration(shape);
    const std::size_t pixels = 11 * 7;
    Matrices expected(shape.order, shape.width, shape.height);
    std::vector<double> expectedMap(pixels);
    // The reference runs on the calibration's own surfaces, so a difference in the map can only
    // come from the loop or from the way the calibration calls it.
    ReferencePixelLoop(calibration->SurfacePairs(), shape.order, shape.width, shape.height,
                       expected.pointers.data(), expectedMap.data());

    SetLogCallback(KeepMessage);
    loggedMessages.clear();
    std::vector<double> map(pixels, -1.0);
    double avg = 0.0, min = 0.0, max = 0.0;
    calibration->SetThreadCount(3);
    // The size is given in values, not bytes, and 77 is just enough for 11x7. The calibration gets
    // a bare pointer, so map must stay alive and keep its size during the calculation.
    calibration->SetChiSquareOutput(map.data(), pixels);
    int rowsReported = 0;
    calibration->SetProgressCallback([&](int, int) { rowsReported++; });
    calibration->CalculateCoefficientMatrices(shape.width, shape.height, &avg, &min, &max);
    for (std::size_t p = 0; p < pixels; p++) {
        EXPECT_EQ(Bits(map[p]), Bits(expectedMap[p])) << "pixel " << p;
    }
    EXPECT_EQ(rowsReported, shape.height);
    // An ASSERT, because the next line reads element 0 and must not run on an empty vector.
    ASSERT_EQ(loggedMessages.size(), 1u);  // only the statistics
    // rfind with position 0 can only match at the start, so this is a test for a prefix; the
    // figures that follow in the message are left open.
    EXPECT_EQ(loggedMessages[0].rfind("1 Coefficient matrices fit", 0), 0u);

    // One value short: the map is left alone, with a warning.
    std::vector<double> small(pixels - 1, -1.0);
    // 76 values for 77 pixels, the nearest size that is too small, so a check that is off by one
    // would show.
    calibration->SetChiSquareOutput(small.data(), small.size());
    calibration->SetProgressCallback(nullptr);
    loggedMessages.clear();
    calibration->CalculateCoefficientMatrices(shape.width, shape.height, &avg, &min, &max);
    EXPECT_EQ(small, std::vector<double>(pixels - 1, -1.0));
    ASSERT_EQ(loggedMessages.size(), 2u);
    EXPECT_EQ(loggedMessages[0],
              "2 CalculateCoefficientMatrices: The chi-square map of 76 values is too small for "
              "11x7 pixels and is not filled");
    // Takes the callback off again, so that messages of later tests do not end up in
    // loggedMessages.
    SetLogCallback(nullptr);
    calibration->ClearMatrices();
    calibration->ClearSurfaces();
}

TEST(FastPixelLoop, DefaultThreadCountIsEveryCore) {
    const unsigned int hardware = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, which stands for one thread
    // here. The limit is written out as a number: a machine with 384 cores is expected to give
    // 256.
    const int cores = hardware == 0 ? 1 : static_cast<int>(std::min(hardware, 256u));
    EXPECT_EQ(PixelLoopThreads(), cores);
}

}  // namespace
