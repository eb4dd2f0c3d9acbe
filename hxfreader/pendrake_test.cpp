// Pendrake in our own host: the plug-in is loaded from the build's mex folder and
// called in-process with file names, as a MATLAB caller would.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "hxftestfile.h"
#include "mexcall.h"
#include "testsupport.h"

namespace {

using hxftest::Header;
using hxftest::HeaderBytes;
using hxftest::ImageBlock;
using hxftest::MaskBlock;
using hxftest::WellFormed;

const char kSyntax[] = "Syntax: [img,mask] = Pendrake(filename)\n";

class Pendrake : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string error;
        module_ = new mexcall::Module(
            mexcall::Module::LoadByName(testsupport::MexDir(), "Pendrake", &error));
        loadError_ = error;
    }
    static void TearDownTestSuite() {
        delete module_;
        module_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(module_->IsLoaded()) << loadError_; }

    static mexcall::CallResult CallWith(int nlhs, const std::vector<const mxArray*>& inputs) {
        return mexcall::Call(module_->Entry(), nlhs, inputs);
    }
    static mexcall::CallResult Read(const std::string& path, int nlhs) {
        mexcall::ArrayPtr name(mxCreateString(path.c_str()));
        return CallWith(nlhs, {name.get()});
    }
    // Writes bytes to a file in the test's folder and reads it.
    mexcall::CallResult ReadBytes(const std::string& bytes, int nlhs) {
        std::string path = dir_.File("image.hxf");
        testsupport::WriteFile(path, bytes);
        return Read(path, nlhs);
    }

    testsupport::TempDir dir_;
    static mexcall::Module* module_;
    static std::string loadError_;
};

mexcall::Module* Pendrake::module_ = nullptr;
std::string Pendrake::loadError_;

// Checks that img is the height x width complex double matrix whose element at
// row i, column j is pixel i*width + j of the file (the first imageBytes bytes
// given, the rest 0), at storage index j*height + i.
void ExpectImage(const mxArray* img, std::size_t width, std::size_t height,
                 std::uint64_t imageBytes) {
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(mxGetClassID(img), mxDOUBLE_CLASS);
    ASSERT_TRUE(mxIsComplex(img));
    ASSERT_EQ(mxGetM(img), height);
    ASSERT_EQ(mxGetN(img), width);
    const double* re = mxGetPr(img);
    const double* im = mxGetPi(img);
    for (std::size_t i = 0; i < height && width > 0; ++i) {
        for (std::size_t j = 0; j < width; ++j) {
            std::complex<double> want = hxftest::ExpectedPixel(i * width + j, imageBytes);
            EXPECT_EQ(re[j * height + i], want.real()) << "row " << i << " column " << j;
            EXPECT_EQ(im[j * height + i], want.imag()) << "row " << i << " column " << j;
        }
    }
}

void ExpectMask(const mxArray* mask, std::size_t width, std::size_t height,
                std::uint64_t maskBytes) {
    ASSERT_NE(mask, nullptr);
    ASSERT_EQ(mxGetClassID(mask), mxUINT8_CLASS);
    ASSERT_FALSE(mxIsComplex(mask));
    ASSERT_EQ(mxGetM(mask), height);
    ASSERT_EQ(mxGetN(mask), width);
    const auto* bytes = static_cast<const unsigned char*>(mxGetData(mask));
    for (std::size_t i = 0; i < height && width > 0; ++i) {
        for (std::size_t j = 0; j < width; ++j) {
            EXPECT_EQ(bytes[j * height + i], hxftest::ExpectedMask(i * width + j, maskBytes))
                << "row " << i << " column " << j;
        }
    }
}

// Files that read successfully.  imageFilled and maskFilled are the bytes of each
// block that the file supplies (what lies beyond reads as 0); a mask that the file
// lacks, or whose flag is clear, is all zeros.
struct GoodCase {
    const char* name;
    std::string bytes;
    std::size_t width, height;
    std::uint64_t imageFilled, maskFilled;
};

