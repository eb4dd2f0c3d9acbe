// Edge cases of dhypot, dsvdcmp and dsvbacksub.
#include "svd.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "unitarrays.h"

namespace {

using Rows = std::vector<std::vector<double>>;

// A unit-offset matrix filled from rows, released with the object.
class Matrix {
  public:
    // The block comes from malloc uninitialized, so each cell is zeroed here; tests that set only
    // some cells rely on that.
    Matrix(int nrows, int ncols) : nrows_(nrows), ncols_(ncols), m_(matrix(nrows, ncols)) {
        for (int i = 1; i <= nrows; i++) {
            for (int j = 1; j <= ncols; j++)
                m_[i][j] = 0.0;
        }
    }
    // Needs at least one row, since rows[0] sets the column count, and no row shorter than the
    // first. Element [i][j] takes rows[i - 1][j - 1].
    explicit Matrix(const Rows& rows)
        : Matrix(static_cast<int>(rows.size()), static_cast<int>(rows[0].size())) {
        for (int i = 1; i <= nrows_; i++) {
            for (int j = 1; j <= ncols_; j++)
                m_[i][j] = rows[i - 1][j - 1];
        }
    }
    ~Matrix() { freematrix(m_); }
    // The object owns m_, so a copy would free the same blocks twice.
    Matrix(const Matrix&) = delete;
    Matrix& operator=(const Matrix&) = delete;
    double** Get() { return m_; }
    double* operator[](int i) { return m_[i]; }

  private:
    int nrows_;
    int ncols_;
    double** m_;
};

// Owns one dvector block, with valid indices 1..n and no range check.
class Vector {
  public:
    explicit Vector(int n) : v_(dvector(n)) {
        for (int i = 1; i <= n; i++)
            v_[i] = 0.0;
    }
    // Braces choose this constructor and parentheses the one above: Vector w{2.0, 0.0} holds those
    // two values, while Vector w(2) holds two zeros.
    Vector(std::initializer_list<double> values) : Vector(static_cast<int>(values.size())) {
        int i = 1;
        for (double value : values)
            v_[i++] = value;
    }
    ~Vector() { freedvector(v_); }
    Vector(const Vector&) = delete;
    Vector& operator=(const Vector&) = delete;
    double* Get() { return v_; }
    double& operator[](int i) { return v_[i]; }

