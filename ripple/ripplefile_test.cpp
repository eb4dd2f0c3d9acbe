/*
 * Checks the ripple file in both directions. A hand-made estimate is written as text and as a file
 * and read back, and its coefficients must match exactly. A table of malformed texts must each be
 * refused with a telling reason and without touching the caller's ripple. The last test gives the
 * reader paths that are not regular files, or do not exist.
 */
#include "ripplefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "testsupport.h"

namespace ripple {
namespace {

using testsupport::TempDir;

// Three harmonics, the second undetermined, and a plane with one amplitude that is not a number,
// so that one estimate exercises the skipped entry and the null. The ripple gets the determined
// harmonics alone, as the reader is expected to return them.
Estimate Sample() {
    Estimate e;
    e.ok = true;
    e.harmonicsFitted = 3;
    e.intp = 15;
    e.slope = 0.27;
    for (int k = 1; k <= 3; ++k) {
        HarmonicEstimate h;
        h.k = k;
        h.determined = k != 2;
        h.reason = h.determined ? "" : "aliases with the surface on every plane";
        // The added third of a thousandth gives coefficients with no short decimal form, so a
        // writer that rounded its digits would fail the exact comparison.
        h.value = Harmonic::FromAmplitude(k, 0.01 * k + 1.0 / 3.0 * 1e-3, 0.1 * k);
        h.amplitude = h.value.Amplitude();
        e.harmonics.push_back(h);
        if (h.determined)
            e.ripple.harmonics.push_back(h.value);
    }
    PlaneEstimate p;
    p.plane = 1;
    p.samples = 1200;
    p.used = true;
    p.amplitude = {0.01, std::nan(""), 0.03};
    e.planes.push_back(p);
    return e;
}

TEST(RippleFile, TheCorrectionReadsBackToTheLastBit) {
    const Estimate e = Sample();
    const std::string text = RippleJson(e);
    // Offset 4 is what precedes the first key: a brace, a line break and two spaces of
    // indentation.
    EXPECT_EQ(text.find("\"kind\": \"fringecal-ripple\""), 4u) << text;
    Ripple read;
    std::string error;
    ASSERT_TRUE(ParseRipple(text, &read, &error)) << error;
    ASSERT_EQ(read.harmonics.size(), 2u);  // harmonic 2 was not determined
    for (std::size_t i = 0; i < 2; ++i) {
        // Compared with EXPECT_EQ and not a tolerance, as the promise is equality of every bit.
        EXPECT_EQ(read.harmonics[i].k, e.ripple.harmonics[i].k);
        EXPECT_EQ(read.harmonics[i].sine, e.ripple.harmonics[i].sine);
        EXPECT_EQ(read.harmonics[i].cosine, e.ripple.harmonics[i].cosine);
    }
    // A not-a-number amplitude of a plane is written as null.
    EXPECT_NE(text.find("null"), std::string::npos);

    TempDir dir;
    const std::string path = dir.Path() + "/ripple.json";
    ASSERT_TRUE(WriteRippleFile(path, e, &error)) << error;
    Ripple fromFile;
    ASSERT_TRUE(ReadRippleFile(path, &fromFile, &error)) << error;
    EXPECT_EQ(fromFile.harmonics.size(), 2u);
}

TEST(RippleFile, MalformedFilesAreRefusedWithTheReason) {
    // Each text is paired with a part of the message it must produce. Most cases are valid up to
    // the one fault they test, so that an earlier check does not refuse them first.
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"[1, 2]", "not a JSON object"},
        {"{\"kind\": \"fringecal-ripple\", ", "not a JSON object"},
        {"{\"kind\": \"validate\", \"version\": 1, \"harmonics\": []}", "not a ripple file"},
        {"{\"kind\": \"fringecal-ripple\", \"version\": 2, \"harmonics\": []}",
         "ripple file version 2"},
        {"{\"kind\": \"fringecal-ripple\", \"version\": 1}", "\"harmonics\" is missing"},
        {"{\"kind\": \"fringecal-ripple\", \"version\": 1, \"harmonics\": [{\"k\": 0, "
         "\"sine\": 0, \"cosine\": 0}]}",
         "without a whole \"k\""},
        {"{\"kind\": \"fringecal-ripple\", \"version\": 1, \"harmonics\": [{\"k\": 2.5}]}",
         "without a whole \"k\""},
        {"{\"kind\": \"fringecal-ripple\", \"version\": 1, \"harmonics\": [{\"k\": 4, "
         "\"sine\": 0.01, \"cosine\": 0}, {\"k\": 4, \"sine\": 0, \"cosine\": 0}]}",
         "harmonic 4 is listed twice"},
        {"{\"kind\": \"fringecal-ripple\", \"version\": 1, \"harmonics\": [{\"k\": 4, "
         "\"sine\": \"0.01\", \"cosine\": 0}]}",
         "lacks a number"},
        {"{\"kind\": \"fringecal-ripple\", \"version\": 1, \"harmonics\": [{\"k\": 4, "
         "\"sine\": 0.3, \"cosine\": 0}]}",
         "cannot take this ripple out"},
    };
    for (const auto& c : cases) {
        Ripple r;
        // A marker that is in none of the texts; if it is still alone after the call, nothing was
        // written to the ripple.
        r.harmonics.push_back(Harmonic{1, 0.5, 0.5});
        std::string error;
        EXPECT_FALSE(ParseRipple(c.text, &r, &error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
        EXPECT_EQ(r.harmonics.size(), 1u) << "a refused file leaves the ripple alone";
    }
}

TEST(RippleFile, OnlyARegularFileIsRead) {
    TempDir dir;
    Ripple r;
    std::string error;
    // The directory itself is given as the path: it exists, but is not a regular file.
    EXPECT_FALSE(ReadRippleFile(dir.Path(), &r, &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    // A pipe without a writer is opened without waiting for one.
    const std::string fifo = dir.Path() + "/pipe.json";
    // An assertion, because without the pipe the next call would merely test a missing file. Mode
    // 0600 lets the owner read it, so permissions are not what refuses it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(ReadRippleFile(fifo, &r, &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(ReadRippleFile(dir.Path() + "/missing.json", &r, &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

}  // namespace
}  // namespace ripple
