// Pendrake called from GNU Octave: `[img, mask] = Pendrake(f)` after addpath of
// the Octave build of the plug-ins.  Each test writes its files and one Octave
// script that prints, per call, either the outputs or the error message; the
// test then checks what Octave printed.
#include <gtest/gtest.h>

#include <complex>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hxftestfile.h"
#include "npy.h"
#include "testsupport.h"

namespace {

using hxftest::Header;
using hxftest::HeaderBytes;
using hxftest::ImageBlock;
using hxftest::MaskBlock;
using hxftest::WellFormed;

// Both parts are needed: the interpreter and a plug-in built for it, as a module for another host
// is a separate file.
bool HaveOctave() {
    return testsupport::HaveProgram("octave-cli") &&
           testsupport::FileExists(testsupport::OctaveMexDir() + "/Pendrake.mex");
}

#define REQUIRE_OCTAVE() REQUIRE_TOOL(HaveOctave(), "octave-cli with the Octave build of Pendrake")

// An Octave text literal.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        // In a single-quoted Octave text a quote is written twice and a backslash stands for
        // itself, so it's becomes 'it''s' and nothing else needs escaping.
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

// What Octave gave for one call.
struct Outcome {
    // False until an "ok" line arrives, so a call that printed nothing counts as failed, with an
    // empty error.
    bool ok = false;
    std::string error;  // the error message, when !ok
    std::string imgClass;
    std::size_t rows = 0, columns = 0;
    // Octave stores columns one after another: row i, column j is at j * rows + i.
    std::vector<double> re, im;  // storage order
    bool hasMask = false;
    std::string maskClass;
    std::size_t maskRows = 0, maskColumns = 0;
    // Wider than the uint8 of the mask because reading from a stream into an 8-bit type would take
    // single characters instead of numbers.
    std::vector<unsigned> mask;
};

// Collects calls into one Octave script and runs it.
class OctaveSession {
  public:
    explicit OctaveSession(const std::string& folder) : folder_(folder) {
        // The leading "1;" makes Octave treat the file as a script and not as the definition of
        // one function. The for loops walk over columns, hence the transpose to a row; an empty
        // image then gives no passes and a line without values. %.17g has enough digits to bring a
        // double back exactly, which the tests rely on when they compare with ==.
        script_ =
            "1;\n"
            "addpath(" +
            Quoted(testsupport::OctaveMexDir()) +
            ");\n"
            "function show_outputs(tag, img, mask, hasMask)\n"
            "  printf('%s ok %s %d %d\\n', tag, class(img), rows(img), columns(img));\n"
            "  printf('%s re', tag); for v = real(img(:))', printf(' %.17g', v); end; "
            "printf('\\n');\n"
            "  printf('%s im', tag); for v = imag(img(:))', printf(' %.17g', v); end; "
            "printf('\\n');\n"
            "  if hasMask\n"
            "    printf('%s mask %s %d %d', tag, class(mask), rows(mask), columns(mask));\n"
            "    for v = double(mask(:))', printf(' %d', v); end; printf('\\n');\n"
            "  end\n"
            "end\n";
    }

    // Adds a call; expression is Octave code that sets img (and mask when
    // hasMask), e.g. "[img, mask] = Pendrake(f)".
    void Add(const std::string& tag, const std::string& expression, bool hasMask) {
        // Each call has its own try block, so an expected error does not stop the calls after it.
        // The mask is reset first, so it is defined when just img is requested and cannot come
        // from an earlier call. Line feeds in a message are replaced because Run reads one record
        // per line. For the same reason a tag must not contain spaces.
        script_ += "try\n  mask = [];\n  " + expression + ";\n  show_outputs('" + tag +
                   "', img, mask, " + (hasMask ? "true" : "false") +
                   ");\ncatch e\n  printf('%s err %s\\n', '" + tag +
                   "', strrep(e.message, sprintf('\\n'), '\\\\n'));\nend\n";
    }
    // Calls Pendrake on a file name with one or two outputs.
    void Read(const std::string& tag, const std::string& name, int nargout) {
        Add(tag,
            std::string(nargout >= 2 ? "[img, mask]" : "img") + " = Pendrake(" + Quoted(name) + ")",
            nargout >= 2);
    }