  private:
    double* v_;
};

struct HypotCase {
    double a;
    double b;
    double expected;
};

// Squaring the arguments directly would fail here: 1e200 squared overflows to infinity and 1e-200
// squared underflows to zero, though both results are representable.
TEST(Dhypot, KnownValuesWithoutOverflow) {
    const HypotCase cases[] = {
        {3.0, 4.0, 5.0},
        {4.0, 3.0, 5.0},
        {-3.0, 0.0, 3.0},
        {0.0, -3.0, 3.0},
        {0.0, 0.0, 0.0},
        {1e200, 1e200, 1.4142135623730951e200},
        {-1e300, 1e300, 1.4142135623730951e300},
        {1e-200, 1e-200, 1.4142135623730951e-200},
        {DBL_MAX, 1.0, DBL_MAX},
        {5e-324, 0.0, 5e-324},
    };
    for (const HypotCase& c : cases) {
        double r = dhypot(c.a, c.b);
        EXPECT_TRUE(std::isfinite(r)) << c.a << ", " << c.b;
        // The tolerance is relative, so it shrinks to zero for an expected 0 and also underflows
        // to zero for 5e-324; those cases must match exactly.
        EXPECT_NEAR(r, c.expected, 4 * DBL_EPSILON * c.expected) << c.a << ", " << c.b;
    }
}

// Expected factors of a = U * diag(w) * V^T. U has the shape of a, V is square and not transposed,
// and these containers count from 0 while the results count from 1.
struct DecompositionCase {
    const char* name;
    Rows a;
    std::vector<double> w;  // in the order dsvdcmp leaves them
    Rows u;
    Rows v;
};

TEST(Dsvdcmp, SmallCasesGiveTheExactFactorsAndOrder) {
    const DecompositionCase cases[] = {
        {"1x1 negative", {{-5}}, {5}, {{-1}}, {{1}}},
        // Both values leave the reduction negative; the sign fix negates V.
        {"diag(1,3)", {{1, 0}, {0, 3}}, {1, 3}, {{-1, 0}, {0, -1}}, {{-1, 0}, {0, -1}}},
        {"diag(3,1)", {{3, 0}, {0, 1}}, {3, 1}, {{-1, 0}, {0, -1}}, {{-1, 0}, {0, -1}}},
        {"zero 1x1", {{0}}, {0}, {{1}}, {{1}}},
        {"zero 2x2", {{0, 0}, {0, 0}}, {0, 0}, {{1, 0}, {0, 1}}, {{1, 0}, {0, 1}}},
        {"zero 4x3",
         {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
         {0, 0, 0},
         {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}},
         {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
    };
    for (const DecompositionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int m = static_cast<int>(c.a.size());
        const int n = static_cast<int>(c.a[0].size());
        // A fresh copy, because dsvdcmp overwrites its input with U.
        Matrix a(c.a);
        Vector w(n);
        Matrix v(n, n);
        dsvdcmp(a.Get(), m, n, w.Get(), v.Get());
        // Exact comparison is intended, but EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign of
        // a zero is not checked.
        for (int j = 1; j <= n; j++)
            EXPECT_EQ(w[j], c.w[j - 1]) << "w[" << j << "]";
        for (int i = 1; i <= m; i++) {
            for (int j = 1; j <= n; j++)
                EXPECT_EQ(a[i][j], c.u[i - 1][j - 1]) << "U " << i << j;
        }
        for (int i = 1; i <= n; i++) {
            for (int j = 1; j <= n; j++)
                EXPECT_EQ(v[i][j], c.v[i - 1][j - 1]) << "V " << i << j;
        }
    }
}

TEST(Dsvdcmp, RankOneMatrixHasOneNegligibleSingularValue) {
    Matrix a({{1, 2}, {1, 2}, {1, 2}});
    Vector w(2);
    Matrix v(2, 2);
    dsvdcmp(a.Get(), 3, 2, w.Get(), v.Get());
    // The singular values come in no sorted order, so the larger one is picked out here. The
    // matrix is (1,1,1)^T * (1,2), which gives sqrt(3) * sqrt(5) = sqrt(15).
    double big = std::max(w[1], w[2]);
    double small = std::min(w[1], w[2]);
    EXPECT_NEAR(big, std::sqrt(15.0), 4 * DBL_EPSILON * std::sqrt(15.0));
    EXPECT_GE(small, 0.0);
    // Rounding may leave a tiny positive value instead of 0, so the bound is relative to the large
    // one.
    EXPECT_LT(small, 1e-14 * big);
    // The factors still reproduce the matrix.
    for (int i = 1; i <= 3; i++) {
        for (int j = 1; j <= 2; j++) {
            double s = 0.0;
            for (int k = 1; k <= 2; k++)
                s += a[i][k] * w[k] * v[j][k];
            EXPECT_NEAR(s, j == 1 ? 1.0 : 2.0, 1e-14);
        }
    }
}

TEST(Dsvdcmp, GradedBidiagonalMatrixIsReproduced) {
    // A strongly graded upper bidiagonal matrix needs several sweeps per value.
    const int n = 6;
    Matrix a(n, n);
    for (int i = 1; i <= n; i++) {
        // The diagonal falls from 1 to 1e-10 in steps of 100, beside a superdiagonal of ones.
        a[i][i] = std::pow(10.0, -2.0 * (i - 1));
        // The last row has no superdiagonal: a[6][7] would be element 37 of a block whose last
        // index is 36.
        if (i < n)
            a[i][i + 1] = 1.0;
    }
    // Kept for the comparison, since the decomposition replaces a.
    Matrix original(n, n);
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= n; j++)
            original[i][j] = a[i][j];
    }
    Vector w(n);
    Matrix v(n, n);
    dsvdcmp(a.Get(), n, n, w.Get(), v.Get());
    for (int i = 1; i <= n; i++) {
        EXPECT_GE(w[i], 0.0);
        for (int j = 1; j <= n; j++) {
            double s = 0.0;
            for (int k = 1; k <= n; k++)
                s += a[i][k] * w[k] * v[j][k];
            // The tolerance is absolute, so the 1e-10 entry is checked to only about four digits.
            EXPECT_NEAR(s, original[i][j], 1e-14) << i << "," << j;
        }
    }
}

TEST(Dsvbacksub, ZeroSingularValuesDropTheirColumn) {
    // u and v are identities here, so x[j] = b[j]/w[j] where w[j] != 0, and the
    // column of a zero w contributes nothing even when it is huge.
    Matrix u({{1, 1e300}, {0, 1e300}});
    Matrix v({{1, 0}, {0, 1}});
    Vector b{6.0, 8.0};
    Vector x(2);

    Vector w{2.0, 0.0};
    dsvbacksub(u.Get(), w.Get(), v.Get(), 2, 2, b.Get(), x.Get());
    // Column 1 gives (1*6 + 0*8) / 2 = 3. Column 2 would give 1.4e301 / 0, an infinity, if it were
    // not skipped.
    EXPECT_EQ(x[1], 3.0);
    EXPECT_EQ(x[2], 0.0);

    Vector zero{0.0, 0.0};
    // Nonzero start values show that dsvbacksub writes the zeros itself.
    x[1] = x[2] = 7.0;
    dsvbacksub(u.Get(), zero.Get(), v.Get(), 2, 2, b.Get(), x.Get());
    EXPECT_EQ(x[1], 0.0);
    EXPECT_EQ(x[2], 0.0);

    // Its inputs stay as they were.
    EXPECT_EQ(b[1], 6.0);
    EXPECT_EQ(b[2], 8.0);
    EXPECT_EQ(w[1], 2.0);
    EXPECT_EQ(w[2], 0.0);
    EXPECT_EQ(u[1][2], 1e300);
}

TEST(Dsvbacksub, SolvesThroughTheDecomposition) {
    // A = [[2, 1], [1, 3], [0, 1]], b chosen so that A*(1, -2) = b exactly.
    Matrix a({{2, 1}, {1, 3}, {0, 1}});
    Vector w(2);
    Matrix v(2, 2);
    dsvdcmp(a.Get(), 3, 2, w.Get(), v.Get());
    // 2 - 2 = 0, 1 - 6 = -5 and 0 - 2 = -2. The three equations agree, so the least-squares
    // solution has no residual and is (1, -2) itself.
    Vector b{0.0, -5.0, -2.0};
    Vector x(2);
    // After dsvdcmp, a holds U and is passed as such.
    dsvbacksub(a.Get(), w.Get(), v.Get(), 3, 2, b.Get(), x.Get());
    EXPECT_NEAR(x[1], 1.0, 1e-14);
    EXPECT_NEAR(x[2], -2.0, 1e-14);
}

TEST(NumericBuild, ProductsAndSumsAreRoundedSeparately) {
    // With u = (-1, 1 + 2^-30) and b = (1, 1 - 2^-30) the exact product sum is
    // -2^-60; rounding the product to 1 first gives 0.  A build that contracts
    // multiply-add into one fused operation would give -2^-60.
    const double d = std::ldexp(1.0, -30);
    Matrix u(Rows{{-1.0}, {1.0 + d}});
    Matrix v(Rows{{1.0}});
    // With v and w both 1, the product sum reaches x[1] unchanged.
    Vector w{1.0};
    Vector b{1.0, 1.0 - d};
    Vector x(1);
    dsvbacksub(u.Get(), w.Get(), v.Get(), 2, 1, b.Get(), x.Get());
    // Must stay an exact comparison: -2^-60 is about -8.7e-19, which the tolerances used above
    // would hide.
    EXPECT_EQ(x[1], 0.0);
}

}  // namespace
