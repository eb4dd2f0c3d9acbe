/*
 * Checks CHeightCalibration end to end on small synthetic planes whose right answers can be worked
 * out by hand. A test builds phase and height surfaces from lambdas through FittedSurface and
 * AddPlane, sets order, runs Calculate, then reads the matrices, the table size, the three
 * chi-square figures or the captured log. The log entries sit in one list shared by the tests, so
 * the fixture empties it before a test and detaches the callback afterwards. Surface fits log too,
 * so a test that counts entries either includes them or clears the list first.
 */
#include "heightcalibration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "eventlog.h"
#include "logcapture.h"
#include "polynomialsurface.h"

using namespace tablebuilder;

namespace {

using logcapture::Entry;
// Start clears this same vector instead of replacing it, so the reference stays valid from test to
// test.
std::vector<Entry>& logged = logcapture::Entries();

class HeightCalibrationTest : public ::testing::Test {
  protected:
    void SetUp() override { logcapture::Start(); }
    void TearDown() override { SetLogCallback(nullptr); }
};

using Field = std::function<double(double x, double y)>;

// A surface fitted with terms terms to field sampled on a 5 x 5 grid over a
// 40 x 30 area.  With a field inside the span of those terms the fit is exact.
std::unique_ptr<PolynomialSurface> FittedSurface(const Field& field, int terms) {
    auto surface = std::make_unique<PolynomialSurface>();
    for (int j = 0; j < 5; ++j) {
        for (int i = 0; i < 5; ++i) {
            // x runs from 0 to 40 and y from 0 to 30 in pixel units, so the tables used here, at
            // most 7 x 5, lie inside the sampled area and no pixel is extrapolated.
            const float x = static_cast<float>(10 * i);
            const float y = static_cast<float>(7.5 * j);
            surface->AddPoint(SurfacePoint{x, y, static_cast<float>(field(x, y))});
        }
    }
    double error = 0.0;
    // EXPECT and not ASSERT: ASSERT returns without a value, which a function returning the
    // surface cannot do.
    EXPECT_TRUE(surface->Fit(terms, error));
    return surface;
}

// Adds a plane whose phase and height surfaces are planes in x and y.
void AddPlane(CHeightCalibration& calibration, const Field& phase, const Field& height) {
    // Three terms cover a constant, x and y; a field with a product or a square in it would only
    // be approximated, and the exact expectations below would no longer hold.
    calibration.AddSurfacePair(SurfacePair{FittedSurface(phase, 3), FittedSurface(height, 3)});
}

Field Constant(double value) {
    // The value is captured by copy, as the returned function outlives the parameter.
    return [value](double, double) { return value; };
}

// Three different phases at every pixel, heights unrelated to them.
void AddThreePlanes(CHeightCalibration& calibration) {
    // Over a 6 x 5 table the phases stay within 5 to 8.5, 58 to 61.25 and 125 to 134, so they
    // never meet. Equal phases with different heights would leave no polynomial through all three
    // points.
    AddPlane(
        calibration, [](double x, double y) { return 5 + 0.5 * x + 0.25 * y; }, Constant(1.0));
    AddPlane(
        calibration, [](double x, double y) { return 60 + 0.25 * x - 0.5 * y; },
        [](double x, double) { return 3.0 + 0.1 * x; });
    AddPlane(
        calibration, [](double x, double y) { return 130 - x + y; }, Constant(-4.0));
}

// The starting value -7 marks a figure as not written: a chi-square is a sum of squares and cannot
// be negative, so a refused calculation can be told from a finished one.
struct Statistics {
    double average = -7.0;
    double smallest = -7.0;
    double largest = -7.0;
};

void Calculate(CHeightCalibration& calibration, int width, int height, Statistics* s) {
    // Takes the overload that names no loop form, which passes CalculatePixelPolynomials on.
    calibration.CalculateCoefficientMatrices(width, height, &s->average, &s->smallest, &s->largest);
}

// With one coefficient the polynomial is a constant, and the least-squares constant is the mean
// whatever the phases are. The expected 14 also fixes that chi-square is the plain sum, not
// divided by the number of planes or by the degrees of freedom.
TEST_F(HeightCalibrationTest, OrderOneGivesTheMeanAndTheSumOfSquaredDeviations) {
    CHeightCalibration calibration;
    // Heights 1, 2 and 6: mean 3, squared deviations 4 + 1 + 9.
    AddPlane(calibration, Constant(10.0), Constant(1.0));
    AddPlane(calibration, Constant(40.0), Constant(2.0));
    AddPlane(calibration, Constant(90.0), Constant(6.0));
    calibration.order = 1;
    Statistics s;
    Calculate(calibration, 4, 3, &s);

    ASSERT_EQ(calibration.CoefficientMatrices().size(), 1u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_NEAR(calibration.CoefficientMatrices()[0][i], 3.0f, 1e-5f) << i;
    }
    EXPECT_NEAR(s.average, 14.0, 1e-4);
    EXPECT_NEAR(s.smallest, 14.0, 1e-4);
    EXPECT_NEAR(s.largest, 14.0, 1e-4);
    // ASSERT stops the test here on a wrong count, so back() is not called on an empty list.
    ASSERT_EQ(logged.size(), 7u);  // six surface fits, then the calculation
    EXPECT_EQ(logged.back().level, Info);
    EXPECT_EQ(logged.back().source, "CHeightCalibration");
    EXPECT_EQ(logged.back().message,
              "Coefficient matrices fit to polynomial of order 1 with avg chisq=14.000 "
              "(min:14.000,max:14.000)");
}

// Three coefficients through three points leave no residual, so chi-square is rounding error only.
// The lower bounds also catch a NaN, which fails every comparison.
TEST_F(HeightCalibrationTest, AsManyPlanesAsCoefficientsInterpolateExactly) {
    CHeightCalibration calibration;
    AddThreePlanes(calibration);
    calibration.order = 3;
    Statistics s;
    Calculate(calibration, 6, 5, &s);

    EXPECT_GE(s.smallest, 0.0);
    EXPECT_LT(s.largest, 1e-8);
    EXPECT_GE(s.average, 0.0);
    EXPECT_LT(s.average, 1e-8);
}

// Four planes for two coefficients overdetermine the fit, yet the heights lie on one line in the
// phase at a given pixel, so the coefficients are still known exactly.
TEST_F(HeightCalibrationTest, CoefficientsApplyToTheUnscaledPhaseAtEveryPixelIndex) {
    CHeightCalibration calibration;
    // Height = 2 + 0.5 * phase + (c + 100 r) / 1024 at pixel (c, r): the
    // constant term tells every pixel apart, the slope must be 0.5 (not 32).
    const Field offset = [](double x, double y) { return (x + 100 * y) / 1024.0; };
    // The bases, slopes and offsets are binary fractions, so the sampled values are exact as
    // floats and add no error of their own.
    for (double base : {16.0, 48.0, 96.0, 150.0}) {
        const Field phase = [base](double x, double y) { return base + 0.25 * x + 0.125 * y; };
        AddPlane(calibration, phase,
                 [&](double x, double y) { return 2.0 + 0.5 * phase(x, y) + offset(x, y); });
    }
    calibration.order = 2;
    Statistics s;
    const int width = 7;
    const int height = 5;
    Calculate(calibration, width, height, &s);

    ASSERT_EQ(calibration.CoefficientMatrices().size(), 2u);
    EXPECT_EQ(calibration.Width(), width);
    EXPECT_EQ(calibration.Height(), height);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const float* m0 = calibration.CoefficientMatrices()[0];
            const float* m1 = calibration.CoefficientMatrices()[1];
            // At column 3, row 2 the offset is 203 / 1024, so about 2.198 is expected.
            // Neighbouring columns differ by about 0.00098, nearly five times the tolerance, so a
            // shifted index fails, and the non-square table exposes swapped dimensions.
            EXPECT_NEAR(m0[r * width + c], 2.0 + offset(c, r), 2e-4) << c << "," << r;
            EXPECT_NEAR(m1[r * width + c], 0.5, 2e-6) << c << "," << r;
        }
    }
}