    // Runs the script; false (with the reason in error) when Octave failed.
    bool Run(std::string* error) {
        // The script runs with folder_ as its working directory, so calls can use bare file names
        // and the messages show those names unchanged.
        std::string path = folder_ + "/calls.m";
        testsupport::WriteFile(path, script_);
        testsupport::ProcessOptions options;
        options.workingDirectory = folder_;
        testsupport::ProcessResult r = testsupport::Run(
            {"octave-cli", "--norc", "--no-history", "--no-window-system", "--quiet", path},
            options);
        // Errors of the calls themselves are caught in the script, so a nonzero exit means that
        // the script as a whole failed, for instance on a syntax error.
        if (r.exitCode != 0) {
            *error = "octave-cli exited with " + std::to_string(r.exitCode) + ": " + r.err;
            return false;
        }
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string tag, kind;
            words >> tag >> kind;
            // A successful call prints several lines with the same tag, "ok", "re", "im" and
            // perhaps "mask", and they all fill this one entry.
            Outcome& o = outcomes_[tag];
            if (kind == "err") {
                // A message contains spaces, so the rest of the line is taken whole and the
                // separating space is dropped afterwards.
                std::getline(words, o.error);
                if (!o.error.empty() && o.error[0] == ' ')
                    o.error.erase(0, 1);
            } else if (kind == "ok") {
                o.ok = true;
                words >> o.imgClass >> o.rows >> o.columns;
            } else if (kind == "re" || kind == "im") {
                std::string v;
                // strtod also accepts NaN and Inf as Octave prints them, which reading a double
                // from the stream would not.
                while (words >> v)
                    (kind == "re" ? o.re : o.im).push_back(std::strtod(v.c_str(), nullptr));
            } else if (kind == "mask") {
                o.hasMask = true;
                words >> o.maskClass >> o.maskRows >> o.maskColumns;
                unsigned v;
                while (words >> v)
                    o.mask.push_back(v);
            }
        }
        return true;
    }

    // An unknown tag creates an empty Outcome that fails the checks. References from earlier calls
    // stay valid, since a std::map does not move its entries on insertion.
    const Outcome& Get(const std::string& tag) { return outcomes_[tag]; }

  private:
    std::string folder_;
    std::string script_;
    std::map<std::string, Outcome> outcomes_;
};

// The sizes are asserted before the loops because the indexes below depend on them. The file holds
// rows one after another and Octave columns: in a 4 x 3 image, row 1, column 2 is pixel 1 * 4 + 2
// = 6 of the file and element 2 * 3 + 1 = 7 in Octave. imageBytes tells ExpectedPixel how much of
// the image the file supplies.
void ExpectImage(const Outcome& o, std::size_t width, std::size_t height,
                 std::uint64_t imageBytes) {
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.imgClass, "double");
    ASSERT_EQ(o.rows, height);
    ASSERT_EQ(o.columns, width);
    ASSERT_EQ(o.re.size(), width * height);
    ASSERT_EQ(o.im.size(), width * height);
    for (std::size_t i = 0; i < height; ++i) {
        for (std::size_t j = 0; j < width; ++j) {
            std::complex<double> want = hxftest::ExpectedPixel(i * width + j, imageBytes);
            EXPECT_EQ(o.re[j * height + i], want.real()) << i << "," << j;
            EXPECT_EQ(o.im[j * height + i], want.imag()) << i << "," << j;
        }
    }
}