std::vector<GoodCase> GoodCases() {
    std::vector<GoodCase> cases;
    cases.push_back({"with mask 4x3", WellFormed(4, 3, true), 4, 3, 96, 12});
    cases.push_back({"without mask 4x3", WellFormed(4, 3, false), 4, 3, 96, 0});
    cases.push_back({"one pixel", WellFormed(1, 1, true), 1, 1, 8, 1});
    cases.push_back({"single row", WellFormed(7, 1, true), 7, 1, 56, 7});
    cases.push_back({"single column", WellFormed(1, 5, true), 1, 5, 40, 5});
    cases.push_back({"zero width", WellFormed(0, 5, true), 0, 5, 0, 0});
    cases.push_back({"zero height", WellFormed(3, 0, false), 3, 0, 0, 0});
    cases.push_back({"zero by zero", WellFormed(0, 0, true), 0, 0, 0, 0});
    cases.push_back({"zero width, most rows", WellFormed(0, INT32_MAX, true), 0, INT32_MAX, 0, 0});
    cases.push_back(
        {"zero height, most columns", WellFormed(INT32_MAX, 0, true), INT32_MAX, 0, 0, 0});
    cases.push_back({"trailing bytes after the mask",
                     WellFormed(3, 2, true) + std::string(100, 'x'), 3, 2, 48, 6});
    {
        // With the flag clear, bytes after the image are not a mask.
        std::string bytes = WellFormed(3, 2, false) + MaskBlock(6) + "more";
        cases.push_back({"trailing bytes, mask flag clear", bytes, 3, 2, 48, 0});
    }
    {
        Header h{3, 2, hxftest::kMaskFlag, 48, 4, 0};
        cases.push_back(
            {"short maskBytes", HeaderBytes(h) + ImageBlock(6) + MaskBlock(4), 3, 2, 48, 4});
    }
    {
        Header h{3, 2, hxftest::kMaskFlag, 48, 0, 0};
        cases.push_back({"zero maskBytes", HeaderBytes(h) + ImageBlock(6), 3, 2, 48, 0});
    }
    {
        Header h{3, 2, 0, 16, 0, 0};
        cases.push_back({"short imageBytes", HeaderBytes(h) + ImageBlock(2), 3, 2, 16, 0});
    }
    {
        // Half an element: the real part arrives, the imaginary part stays 0.
        Header h{3, 2, hxftest::kMaskFlag, 20, 6, 0};
        std::string bytes = HeaderBytes(h) + ImageBlock(3).substr(0, 20) + MaskBlock(6);
        cases.push_back({"imageBytes not a whole element", bytes, 3, 2, 20, 6});
        // A float cut inside: its missing bytes are 0.
        Header cut{3, 2, hxftest::kMaskFlag, 19, 6, 0};
        bytes = HeaderBytes(cut) + ImageBlock(3).substr(0, 19) + MaskBlock(6);
        cases.push_back({"imageBytes cuts a float", bytes, 3, 2, 19, 6});
    }
    {
        // Header bytes outside the five fields, and the other flag bits, do not matter.
        Header h{4, 3, static_cast<unsigned char>(0xff), 96, 12, 0xa5};
        cases.push_back({"noisy header with mask", HeaderBytes(h) + ImageBlock(12) + MaskBlock(12),
                         4, 3, 96, 12});
        Header clear{4, 3, static_cast<unsigned char>(0xfd), 96, 0xffffffffu, 0xff};
        cases.push_back({"noisy header, mask flag clear, maskBytes ignored",
                         HeaderBytes(clear) + ImageBlock(12), 4, 3, 96, 0});
    }
    return cases;
}

TEST_F(Pendrake, ReadsWellFormedAndTolerableFiles) {
    for (const GoodCase& c : GoodCases()) {
        for (int nlhs : {1, 2, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", nlhs " + std::to_string(nlhs));
            mexcall::CallResult result = ReadBytes(c.bytes, nlhs);
            ASSERT_TRUE(result.ok) << result.error;
            ASSERT_EQ(result.outputs.size(), static_cast<std::size_t>(nlhs));
            ExpectImage(result.outputs[0].get(), c.width, c.height, c.imageFilled);
            if (nlhs >= 2) {
                ExpectMask(result.outputs[1].get(), c.width, c.height, c.maskFilled);
            }
            if (nlhs >= 3) {
                EXPECT_EQ(result.outputs[2], nullptr) << "a third output is never assigned";
            }
        }
    }
}

