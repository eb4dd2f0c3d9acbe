// Child process for the fatal-exit tests: runs one numeric call that is meant
// to end the process.  If the call returns, it says so on the standard output
// and exits with status 0, which the tests treat as a failure.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "svd.h"
#include "unitarrays.h"

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const char* what = argv[1];
    int first = argc > 2 ? std::atoi(argv[2]) : 0;
    int second = argc > 3 ? std::atoi(argv[3]) : 0;
    if (std::strcmp(what, "ivector") == 0) {
        int* v = ivector(first);
        v[first] = 1;
    } else if (std::strcmp(what, "dvector") == 0) {
        double* v = dvector(first);
        v[first] = 1.0;
    } else if (std::strcmp(what, "matrix") == 0) {
        double** m = matrix(first, second);
        m[1][1] = 1.0;
    } else if (std::strcmp(what, "nan-matrix") == 0) {
        // Not-a-number entries are never negligible: the sweeps cannot converge.
        const int n = first;
        double** a = matrix(n, n);
        double** v = matrix(n, n);
        double* w = dvector(n);
        for (int i = 1; i <= n; i++) {
            for (int j = 1; j <= n; j++)
                a[i][j] = std::nan("");
        }
        dsvdcmp(a, n, n, w, v);
    } else if (std::strcmp(what, "message") == 0) {
        numfatal(argc > 2 ? argv[2] : "");
    } else {
        return 2;
    }
    std::printf("returned\n");
    return 0;
}
