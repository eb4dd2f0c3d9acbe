// Fuzz target: the Mirelund entry, called through our host with arbitrary
// argument values and small plane files.
//
// The input chooses the number of arguments, each argument (the usual kind of
// value, an arbitrary or a special double, or an array of another kind), and
// the text of up to four plane files, all in a folder of this process.  The
// coefficient path is always a plain name in that folder.  The entry must come
// back normally whatever it is given; the sanitizers check the rest.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "mex.h"
#include "mexcall.h"

namespace {

// Tables above this many coefficient bytes are not built: a valid request for a
// large table is honoured by allocating and computing it, which a fuzzing run
// cannot afford on every input.  Smaller ones run the whole calculation.
constexpr double kMaxTableBytes = 1 << 14;
constexpr int kMaxPlaneFiles = 4;

void Quiet(const char*, void*) {}

const std::string& Folder() {
    static std::string folder;
    if (folder.empty()) {
        // Two threads fit the pixels: the threaded loop runs, without starting a
        // thread per core on every input.
        setenv("MIRELUND_THREADS", "2", 0);
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mirelund-fuzz-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr || chdir(buffer.data()) != 0)
            std::abort();
        folder = buffer.data();
        std::atexit([] {
            for (const char* name : {"plane1.txt", "plane2.txt", "plane3.txt", "plane4.txt"}) {
                unlink(name);
            }
            // Coefficient files and run logs of the runs.
            std::system(("rm -rf '" + Folder() + "'").c_str());
        });
    }
    return folder;
}

double Special(FuzzedDataProvider* in) {
    const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             2147483647.0,
                             2147483648.0,
                             -2147483648.0,
                             -2147483649.0,
                             2147483647.9,
                             -0.5,
                             0.99,
                             1e300,
                             std::numeric_limits<double>::denorm_min(),
                             65536.0,
                             46341.0};
    return in->PickValueInArray(values);
}

// A numeric argument: mostly a small count, sometimes anything.  *value is the
// number given (NaN when the argument is not a real double scalar).
mexcall::ArrayPtr NumberArgument(FuzzedDataProvider* in, double* value) {
    *value = std::numeric_limits<double>::quiet_NaN();
    switch (in->ConsumeIntegralInRange(0, 7)) {
        case 0:
        case 1:
        case 2:
        case 3:
            *value = in->ConsumeIntegralInRange(-2, 12) + in->ConsumeIntegralInRange(0, 3) / 4.0;
            return mexcall::ArrayPtr(mxCreateDoubleScalar(*value));
        case 4:
            *value = in->ConsumeFloatingPoint<double>();
            return mexcall::ArrayPtr(mxCreateDoubleScalar(*value));
        case 5:
            *value = Special(in);
            return mexcall::ArrayPtr(mxCreateDoubleScalar(*value));
        case 6: {
            // Arrays of another size or kind.
            switch (in->ConsumeIntegralInRange(0, 4)) {
                case 0:
                    return mexcall::ArrayPtr(mxCreateDoubleMatrix(0, 0, mxREAL));
                case 1: {
                    mexcall::ArrayPtr a(mxCreateDoubleMatrix(1, 2, mxREAL));
                    mxGetPr(a.get())[0] = 3;
                    mxGetPr(a.get())[1] = 4;
                    return a;
                }
                case 2: {
                    mexcall::ArrayPtr a(mxCreateDoubleMatrix(1, 1, mxCOMPLEX));
                    mxGetPr(a.get())[0] = 3;
                    mxGetPi(a.get())[0] = 1;
                    return a;
                }
                case 3:
                    return mexcall::ArrayPtr(mxCreateNumericMatrix(1, 1, mxUINT8_CLASS, mxREAL));
                default:
                    return mexcall::ArrayPtr(mxCreateString("3"));
            }
        }
        default:
            return mexcall::ArrayPtr(mxCreateString(""));
    }
}