TEST_F(HeightCalibrationTest, ASecondCalculationReplacesTheMatrices) {
    CHeightCalibration calibration;
    AddPlane(calibration, Constant(10.0), Constant(1.0));
    AddPlane(calibration, Constant(20.0), Constant(3.0));
    calibration.order = 2;
    Statistics s;
    Calculate(calibration, 4, 3, &s);
    ASSERT_EQ(calibration.CoefficientMatrices().size(), 2u);

    calibration.order = 1;
    Calculate(calibration, 5, 2, &s);
    // One matrix, not three: the second run drops the first run's two instead of appending to
    // them. Its constant is the mean of heights 1 and 3.
    ASSERT_EQ(calibration.CoefficientMatrices().size(), 1u);
    EXPECT_EQ(calibration.Width(), 5);
    EXPECT_EQ(calibration.Height(), 2);
    for (int i = 0; i < 10; ++i) {
        EXPECT_NEAR(calibration.CoefficientMatrices()[0][i], 2.0f, 1e-5f);
    }
}

// The caller's memory receives the same matrices as the calibration's own
// block, in file order; memory too small for them is left alone.
TEST_F(HeightCalibrationTest, MatricesGoIntoTheCallersMemoryWhenItHoldsThem) {
    const int width = 6;
    const int height = 4;
    const std::size_t elements = 2u * width * height;
    // Three planes for two coefficients leave a real residual, so comparing the averages further
    // down means something.
    auto build = [](CHeightCalibration& calibration) {
        AddThreePlanes(calibration);
        calibration.order = 2;
    };
    CHeightCalibration own;
    build(own);
    Statistics s;
    Calculate(own, width, height, &s);
    ASSERT_EQ(own.CoefficientMatrices().size(), 2u);

    // With 48 elements needed, the capacities are 48, 53 and 47: an exact fit, room to spare, and
    // one float short.
    for (const std::size_t capacity : {elements, elements + 5, elements - 1}) {
        SCOPED_TRACE(capacity);
        // The buffer has 53 floats whatever capacity is announced, so a write past the matrices
        // lands in the marker value and is seen.
        std::vector<float> memory(elements + 5, -123.0f);
        {
            CHeightCalibration given;
            build(given);
            given.SetMatrixOutput(memory.data(), capacity);
            Statistics t;
            Calculate(given, width, height, &t);
            ASSERT_EQ(given.CoefficientMatrices().size(), 2u);
            EXPECT_EQ(given.CoefficientMatrices()[0] == memory.data(), capacity >= elements);
            for (int k = 0; k < 2; ++k) {
                for (int i = 0; i < width * height; ++i) {
                    // Exact equality is intended: the same input must give the same bits wherever
                    // the matrices are stored.
                    EXPECT_EQ(given.CoefficientMatrices()[k][i], own.CoefficientMatrices()[k][i]);
                }
            }
            EXPECT_EQ(t.average, s.average);
        }  // the calibration goes; the memory stays the caller's
        for (std::size_t i = 0; i < memory.size(); ++i) {
            // Index 30, for example, is matrix 1, pixel 6, as one matrix takes 24 floats.
            const float expected =
                capacity >= elements && i < elements
                    ? own.CoefficientMatrices()[i / (width * height)][i % (width * height)]
                    : -123.0f;
            EXPECT_EQ(memory[i], expected) << i;
        }
    }
}