TEST_F(Pendrake, TransposesRowMajorPixelsIntoColumnMajorStorage) {
    // width 2, height 3: row i holds e(2i) and e(2i+1); storage runs down the columns.
    mexcall::CallResult result = ReadBytes(WellFormed(2, 3, true), 2);
    ASSERT_TRUE(result.ok) << result.error;
    const mxArray* img = result.outputs[0].get();
    ASSERT_EQ(mxGetM(img), 3u);
    ASSERT_EQ(mxGetN(img), 2u);
    const int order[] = {0, 2, 4, 1, 3, 5};
    for (int s = 0; s < 6; ++s) {
        EXPECT_EQ(mxGetPr(img)[s], hxftest::SamplePixel(order[s]).real()) << "storage " << s;
        EXPECT_EQ(mxGetPi(img)[s], hxftest::SamplePixel(order[s]).imag()) << "storage " << s;
    }
    const auto* mask = static_cast<const unsigned char*>(mxGetData(result.outputs[1].get()));
    for (int s = 0; s < 6; ++s) {
        EXPECT_EQ(mask[s], hxftest::SampleMask(order[s])) << "storage " << s;
    }
}

TEST_F(Pendrake, RefusesCallsWithoutOneTextInputAndAnOutput) {
    mexcall::ArrayPtr name(mxCreateString(dir_.File("x.hxf").c_str()));
    mexcall::ArrayPtr number(mxCreateDoubleScalar(3));
    mexcall::ArrayPtr image(mxCreateDoubleMatrix(2, 2, mxCOMPLEX));
    struct Case {
        const char* what;
        int nlhs;
        std::vector<const mxArray*> inputs;
    };
    const Case cases[] = {
        {"no input", 1, {}},
        {"two inputs", 1, {name.get(), name.get()}},
        {"no output requested", 0, {name.get()}},
        {"a number", 1, {number.get()}},
        {"a complex matrix", 2, {image.get()}},
    };
    for (const Case& c : cases) {
        mexcall::CallResult result = CallWith(c.nlhs, c.inputs);
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_EQ(result.error, kSyntax) << c.what;
        EXPECT_TRUE(result.outputs.empty()) << c.what;
    }
}

// Files that must be refused, with the message they get (the file's name follows).
struct BadCase {
    const char* name;
    std::string bytes;
    const char* message;
    int nlhs;
};

std::vector<BadCase> BadCases() {
    const char* header = "Problem reading header from HXF file: ";
    const char* image = "Problem reading image from HXF file: ";
    const char* mask = "Problem reading mask from HXF file: ";
    const char* invalid = "Invalid header in HXF file: ";
    std::vector<BadCase> cases;
    cases.push_back({"empty file", "", header, 1});
    cases.push_back({"one byte short of a header", std::string(259, '\0'), header, 2});
    cases.push_back(
        {"ends inside the image", WellFormed(4, 3, false).substr(0, 260 + 95), image, 1});
    cases.push_back(
        {"header only, image expected", WellFormed(4, 3, true).substr(0, 260), image, 2});
    {
        std::string full = WellFormed(4, 3, true);
        cases.push_back(
            {"ends inside the mask, one output", full.substr(0, full.size() - 1), mask, 1});
        cases.push_back(
            {"ends inside the mask, two outputs", full.substr(0, full.size() - 1), mask, 2});
        cases.push_back({"mask missing", full.substr(0, 260 + 96), mask, 2});
    }
    // Hostile headers: refused before any buffer is made from them.
    auto hostile = [&](const char* what, Header h) {
        cases.push_back({what, HeaderBytes(h) + std::string(64, '\0'), invalid, 2});
    };
    hostile("negative width", {-1, 3, 0, 0, 0, 0});
    hostile("negative height", {3, -2, 0, 0, 0, 0});
    hostile("most negative sizes", {INT32_MIN, INT32_MIN, 0, 0, 0, 0});
    hostile("negative times negative", {-65536, -65536, 0, 0, 0, 0});
    // Headers that describe images beyond every host's memory, and files
    // shorter than the blocks of a header: refused before any buffer is made
    // (2^40 pixels, 8 TB of image buffer, could not be).
    const char* memory = "Not enough memory to read HXF file: ";
    cases.push_back({"largest sizes", HeaderBytes({INT32_MAX, INT32_MAX, 0, 0, 0, 0}), memory, 2});
    cases.push_back({"huge image claimed, header only",
                     HeaderBytes({1 << 20, 1 << 20, 0, 0xffffffffu, 0, 0}), image, 1});
    cases.push_back({"huge mask claimed, header only",
                     HeaderBytes({1 << 20, 1 << 20, hxftest::kMaskFlag, 0, 4096, 0}), mask, 2});
    hostile("imageBytes one more than the image", {4, 3, 0, 97, 0, 0});
    hostile("imageBytes of a larger image", {1, 1, 0, 0xffffffffu, 0, 0});
    hostile("imageBytes with no pixels", {0, 7, 0, 8, 0, 0});
    hostile("maskBytes one more than the mask", {4, 3, hxftest::kMaskFlag, 96, 13, 0});
    hostile("maskBytes of a larger mask", {4, 3, hxftest::kMaskFlag, 96, 0xffffffffu, 0});
    return cases;
}

