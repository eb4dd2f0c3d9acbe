// dsvdcmp against LAPACK's singular values on random matrices, with the
// reconstruction and orthogonality of the factors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

#include "svd.h"
#include "testsupport.h"
#include "unitarrays.h"

#if CALIB_HAVE_LAPACK
// The Fortran routine takes every argument by address. The two trailing sizes are the lengths of
// the jobu and jobvt strings, which Fortran compilers pass by value after the declared arguments.
extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
                        const int* lda, double* s, double* u, const int* ldu, double* vt,
                        const int* ldvt, double* work, const int* lwork, int* info,
                        std::size_t jobuLength, std::size_t jobvtLength);
#endif

namespace {

using Dense = std::vector<double>;  // row-major m x n

#if CALIB_HAVE_LAPACK
// Singular values of a (row-major m x n), in decreasing order.
std::vector<double> LapackSingularValues(const Dense& a, int m, int n) {
    // LAPACK wants column-major storage.
    Dense columns(static_cast<std::size_t>(m) * n);
    // Transposes the storage order: in a 2 x 3 matrix, element (0, 2) moves from a[2] to
    // columns[4].
    for (int i = 0; i < m; i++) {
        for (int j = 0; j < n; j++)
            columns[j * m + i] = a[i * n + j];
    }
    std::vector<double> s(std::min(m, n));
    // With "N" for both jobs no singular vectors are computed, so one dummy double can stand for U
    // and V^T. Their leading dimensions must still be at least 1.
    double unused = 0.0;
    int one = 1;
    // A work length of -1 makes the first call a size query: it stores the best length in query
    // and computes no singular values.
    int lwork = -1;
    int info = 0;
    double query = 0.0;
    dgesvd_("N", "N", &m, &n, columns.data(), &m, s.data(), &unused, &one, &unused, &one, &query,
            &lwork, &info, 1, 1);
    EXPECT_EQ(info, 0);
    lwork = static_cast<int>(query);
    std::vector<double> work(lwork);
    // This call destroys the contents of columns, which is a copy, so the caller's matrix
    // survives.
    dgesvd_("N", "N", &m, &n, columns.data(), &m, s.data(), &unused, &one, &unused, &one,
            work.data(), &lwork, &info, 1, 1);
    EXPECT_EQ(info, 0);
    return s;
}
#endif

// One test matrix in row-major order. The label what appears in failure traces and also decides
// whether the orthogonality of U is checked.
struct Problem {
    int m;
    int n;
    Dense a;
    std::string what;
};

// Full-rank matrices with entries in [-1, 1], rank-deficient products, and
// matrices with rows scaled over many orders of magnitude.
std::vector<Problem> RandomProblems() {
    // The seed is fixed, so both tests work through the same list of matrices.
    std::mt19937_64 random(20261220);
    std::uniform_int_distribution<int> size(1, 12);
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    std::vector<Problem> problems;
    for (int p = 0; p < 300; p++) {
        Problem problem;
        problem.m = size(random);
        problem.n = size(random);
        const int m = problem.m;
        const int n = problem.n;
        problem.a.assign(static_cast<std::size_t>(m) * n, 0.0);
        const int kind = p % 3;
        if (kind == 0) {
            for (double& x : problem.a)
                x = entry(random);
            problem.what = "uniform";
        } else if (kind == 1) {
            // A product of m x rank and rank x n factors has at most that rank. For a 6 x 4 matrix
            // with rank 2, at least two of the four singular values are zero up to rounding.
            const int rank = std::uniform_int_distribution<int>(1, std::min(m, n))(random);
            Dense left(static_cast<std::size_t>(m) * rank),
                right(static_cast<std::size_t>(rank) * n);
            for (double& x : left)
                x = entry(random);
            for (double& x : right)
                x = entry(random);
            for (int i = 0; i < m; i++) {
                for (int j = 0; j < n; j++) {
                    double s = 0.0;
                    for (int k = 0; k < rank; k++)
                        s += left[i * rank + k] * right[k * n + j];
                    problem.a[i * n + j] = s;
                }
            }
            problem.what = "rank " + std::to_string(rank);
        } else {
            for (int i = 0; i < m; i++) {
                // The exponent runs from -6 to 6, so row scales range from 1e-6 to 1e6 within one
                // matrix.
                const double scale = std::pow(10.0, entry(random) * 6.0);
                for (int j = 0; j < n; j++)
                    problem.a[i * n + j] = scale * entry(random);
            }
            problem.what = "graded rows";
        }
        problems.push_back(problem);
    }
    // Shapes with many more columns than rows, and the reverse.
    for (auto [m, n] :
         {std::pair{2, 5}, std::pair{1, 9}, std::pair{3, 11}, std::pair{11, 3}, std::pair{30, 4}}) {
        // The label differs from "uniform", so the tall shapes here skip the check on U as well.
        Problem problem{m, n, Dense(static_cast<std::size_t>(m) * n), "wide/tall"};
        for (double& x : problem.a)
            x = entry(random);
        problems.push_back(problem);
    }
    return problems;
}

// Zero-based, row-major copies of the factors, independent of the unit-offset arrays they came
// from.
struct Decomposition {
    std::vector<double> w;  // [0..n-1]
    Dense u;                // m x n
    Dense v;                // n x n
};

// Copies the problem into unit-offset arrays because dsvdcmp overwrites its input with U; the
// problem itself stays intact for the comparison with the product of the factors.
Decomposition Decompose(const Problem& problem) {
    const int m = problem.m;
    const int n = problem.n;
    double** a = matrix(m, n);
    double* w = dvector(n);
    double** v = matrix(n, n);
    for (int i = 1; i <= m; i++) {
        for (int j = 1; j <= n; j++)
            a[i][j] = problem.a[(i - 1) * n + (j - 1)];
    }
    dsvdcmp(a, m, n, w, v);
    Decomposition d;
    // The values occupy w[1] to w[n], so the half-open range starts at w + 1 and ends at w + n +
    // 1. The rows of U and V are copied the same way.
    d.w.assign(w + 1, w + n + 1);
    for (int i = 1; i <= m; i++)
        d.u.insert(d.u.end(), a[i] + 1, a[i] + n + 1);
    for (int i = 1; i <= n; i++)
        d.v.insert(d.v.end(), v[i] + 1, v[i] + n + 1);
    freematrix(v);
    freedvector(w);
    freematrix(a);
    return d;
}

// Gives the largest magnitude, or 0 for an empty list. Applied to singular values it is the 2-norm
// of the matrix, which sets the scale of the tolerances.
double Largest(const std::vector<double>& values) {
    double largest = 0.0;
    for (double x : values)
        largest = std::max(largest, std::fabs(x));
    return largest;
}

TEST(DsvdcmpRandom, FactorsReproduceTheMatrixAndVIsOrthogonal) {
    for (const Problem& problem : RandomProblems()) {
        const int m = problem.m;
        const int n = problem.n;
        SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n) + " " + problem.what);
        const Decomposition d = Decompose(problem);
        const double norm = Largest(d.w);
        // Rounding errors grow with the size and norm of the matrix, so the bound does too: a 12 x
        // 5 matrix of norm 1 is allowed 96 * DBL_EPSILON, about 2.1e-14. DBL_MIN keeps the factor
        // positive if the norm is zero.
        const double tolerance = 8 * DBL_EPSILON * std::max(m, n) * std::max(norm, DBL_MIN);