// A zero dimension is accepted, unlike a negative one. The average is then 0 / 0, and the smallest
// and largest are expected as 1.0e6 and -1.0e6, an inverted pair that no fitted pixel has
// narrowed.
TEST_F(HeightCalibrationTest, AnEmptyTableFitsNoPixel) {
    const int sizes[][2] = {{0, 3}, {4, 0}, {0, 0}};
    for (const auto& size : sizes) {
        // SetUp runs once for the whole test, so the loop empties the log itself.
        logged.clear();
        CHeightCalibration calibration;
        AddPlane(calibration, Constant(10.0), Constant(1.0));
        calibration.order = 1;
        Statistics s;
        Calculate(calibration, size[0], size[1], &s);
        EXPECT_TRUE(std::isnan(s.average));
        EXPECT_EQ(s.smallest, 1.0e6);
        EXPECT_EQ(s.largest, -1.0e6);
        EXPECT_EQ(calibration.CoefficientMatrices().size(), 1u);
        EXPECT_EQ(calibration.Width(), size[0]);
        EXPECT_EQ(calibration.Height(), size[1]);
        ASSERT_FALSE(logged.empty());
        // 0 / 0 prints as nan, -nan or " nan", depending on the platform.
        EXPECT_THAT(logged.back().message,
                    ::testing::MatchesRegex("Coefficient matrices fit to polynomial of order 1 "
                                            "with avg chisq= ?-?nan "
                                            "\\(min:1000000.000,max:-1000000.000\\)"));
    }
}