void ExpectMask(const Outcome& o, std::size_t width, std::size_t height, std::uint64_t maskBytes) {
    ASSERT_TRUE(o.hasMask);
    EXPECT_EQ(o.maskClass, "uint8");
    ASSERT_EQ(o.maskRows, height);
    ASSERT_EQ(o.maskColumns, width);
    ASSERT_EQ(o.mask.size(), width * height);
    for (std::size_t i = 0; i < height; ++i) {
        for (std::size_t j = 0; j < width; ++j) {
            EXPECT_EQ(o.mask[j * height + i], hxftest::ExpectedMask(i * width + j, maskBytes))
                << i << "," << j;
        }
    }
}

TEST(OctavePendrake, ReadsImagesAndMasks) {
    REQUIRE_OCTAVE();
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t width, height;
        // Bytes of image and mask that the file really supplies; a full image takes 8 per pixel
        // and a full mask 1, so 4 x 3 gives 96 and 12.
        std::uint64_t imageFilled, maskFilled;
    };
    // Counts in the header may be smaller than the image needs: 20 bytes for 3 x 2 pixels fill two
    // pixels and half of the third. In "trailing bytes" a mask block follows although none is
    // announced, so it must not show up in the mask.
    std::vector<Case> cases = {
        {"with mask", WellFormed(4, 3, true), 4, 3, 96, 12},
        {"without mask", WellFormed(4, 3, false), 4, 3, 96, 0},
        {"two by three", WellFormed(2, 3, true), 2, 3, 48, 6},
        {"zero width", WellFormed(0, 5, true), 0, 5, 0, 0},
        {"zero height", WellFormed(6, 0, false), 6, 0, 0, 0},
        {"trailing bytes", WellFormed(3, 2, false) + MaskBlock(6) + "tail", 3, 2, 48, 0},
        {"short maskBytes",
         HeaderBytes(Header{3, 2, hxftest::kMaskFlag, 48, 4, 0}) + ImageBlock(6) + MaskBlock(4), 3,
         2, 48, 4},
        {"short imageBytes", HeaderBytes(Header{3, 2, 0, 20, 0, 0}) + ImageBlock(3).substr(0, 20),
         3, 2, 20, 0},
        {"noisy header",
         HeaderBytes(Header{4, 3, 0xff, 96, 12, 0x5a}) + ImageBlock(12) + MaskBlock(12), 4, 3, 96,
         12},
    };
    OctaveSession octave(dir.Path());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        std::string file = "case" + std::to_string(k) + ".hxf";
        testsupport::WriteFile(dir.File(file), cases[k].bytes);
        // Every file is read with one and with two outputs, because asking for the mask must not
        // change the image. Tags use the index, since the case names contain spaces.
        octave.Read("c" + std::to_string(k) + "n1", file, 1);
        octave.Read("c" + std::to_string(k) + "n2", file, 2);
    }
    std::string error;
    ASSERT_TRUE(octave.Run(&error)) << error;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        const Case& c = cases[k];
        const Outcome& one = octave.Get("c" + std::to_string(k) + "n1");
        ExpectImage(one, c.width, c.height, c.imageFilled);
        const Outcome& two = octave.Get("c" + std::to_string(k) + "n2");
        ExpectImage(two, c.width, c.height, c.imageFilled);
        // A mask of full size is expected even from a file without one; maskFilled is then 0.
        ExpectMask(two, c.width, c.height, c.maskFilled);
    }
    // Storage order of the 2 x 3 image: e0, e2, e4, e1, e3, e5.
    const Outcome& t = octave.Get("c2n2");
    ASSERT_EQ(t.re.size(), 6u);
    // Written out by hand, so that this check does not depend on the index formula in ExpectImage.
    // Tag c2 is the "two by three" case.
    const int order[] = {0, 2, 4, 1, 3, 5};
    for (int s = 0; s < 6; ++s)
        EXPECT_EQ(t.re[s], hxftest::SamplePixel(order[s]).real()) << s;
}

