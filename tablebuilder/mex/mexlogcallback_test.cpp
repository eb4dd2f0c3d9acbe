/*
 * Checks the text MexLogCallback prints, first by calling it directly, then by installing it with
 * SetLogCallback and logging through LogMessage. The fixture sends the host's print output into a
 * string, which the tests compare exactly.
 */
#include "mexlogcallback.h"

#include <gtest/gtest.h>

#include <string>

#include "eventlog.h"
#include "mexcall.h"

using namespace tablebuilder;

namespace {

void Collect(const char* text, void* context) {
    static_cast<std::string*>(context)->append(text);
}

class MexLogCallbackTest : public ::testing::Test {
  protected:
    // The sink holds the address of printed, a member of this fixture, so TearDown has to remove
    // it before the fixture is destroyed.
    void SetUp() override { mexcall::SetPrintSink(Collect, &printed); }
    void TearDown() override {
        mexcall::SetPrintSink(nullptr, nullptr);
        SetLogCallback(nullptr);
    }
    std::string printed;
};

TEST_F(MexLogCallbackTest, PrintsWarningsAndWorseAsNameMessageSource) {
    struct Case {
        int level;
        const char* expected;
    };
    // The expected text keeps the "%s" in "a%sb.cof", which holds only if the message is passed as
    // an argument and not as the format. Level 7 has no name but is above Warning, so it prints.
    const Case cases[] = {
        {Debug, ""},
        {Info, ""},
        {-3, ""},
        {Warning, "[Warning] Error while writing to cof_file a%sb.cof (CHeightCalibration)\n"},
        {Error, "[Error] Error while writing to cof_file a%sb.cof (CHeightCalibration)\n"},
        {Fatal, "[Fatal] Error while writing to cof_file a%sb.cof (CHeightCalibration)\n"},
        {7, "[Unknown(7)] Error while writing to cof_file a%sb.cof (CHeightCalibration)\n"},
    };
    for (const Case& c : cases) {
        // Collect appends, so each case has to start from an empty string.
        printed.clear();
        EXPECT_EQ(MexLogCallback(c.level, "CHeightCalibration",
                                 "Error while writing to cof_file a%sb.cof"),
                  0);
        EXPECT_EQ(printed, c.expected) << "level " << c.level;
    }
}

TEST_F(MexLogCallbackTest, InstalledInTheLogShowsOnlyTheErrorEntries) {
    SetLogCallback(MexLogCallback);
    LogMessage(Info, "PolynomialSurface",
               "Fit 2 points to surface with 1 coefficients (rms deviation chisq=8.00e+00)");
    EXPECT_EQ(printed, "");
    LogMessage(Error, "CHeightCalibration", "CalculateCoefficientMatrices: No surfaces loaded");
    LogMessage(7, "Somewhere", "odd level");
    LogMessage(-1, "Somewhere", "dropped");
    EXPECT_EQ(printed,
              "[Error] CalculateCoefficientMatrices: No surfaces loaded (CHeightCalibration)\n"
              "[Unknown(7)] odd level (Somewhere)\n");
}

}  // namespace