        for (double x : d.w)
            EXPECT_GE(x, 0.0);
        // Only the largest deviation is kept, so a bad matrix reports one failure instead of one
        // per element.
        double worst = 0.0;
        for (int i = 0; i < m; i++) {
            for (int j = 0; j < n; j++) {
                double s = 0.0;
                for (int k = 0; k < n; k++)
                    s += d.u[i * n + k] * d.w[k] * d.v[j * n + k];
                worst = std::max(worst, std::fabs(s - problem.a[i * n + j]));
            }
        }
        EXPECT_LE(worst, tolerance) << "U*diag(w)*V^T - A";

        // V should be orthogonal whatever the rank or shape of A, so this check has no condition,
        // and its bound depends on n alone.
        double worstV = 0.0;
        for (int i = 0; i < n; i++) {
            for (int j = 0; j < n; j++) {
                double s = 0.0;
                for (int k = 0; k < n; k++)
                    s += d.v[k * n + i] * d.v[k * n + j];
                worstV = std::max(worstV, std::fabs(s - (i == j ? 1.0 : 0.0)));
            }
        }
        EXPECT_LE(worstV, 8 * DBL_EPSILON * n) << "V^T*V - I";

        // With m < n, the n columns of length m cannot all be orthonormal, and a zero singular
        // value can leave a column of U without unit length. The check is therefore kept to the
        // uniform matrices with enough rows.
        if (m >= n && problem.what == "uniform") {
            // Full rank: the columns of U are orthonormal as well.
            double worstU = 0.0;
            for (int i = 0; i < n; i++) {
                for (int j = 0; j < n; j++) {
                    double s = 0.0;
                    for (int k = 0; k < m; k++)
                        s += d.u[k * n + i] * d.u[k * n + j];
                    worstU = std::max(worstU, std::fabs(s - (i == j ? 1.0 : 0.0)));
                }
            }
            EXPECT_LE(worstU, 8 * DBL_EPSILON * m) << "U^T*U - I";
        }
    }
}

TEST(DsvdcmpRandom, SingularValuesMatchLapack) {
    REQUIRE_TOOL(CALIB_HAVE_LAPACK, "LAPACK (liblapack-dev)");
#if CALIB_HAVE_LAPACK
    for (const Problem& problem : RandomProblems()) {
        const int m = problem.m;
        const int n = problem.n;
        SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n) + " " + problem.what);
        std::vector<double> ours = Decompose(problem).w;
        // dsvdcmp leaves its values unsorted while LAPACK returns them in decreasing order, so
        // they must be sorted before being compared by index.
        std::sort(ours.begin(), ours.end(), std::greater<double>());
        const std::vector<double> theirs = LapackSingularValues(problem.a, m, n);
        const double tolerance =
            8 * DBL_EPSILON * std::max(m, n) * std::max(Largest(theirs), DBL_MIN);
        // LAPACK returns min(m, n) values but dsvdcmp returns n. For a 2 x 5 matrix this loop
        // compares two values, and the next one tests the other three against zero.
        for (std::size_t k = 0; k < theirs.size(); k++) {
            // The tolerance is absolute, scaled by the largest value, so tiny singular values are
            // not held to relative accuracy.
            EXPECT_NEAR(ours[k], theirs[k], tolerance) << "value " << k;
        }
        // With fewer rows than columns the remaining values are zero to rounding.
        for (std::size_t k = theirs.size(); k < ours.size(); k++) {
            EXPECT_LE(ours[k], tolerance) << "value " << k;
        }
    }
#endif
}

}  // namespace