TEST(OctavePendrake, RaisesItsMessagesUnderItsName) {
    REQUIRE_OCTAVE();
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.File("good.hxf"), WellFormed(2, 2, true));
    // Too short to hold a whole header.
    testsupport::WriteFile(dir.File("short.hxf"), std::string(259, '\0'));
    testsupport::WriteFile(dir.File("cut-image.hxf"), WellFormed(4, 3, true).substr(0, 300));
    std::string full = WellFormed(4, 3, true);
    // The mask comes last, so dropping one byte damages nothing else. Case mask1 shows that this
    // is an error even when the mask is not requested.
    testsupport::WriteFile(dir.File("cut-mask.hxf"), full.substr(0, full.size() - 1));
    testsupport::WriteFile(dir.File("negative.hxf"), HeaderBytes(Header{-4, 3, 0, 0, 0, 0}));
    // Both sizes are valid on their own, so the expected message is about memory and not about the
    // header.
    testsupport::WriteFile(dir.File("huge.hxf"),
                           HeaderBytes(Header{INT32_MAX, INT32_MAX, 0, 0, 0, 0}));
    // One byte more than the 96 that 4 x 3 pixels take. A count that is too large is refused,
    // while one that is too small is accepted. The mask file below does the same with 13 instead
    // of 12.
    testsupport::WriteFile(dir.File("long-image.hxf"), HeaderBytes(Header{4, 3, 0, 97, 0, 0}));
    testsupport::WriteFile(
        dir.File("long-mask.hxf"),
        HeaderBytes(Header{4, 3, hxftest::kMaskFlag, 96, 13, 0}) + ImageBlock(12));

    const std::string syntax = "Pendrake: Syntax: [img,mask] = Pendrake(filename)";
    struct Case {
        const char* tag;
        std::string expression;
        std::string message;
    };
    const Case cases[] = {
        {"noinput", "img = Pendrake()", syntax},
        {"twoinputs", "img = Pendrake('good.hxf', 'good.hxf')", syntax},
        {"nooutput", "Pendrake('good.hxf')", syntax},
        {"number", "img = Pendrake(3)", syntax},
        {"cell", "img = Pendrake({'good.hxf'})", syntax},
        {"missing", "img = Pendrake('missing.hxf')", "Pendrake: HXF file not found: missing.hxf"},
        {"header", "[img, mask] = Pendrake('short.hxf')",
         "Pendrake: Problem reading header from HXF file: short.hxf"},
        {"image", "img = Pendrake('cut-image.hxf')",
         "Pendrake: Problem reading image from HXF file: cut-image.hxf"},
        {"mask1", "img = Pendrake('cut-mask.hxf')",
         "Pendrake: Problem reading mask from HXF file: cut-mask.hxf"},
        {"mask2", "[img, mask] = Pendrake('cut-mask.hxf')",
         "Pendrake: Problem reading mask from HXF file: cut-mask.hxf"},
        {"negative", "img = Pendrake('negative.hxf')",
         "Pendrake: Invalid header in HXF file: negative.hxf"},
        {"huge", "[img, mask] = Pendrake('huge.hxf')",
         "Pendrake: Not enough memory to read HXF file: huge.hxf"},
        {"longimage", "img = Pendrake('long-image.hxf')",
         "Pendrake: Invalid header in HXF file: long-image.hxf"},
        {"longmask", "img = Pendrake('long-mask.hxf')",
         "Pendrake: Invalid header in HXF file: long-mask.hxf"},
    };
    OctaveSession octave(dir.Path());
    // hasMask is false even for expressions that request a mask: an error jumps past show_outputs,
    // so nothing would be printed for it.
    for (const Case& c : cases)
        octave.Add(c.tag, c.expression, false);
    octave.Read("after", "good.hxf", 2);  // errors leave nothing behind
    std::string error;
    ASSERT_TRUE(octave.Run(&error)) << error;
    for (const Case& c : cases) {
        const Outcome& o = octave.Get(c.tag);
        EXPECT_FALSE(o.ok) << c.tag;
        EXPECT_EQ(o.error, c.message) << c.tag;
    }
    ExpectImage(octave.Get("after"), 2, 2, 32);
    // A 2 x 2 image has 4 * 8 = 32 image bytes and 4 mask bytes.
    ExpectMask(octave.Get("after"), 2, 2, 4);
}

