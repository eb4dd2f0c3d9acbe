// Mirelund loaded into our host and called in-process with argument arrays that
// a command line cannot make.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "mexcall.h"
#include "mirelundrun.h"
#include "testsupport.h"

namespace {

// The tests build argument arrays in memory, hand them to the plug-in's entry point through
// mexcall and compare the text it prints. The module is loaded once for the suite, while the print
// sink is installed before each test and taken away after it. The sink appends to this one string,
// so a test that makes several calls clears it between them. The arrays stay owned by the test,
// and the plug-in gets plain pointers to them. Files written in a temporary folder are the second
// thing checked.
std::string printed;

// Appends, so that the text of a call is complete however many pieces it arrives in.
void Collect(const char* text, void*) {
    printed += text;
}

class MirelundInProcess : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string error;
        module_ = new mexcall::Module(
            mexcall::Module::LoadByName(testsupport::MexDir(), "Mirelund", &error));
        // Kept so that SetUp can show the reason in each test that needs the module.
        loadError_ = error;
    }
    static void TearDownTestSuite() {
        delete module_;
        module_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so Call does not use the entry of
        // a module that failed to load.
        ASSERT_TRUE(module_->IsLoaded()) << loadError_;
        printed.clear();
        mexcall::SetPrintSink(Collect, nullptr);
    }
    void TearDown() override { mexcall::SetPrintSink(nullptr, nullptr); }

    // Calls Mirelund with the six arrays; returns whether the call returned normally.
    static bool Call(std::vector<mexcall::ArrayPtr>& arrays) {
        // These pointers borrow from arrays, which must stay alive until the call returns; their
        // order is the argument order. The 0 below requests no outputs.
        std::vector<const mxArray*> inputs;
        for (const auto& a : arrays)
            inputs.push_back(a.get());
        return mexcall::Call(module_->Entry(), 0, inputs).ok;
    }

    static mexcall::Module* module_;
    static std::string loadError_;
};

mexcall::Module* MirelundInProcess::module_ = nullptr;
std::string MirelundInProcess::loadError_;

mexcall::ArrayPtr Scalar(double v) {
    return mexcall::ArrayPtr(mxCreateDoubleScalar(v));
}

// Values are given in column order: {8, 1, 2, 3} as 2 x 2 has 8 and 1 in its first column. real
// must not hold more than rows * columns values, and imaginary, if given, needs at least as many
// as real.
mexcall::ArrayPtr Doubles(int rows, int columns, const std::vector<double>& real,
                         const std::vector<double>& imaginary = {}) {
    mexcall::ArrayPtr a(
        mxCreateDoubleMatrix(rows, columns, imaginary.empty() ? mxREAL : mxCOMPLEX));
    for (size_t i = 0; i < real.size(); ++i) {
        mxGetPr(a.get())[i] = real[i];
        if (!imaginary.empty())
            mxGetPi(a.get())[i] = imaginary[i];
    }
    return a;
}