TEST_F(Pendrake, RefusesDamagedAndHostileFilesNamingThem) {
    for (const BadCase& c : BadCases()) {
        SCOPED_TRACE(c.name);
        std::string path = dir_.File("image.hxf");
        testsupport::WriteFile(path, c.bytes);
        mexcall::CallResult result = Read(path, c.nlhs);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.message + path);
        EXPECT_TRUE(result.outputs.empty());
    }
}

TEST_F(Pendrake, ReportsFilesThatCannotBeOpenedAsNotFound) {
    const std::string missing = dir_.File("no such file.hxf");
    mexcall::CallResult result = Read(missing, 2);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "HXF file not found: " + missing);

    result = Read("", 1);
    EXPECT_EQ(result.error, "HXF file not found: ");

    std::string locked = dir_.File("locked.hxf");
    testsupport::WriteFile(locked, WellFormed(2, 2, false));
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    if (testsupport::ReadFile(locked).empty()) {  // root may read it all the same
        result = Read(locked, 1);
        EXPECT_EQ(result.error, "HXF file not found: " + locked);
    }
}

TEST_F(Pendrake, CutsLongNamesTo254Characters) {
    // The first 254 characters of the argument name a readable file: that file is read.
    std::string path = hxftest::LongPath(dir_.Path(), 254);
    ASSERT_EQ(path.size(), 254u);
    testsupport::WriteFile(path, WellFormed(3, 2, true));
    mexcall::CallResult result = Read(path + "-this part is dropped", 2);
    ASSERT_TRUE(result.ok) << result.error;
    ExpectImage(result.outputs[0].get(), 3, 2, 48);
    ExpectMask(result.outputs[1].get(), 3, 2, 6);

    // The messages carry the whole cut name, even when they outgrow 255 characters.
    std::string missing = path.substr(0, 250) + "zzzz";
    result = Read(missing + std::string(500, 'q'), 1);
    EXPECT_EQ(result.error, "HXF file not found: " + missing);
    testsupport::WriteFile(path, std::string(10, '\0'));
    result = Read(path + "tail", 1);
    EXPECT_EQ(result.error, "Problem reading header from HXF file: " + path);
}

TEST_F(Pendrake, KeepsNoStateBetweenCalls) {
    // A failed call after a good one, and a good one after a failure, are unaffected.
    mexcall::CallResult first = ReadBytes(WellFormed(4, 3, true), 2);
    ASSERT_TRUE(first.ok);
    mexcall::CallResult failed = ReadBytes(WellFormed(4, 3, true).substr(0, 300), 2);
    EXPECT_EQ(failed.error.rfind("Problem reading image from HXF file: ", 0), 0u) << failed.error;
    mexcall::CallResult again = ReadBytes(WellFormed(2, 5, false), 2);
    ASSERT_TRUE(again.ok) << again.error;
    ExpectImage(again.outputs[0].get(), 2, 5, 80);
    ExpectMask(again.outputs[1].get(), 2, 5, 0);
}

}  // namespace