TEST(OctavePendrake, CutsLongNamesTo254Characters) {
    // Octave's mxGetString copies nothing when the text does not fit; the reader
    // still sees the first 254 characters.
    REQUIRE_OCTAVE();
    testsupport::TempDir dir;
    std::string path = hxftest::LongPath(dir.Path(), 254);
    ASSERT_EQ(path.size(), 254u);
    testsupport::WriteFile(path, WellFormed(3, 2, true));
    // Also 254 characters long, but with an ending that names no file.
    std::string missing = path.substr(0, 250) + "zzzz";
    OctaveSession octave(dir.Path());
    // 294 characters go in, and cutting them to 254 leaves exactly the path of the file written
    // above, so the read succeeds.
    octave.Read("long", path + std::string(40, 'x'), 2);
    octave.Read("missing", missing + std::string(300, 'y'), 1);
    std::string error;
    ASSERT_TRUE(octave.Run(&error)) << error;
    ExpectImage(octave.Get("long"), 3, 2, 48);
    ExpectMask(octave.Get("long"), 3, 2, 6);
    // The message has to show the cut name, without any of the 300 added characters.
    EXPECT_EQ(octave.Get("missing").error, "Pendrake: HXF file not found: " + missing);
}

TEST(OctavePendrake, GivesTheSameImageAsOurHost) {
    REQUIRE_OCTAVE();
    testsupport::TempDir dir;
    // Width and height differ, so swapping them would show up in the shape check below.
    testsupport::ProcessResult gen = testsupport::Run(
        {testsupport::BinDir() + "/hxfgen", dir.File("s.hxf"), "--width", "9", "--height", "7"});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    testsupport::ProcessResult run =
        testsupport::Run({testsupport::BinDir() + "/mexrun", "--nargout", "2", "--out", dir.Path(),
                          "Pendrake", dir.File("s.hxf")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    npy::Array img, mask;
    std::string error;
    ASSERT_TRUE(npy::Read(dir.File("out1.npy"), &img, &error)) << error;
    ASSERT_TRUE(npy::Read(dir.File("out2.npy"), &mask, &error)) << error;

    OctaveSession octave(dir.Path());
    octave.Read("s", "s.hxf", 2);
    ASSERT_TRUE(octave.Run(&error)) << error;
    const Outcome& o = octave.Get("s");
    ASSERT_TRUE(o.ok) << o.error;
    ASSERT_EQ(img.shape, (std::vector<std::size_t>{o.rows, o.columns}));
    ASSERT_EQ(o.rows, 7u);
    ASSERT_EQ(o.columns, 9u);
    ASSERT_EQ(o.re.size(), 63u);
    ASSERT_EQ(o.mask.size(), 63u);
    std::size_t set = 0;
    for (std::size_t k = 0; k < 63; ++k) {
        double re, im;
        // An element of out1.npy is a complex number of 16 bytes, real part first. The same k is
        // used on both sides without conversion, so the file has to hold the columns one after
        // another, as Octave does.
        std::memcpy(&re, &img.data[16 * k], 8);
        std::memcpy(&im, &img.data[16 * k + 8], 8);
        EXPECT_EQ(o.re[k], re) << k;
        EXPECT_EQ(o.im[k], im) << k;
        EXPECT_EQ(o.mask[k], mask.data[k]) << k;
        set += mask.data[k];
    }
    // A mask of all zeros or all ones would sum to 0 or 63 and look right even with its elements
    // in the wrong places, so the sample must contain a mixture.
    EXPECT_GT(set, 0u);
    EXPECT_LT(set, 63u);
}

}  // namespace