TEST_F(MirelundInProcess, ANumberIsElementZeroOfADoubleArray) {
    testsupport::TempDir dir;
    const std::string cof = dir.File("s.cof");
    struct Case {
        const char* name;
        int position;  // 2 to 6
        // A maker rather than an array, so that the array is created when its case runs.
        mexcall::ArrayPtr (*make)();
        const char* printed;  // the line after the banner
    };
    // No planes: the values show in the expectation line, and nothing is read.
    const char* taken = "Expecting 0 phase and height files. Table dimension: 8x6\n";
    const Case cases[] = {
        {"complex: its real part", 2, [] { return Doubles(1, 1, {8.9}, {5}); }, taken},
        {"row vector: its first element", 3, [] { return Doubles(1, 2, {6, 7}); }, taken},
        {"matrix: element 0 in column order", 2, [] { return Doubles(2, 2, {8, 1, 2, 3}); },
         taken},
        {"complex matrix", 4, [] { return Doubles(2, 1, {0.5, 7}, {-9, 9}); }, taken},
        {"empty", 4, [] { return Doubles(0, 0, {}); },
         "Argument 4 (no_img) must be a number (a non-empty double array)\n"},
        {"empty row", 2, [] { return Doubles(1, 0, {}); },
         "Argument 2 (width) must be a number (a non-empty double array)\n"},
        {"uint8", 5,
         [] {
             mexcall::ArrayPtr a(mxCreateNumericMatrix(1, 1, mxUINT8_CLASS, mxREAL));
             static_cast<unsigned char*>(mxGetData(a.get()))[0] = 2;
             return a;
         },
         "Argument 5 (order) must be a number (a non-empty double array)\n"},
        {"text", 6, [] { return mexcall::ArrayPtr(mxCreateString("3")); },
         "Argument 6 (intp_order) must be a number (a non-empty double array)\n"},
        {"NaN first", 3, [] { return Doubles(1, 2, {std::nan(""), 6}); },
         "Argument 3 (height) must be a finite number within the int range, not nan\n"},
        {"complex beyond the int range", 2, [] { return Doubles(1, 1, {3e9}, {0}); },
         "Argument 2 (width) must be a finite number within the int range, not 3e+09\n"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        printed.clear();
        std::vector<mexcall::ArrayPtr> args;
        args.emplace_back(mxCreateString(cof.c_str()));
        for (double v : {8.0, 6.0, 0.0, 1.0, 3.0})
            args.push_back(Scalar(v));
        // position counts from 1 as the messages do: position 3 replaces args[2], the height 6.
        args[static_cast<size_t>(test.position - 1)] = test.make();
        EXPECT_TRUE(Call(args));
        const std::string expected = std::string(mirelundtest::kBanner) + test.printed;
        // Only the start is compared, because an accepted call prints more after the expectation
        // line.
        EXPECT_EQ(printed.substr(0, expected.size()), expected);
        // This compares pointers: accepted cases hold taken itself. They must leave a coefficient
        // file, and refused ones must not.
        EXPECT_EQ(testsupport::FileExists(cof), test.printed == taken);
        // The next case uses the same names, so a file left here would spoil its existence check.
        std::remove(cof.c_str());
        std::remove(dir.File("s.err").c_str());
    }
    // A path that is not text.
    printed.clear();
    std::vector<mexcall::ArrayPtr> args;
    args.emplace_back(mxCreateDoubleMatrix(1, 3, mxREAL));
    for (double v : {8.0, 6.0, 3.0, 2.0, 3.0})
        args.push_back(Scalar(v));
    EXPECT_TRUE(Call(args));
    EXPECT_EQ(printed, std::string(mirelundtest::kBanner) +
                           "Argument 1 (surfaces.cof) must be a text: the path of the "
                           "coefficient file\n");
    EXPECT_TRUE(mirelundtest::FolderNames(dir.Path()).empty());
}

TEST_F(MirelundInProcess, ACallCanBeRepeatedInTheSameProcess) {
    testsupport::TempDir dir;
    for (int call = 0; call < 2; ++call) {
        printed.clear();
        std::vector<mexcall::ArrayPtr> args;
        args.emplace_back(mxCreateString(dir.File("none.cof").c_str()));
        for (double v : {2.0, 2.0, 0.0, 1.0, 1.0})
            args.push_back(Scalar(v));
        EXPECT_TRUE(Call(args));
        EXPECT_NE(printed.find("[Error] CalculateCoefficientMatrices: No surfaces loaded "
                               "(CHeightCalibration)\n"),
                  std::string::npos)
            << printed;
        // With no planes there are no coefficients, so the file is the 24-byte header, on the
        // second call as on the first.
        EXPECT_EQ(testsupport::ReadFile(dir.File("none.cof")).size(), 24u);
    }
}

}  // namespace
