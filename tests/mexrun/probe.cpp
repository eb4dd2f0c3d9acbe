// A plug-in for testing the host program: it prints what it was given, fills
// the requested outputs with known real matrices, and raises an error on request.
//
//   probe(ARG...)            prints one line per argument: its class, size, value
//   probe('raise', TEXT)     raises TEXT
#include <cstdio>
#include <string>

#include "mex.h"

namespace {

std::string Text(const mxArray* array) {
    char buffer[512];
    mxGetString(array, buffer, sizeof buffer);
    return buffer;
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs == 2 && mxIsChar(prhs[0]) && Text(prhs[0]) == "raise") {
        static std::string message;
        message = Text(prhs[1]);
        mexErrMsgTxt(message.c_str());
    }
    for (int k = 0; k < nrhs; ++k) {
        const mxArray* a = prhs[k];
        if (mxIsChar(a)) {
            mexPrintf("arg%d %s %zux%zu [%s]\n", k + 1, mxGetClassName(a), mxGetM(a), mxGetN(a),
                      Text(a).c_str());
        } else {
            mexPrintf("arg%d %s %zux%zu %.17g\n", k + 1, mxGetClassName(a), mxGetM(a), mxGetN(a),
                      mxGetScalar(a));
        }
    }
    // Output k is a k x 3 real double matrix with element (i, j) = 10*i + j + k/8.
    for (int k = 1; k <= nlhs; ++k) {
        mxArray* out = mxCreateDoubleMatrix(static_cast<mwSize>(k), 3, mxREAL);
        double* data = mxGetPr(out);
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < k; ++i)
                data[j * k + i] = 10 * i + j + k / 8.0;
        }
        plhs[k - 1] = out;
    }
}
