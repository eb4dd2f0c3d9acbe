// Mirelund loaded into our host and called in-process with argument arrays that
// a command line cannot make.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mexcall.h"
#include "mirelundrun.h"
#include "testsupport.h"

namespace {

std::string printed;

void Collect(const char* text, void*) {
    printed += text;
}

class MirelundInProcess : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string error;
        module_ = new mexcall::Module(
            mexcall::Module::LoadByName(testsupport::MexDir(), "Mirelund", &error));
        loadError_ = error;
    }
    static void TearDownTestSuite() {
        delete module_;
        module_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(module_->IsLoaded()) << loadError_;
        printed.clear();
        mexcall::SetPrintSink(Collect, nullptr);
    }
    void TearDown() override { mexcall::SetPrintSink(nullptr, nullptr); }

    // Calls Mirelund with the six arrays; returns whether the call returned normally.
    static bool Call(std::vector<mexcall::ArrayPtr>& arrays) {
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

TEST_F(MirelundInProcess, NumbersMustBeRealDoubleScalars) {
    testsupport::TempDir dir;
    const std::string cof = dir.File("s.cof");
    struct Case {
        const char* name;
        int position;  // 2 to 6
        mexcall::ArrayPtr (*make)();
        const char* argument;
    };
    const Case cases[] = {
        {"complex", 2,
         [] {
             mexcall::ArrayPtr a(mxCreateDoubleMatrix(1, 1, mxCOMPLEX));
             mxGetPr(a.get())[0] = 8;
             mxGetPi(a.get())[0] = 1;
             return a;
         },
         "width"},
        {"1x2", 3,
         [] {
             mexcall::ArrayPtr a(mxCreateDoubleMatrix(1, 2, mxREAL));
             mxGetPr(a.get())[0] = 6;
             mxGetPr(a.get())[1] = 7;
             return a;
         },
         "height"},
        {"empty", 4, [] { return mexcall::ArrayPtr(mxCreateDoubleMatrix(0, 0, mxREAL)); },
         "no_img"},
        {"uint8", 5,
         [] {
             mexcall::ArrayPtr a(mxCreateNumericMatrix(1, 1, mxUINT8_CLASS, mxREAL));
             static_cast<unsigned char*>(mxGetData(a.get()))[0] = 2;
             return a;
         },
         "order"},
        {"text", 6, [] { return mexcall::ArrayPtr(mxCreateString("3")); }, "intp_order"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        printed.clear();
        std::vector<mexcall::ArrayPtr> args;
        args.emplace_back(mxCreateString(cof.c_str()));
        for (double v : {8.0, 6.0, 3.0, 2.0, 3.0})
            args.push_back(Scalar(v));
        args[static_cast<size_t>(test.position - 1)] = test.make();
        EXPECT_TRUE(Call(args));
        EXPECT_EQ(printed, std::string(mirelundtest::kBanner) + "Argument " +
                               std::to_string(test.position) + " (" + test.argument +
                               ") must be a real number (a 1x1 double)\n");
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
        EXPECT_EQ(testsupport::ReadFile(dir.File("none.cof")).size(), 24u);
    }
}

}  // namespace