// Refusals change nothing: no matrices, sizes or statistics are touched.
struct Refusal {
    const char* name;
    int planes;
    int order;
    int width;
    int height;
    const char* message;
};

// Each case breaks one rule and expects exactly one Error entry. In the last, 65536 x 32768 is
// 2147483648, one more than the largest 32-bit int.
TEST_F(HeightCalibrationTest, RefusesWhatItCannotCalculate) {
    const Refusal cases[] = {
        {"no surfaces", 0, 2, 4, 3, "CalculateCoefficientMatrices: No surfaces loaded"},
        {"fewer planes than coefficients", 2, 3, 4, 3,
         "CalculateCoefficientMatrices: 2 surfaces loaded, at least 3 needed for order 3"},
        {"order 0", 2, 0, 4, 3, "CalculateCoefficientMatrices: Order 0 is below 1"},
        {"negative order", 2, -1, 4, 3, "CalculateCoefficientMatrices: Order -1 is below 1"},
        {"negative width", 2, 1, -4, 3, "CalculateCoefficientMatrices: Invalid table size -4x3"},
        {"pixel count beyond int", 2, 1, 65536, 32768,
         "CalculateCoefficientMatrices: Invalid table size 65536x32768"},
    };
    for (const Refusal& test : cases) {
        SCOPED_TRACE(test.name);
        CHeightCalibration calibration;
        for (int k = 0; k < test.planes; ++k) {
            AddPlane(calibration, Constant(10.0 * (k + 1)), Constant(k));
        }
        // An earlier calculation of one matrix of 2 x 2 stays as it is.
        if (test.planes > 0) {
            calibration.order = 1;
            Statistics first;
            Calculate(calibration, 2, 2, &first);
        }
        // Drops the entries of the surface fits and the earlier calculation, leaving only the
        // refusal to count.
        logged.clear();
        calibration.order = test.order;
        Statistics s;
        Calculate(calibration, test.width, test.height, &s);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, Error);
        EXPECT_EQ(logged[0].source, "CHeightCalibration");
        EXPECT_EQ(logged[0].message, test.message);
        EXPECT_EQ(s.average, -7.0);
        EXPECT_EQ(s.smallest, -7.0);
        EXPECT_EQ(s.largest, -7.0);
        // Without planes there was no earlier calculation, so the list is empty and the size is
        // still the 0 x 0 of a new object.
        const size_t expectedMatrices = test.planes > 0 ? 1 : 0;
        EXPECT_EQ(calibration.CoefficientMatrices().size(), expectedMatrices);
        EXPECT_EQ(calibration.Width(), test.planes > 0 ? 2 : 0);
        EXPECT_EQ(calibration.Height(), test.planes > 0 ? 2 : 0);
    }
}

TEST_F(HeightCalibrationTest, ClearingEmptiesTheListsAndKeepsTheSize) {
    CHeightCalibration calibration;
    AddPlane(calibration, Constant(10.0), Constant(1.0));
    AddPlane(calibration, Constant(20.0), Constant(2.0));
    calibration.AddSurfacePair(SurfacePair{nullptr, nullptr});  // skipped when clearing
    EXPECT_EQ(calibration.SurfacePairs().size(), 3u);
    calibration.ClearSurfaces();
    EXPECT_TRUE(calibration.SurfacePairs().empty());

    AddPlane(calibration, Constant(10.0), Constant(1.0));
    calibration.order = 1;
    Statistics s;
    Calculate(calibration, 3, 2, &s);
    // Only the matrices go. Width and Height keep describing the last calculation, so a nonzero
    // size does not prove that matrices exist.
    calibration.ClearMatrices();
    EXPECT_TRUE(calibration.CoefficientMatrices().empty());
    EXPECT_EQ(calibration.Width(), 3);
    EXPECT_EQ(calibration.Height(), 2);
    EXPECT_EQ(calibration.order, 1);
    // The destructor releases what is left: the pair added last.
}

}  // namespace