// The coefficient path: a plain name in the folder (letters, digits and dots
// only), from none to a few hundred characters; or an argument of another kind.
mexcall::ArrayPtr PathArgument(FuzzedDataProvider* in) {
    switch (in->ConsumeIntegralInRange(0, 5)) {
        case 0:
            return mexcall::ArrayPtr(mxCreateDoubleScalar(1));
        case 1: {
            std::string name;
            std::size_t length = in->ConsumeIntegralInRange<std::size_t>(0, 300);
            static const char kChars[] = "abcxyz019.";
            for (std::size_t i = 0; i < length; ++i) {
                name.push_back(
                    kChars[in->ConsumeIntegralInRange<std::size_t>(0, sizeof kChars - 2)]);
            }
            // Without a slash the name stays in this folder ("." and ".." included,
            // which cannot be written).
            return mexcall::ArrayPtr(mxCreateString(name.c_str()));
        }
        default:
            return mexcall::ArrayPtr(mxCreateString("table.cof"));
    }
}

// A plane file of well-formed samples: pixel positions within a small table,
// phases and heights of ordinary size, now and then a special value.
std::string PlaneText(FuzzedDataProvider* in) {
    std::string text;
    const int samples = in->ConsumeIntegralInRange(0, 40);
    auto number = [&](double low, double high) {
        return in->ConsumeIntegralInRange(0, 15) == 15 ? Special(in)
                                                       : in->ConsumeFloatingPointInRange(low, high);
    };
    for (int s = 0; s < samples; ++s) {
        char line[160];
        std::snprintf(line, sizeof line, "%d %d %.9g %.9g\n", in->ConsumeIntegralInRange(-2, 40),
                      in->ConsumeIntegralInRange(-2, 40), number(-50, 50), number(-10, 10));
        text += line;
    }
    // Without a final line break the last sample is not used.
    if (!text.empty() && in->ConsumeBool())
        text.pop_back();
    return text;
}

// The int that the entry takes from a valid argument: the double truncated.
bool AsInt(double value, long long* out) {
    if (!std::isfinite(value) || value <= -2147483649.0 || value >= 2147483648.0)
        return false;
    *out = static_cast<long long>(value);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Folder();
    // MIRELUND_FUZZ_SHOW=1 shows the entry's output, to study an input.
    static const bool show = std::getenv("MIRELUND_FUZZ_SHOW") != nullptr;
    mexcall::SetPrintSink(show ? nullptr : Quiet, nullptr);
    if (show)
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    FuzzedDataProvider in(data, size);

    const int nrhs = in.ConsumeBool() ? 6 : in.ConsumeIntegralInRange(0, 7);
    // One output (the chi-square map) for one input in four, told by the input's
    // length so that what the bytes mean stays the same.
    const int nlhs = size % 4 == 3 ? 1 : 0;
    std::vector<mexcall::ArrayPtr> owned;
    double values[5] = {0, 0, 0, 0, 0};  // width, height, no_img, order, intp_order
    for (int i = 0; i < nrhs; ++i) {
        if (i == 0) {
            owned.push_back(PathArgument(&in));
        } else {
            double ignored;
            owned.push_back(NumberArgument(&in, i <= 5 ? &values[i - 1] : &ignored));
        }
    }

    // Skip valid requests for tables too large to build on every input.
    long long width, height, order;
    if (nrhs == 6 && AsInt(values[0], &width) && AsInt(values[1], &height) &&
        AsInt(values[3], &order) && width > 0 && height > 0 && order > 0 &&
        static_cast<double>(width) * static_cast<double>(height) * static_cast<double>(order) * 4 >
            kMaxTableBytes) {
        return -1;
    }

    const int planes = in.ConsumeIntegralInRange(0, kMaxPlaneFiles);
    for (int k = 1; k <= kMaxPlaneFiles; ++k) {
        const std::string name = "plane" + std::to_string(k) + ".txt";
        if (k > planes) {
            unlink(name.c_str());
            continue;
        }
        std::string text = in.ConsumeBool() ? in.ConsumeRandomLengthString(2048) : PlaneText(&in);
        std::FILE* f = std::fopen(name.c_str(), "wb");
        if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size())
            std::abort();
        std::fclose(f);
    }

    if (show) {
        std::printf(
            "nrhs %d, width %g height %g no_img %g order %g intp_order %g, %d plane files\n", nrhs,
            values[0], values[1], values[2], values[3], values[4], planes);
    }
    std::vector<const mxArray*> inputs;
    for (const auto& a : owned)
        inputs.push_back(a.get());
    // With one output the entry also returns the chi-square map.
    mexcall::CallResult result = mexcall::Call(mexFunction, nlhs, inputs);
    if (!result.ok) {
        std::fprintf(stderr, "mirelund_fuzz: the entry raised an error: %s\n",
                     result.error.c_str());
        std::abort();
    }
    return 0;
}
