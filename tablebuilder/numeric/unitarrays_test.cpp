// Storage of the unit-offset vectors and matrices.
#include "unitarrays.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace {

TEST(UnitArrays, VectorsHoldSlotsOneToN) {
    // Every valid slot is written and read back; the sanitizer build reports
    // any slot outside the block.
    for (int n : {1, 3, 17}) {
        double* d = dvector(n);
        int* iv = ivector(n);
        for (int i = 0; i <= n; i++) {
            d[i] = 0.5 * i;
            iv[i] = -i;
        }
        for (int i = 0; i <= n; i++) {
            EXPECT_EQ(d[i], 0.5 * i);
            EXPECT_EQ(iv[i], -i);
        }
        freedvector(d);
        freeivector(iv);
    }
}

struct Shape {
    int nrows;
    int ncols;
};

class MatrixLayout : public ::testing::TestWithParam<Shape> {};

TEST_P(MatrixLayout, IsOneDenseRowMajorBlockShiftedByOne) {
    const Shape shape = GetParam();
    double** m = matrix(shape.nrows, shape.ncols);
    double* data = m[1];
    for (int i = 1; i <= shape.nrows; i++) {
        EXPECT_EQ(m[i], data + (i - 1) * shape.ncols) << "row pointer " << i;
        for (int j = 1; j <= shape.ncols; j++)
            m[i][j] = 100.0 * i + j;
    }
    // Element [i][j] is data-block element (i - 1)*ncols + j; element 0 is spare.
    data[0] = -1.0;
    for (int i = 1; i <= shape.nrows; i++) {
        for (int j = 1; j <= shape.ncols; j++) {
            EXPECT_EQ(data[(i - 1) * shape.ncols + j], 100.0 * i + j) << i << "," << j;
        }
    }
    freematrix(m);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MatrixLayout,
                         ::testing::Values(Shape{1, 1}, Shape{3, 2}, Shape{2, 3}, Shape{1, 7},
                                           Shape{7, 1}, Shape{5, 5}),
                         [](const ::testing::TestParamInfo<Shape>& shape) {
                             return std::to_string(shape.param.nrows) + "x" +
                                    std::to_string(shape.param.ncols);
                         });

TEST(UnitArrays, ThreeByTwoMatrixOffsets) {
    double** m = matrix(3, 2);
    EXPECT_EQ(&m[2][1], m[1] + 3);
    EXPECT_EQ(&m[3][2], m[1] + 6);  // the last of the 7 elements
    EXPECT_EQ(&m[2][0], &m[1][2]);  // [i][0] of a later row is [i - 1][ncols]
    freematrix(m);
}

TEST(UnitArrays, MatrixWithoutRowsCanBeMadeAndReleased) {
    // Row pointer 1 is stored even when there are no rows.
    double** m = matrix(0, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m[1], nullptr);
    m[1][0] = 1.0;
    freematrix(m);
}

TEST(RecoverableAllocations, ARefusedArrayThrowsAndWhatTheScopeMadeIsReleased) {
    // ivector(-2) can never be made.  Under a scope that is an exception, and
    // the arrays made under it before (one of them released already) go with
    // it: the sanitizer build reports any of them left behind.
    bool thrown = false;
    try {
        RecoverableAllocations recoverable;
        double* v = dvector(10);
        double** m = matrix(4, 3);
        int* released = ivector(5);
        freeivector(released);
        v[10] = 1.0;
        m[4][3] = 2.0;
        ivector(-2);
    } catch (const std::bad_alloc&) {
        thrown = true;
    }
    EXPECT_TRUE(thrown);
}

TEST(RecoverableAllocations, AnyOtherFatalFailureThrowsToo) {
    std::string message;
    try {
        RecoverableAllocations recoverable;
        dvector(4);  // released with the scope
        numfatal("no convergence in 30 dsvdcmp iterations");
    } catch (const NumericFailure& failure) {
        message = failure.message;
    }
    EXPECT_EQ(message, "no convergence in 30 dsvdcmp iterations");
}

TEST(RecoverableAllocations, ArraysKeptAtANormalEndBelongToTheirOwners) {
    double* kept = nullptr;
    double** inner = nullptr;
    {
        RecoverableAllocations outer;
        {
            RecoverableAllocations recoverable;
            kept = dvector(3);
            inner = matrix(2, 2);
        }
        // An exception caught within the scope releases nothing: only one that
        // leaves the scope does.
        try {
            ivector(-2);
        } catch (const std::bad_alloc&) {
        }
        kept[3] = 4.0;
        inner[2][2] = 5.0;
    }
    EXPECT_EQ(kept[3], 4.0);
    EXPECT_EQ(inner[2][2], 5.0);
    freedvector(kept);
    freematrix(inner);
}

struct HandlerFailure {
    std::string message;
};

[[noreturn]] void ThrowFailure(const char* message) {
    throw HandlerFailure{message};
}

TEST(UnitArrays, AFatalHandlerReplacesTheExit) {
    SetNumericFatalHandler(ThrowFailure);
    std::string message;
    try {
        dvector(-2);  // a block of -1 elements: never allocatable
    } catch (const HandlerFailure& failure) {
        message = failure.message;
    }
    SetNumericFatalHandler(nullptr);
    EXPECT_EQ(message, "allocation failure in dvector()");
}

}  // namespace
