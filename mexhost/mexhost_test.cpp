// The shared MEX layer over a host that converts text to UTF-8, as MATLAB does,
// and leaves the buffer untouched when the text does not fit.  The host's
// functions that the layer calls are defined here.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "mexhost.h"

// The layer sees this type only through the functions below, so a case is set up by filling chars
// alone.
struct mxArray_tag {
    std::vector<mxChar> chars;  // UTF-16 code units
};

namespace {

// Serves both as the host's conversion and as the expected text, so the test compares the cutting
// rather than the encoding. Surrogates must come in proper pairs: the unit after a high one is
// taken as its low half unchecked.
std::string Utf8(const std::vector<mxChar>& units) {
    std::string bytes;
    for (size_t i = 0; i < units.size(); ++i) {
        unsigned long c = units[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) {
            // 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; ++i consumes the second
            // unit.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if (c < 0x800) {
            bytes += static_cast<char>(0xC0 | (c >> 6));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes += static_cast<char>(0xE0 | (c >> 12));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (c >> 18));
            bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return bytes;
}

}  // namespace

extern "C" {

bool mxIsChar(const mxArray*) {
    return true;
}
bool mxIsDouble(const mxArray*) {
    return false;
}
size_t mxGetNumberOfElements(const mxArray* array) {
    return array->chars.size();
}
double* mxGetPr(const mxArray*) {
    return nullptr;
}
int mxGetString(const mxArray* array, char* buffer, mwSize size) {
    const std::string bytes = Utf8(array->chars);
    // The 1 is for the NUL. After a refusal GetText finds only its own zeros, so too little room
    // there would show up as an empty text.
    if (bytes.size() + 1 > size) {
        return 1;  // untouched
    }
    std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);
    return 0;
}
int mexPrintf(const char*, ...) {
    return 0;
}
void mexErrMsgTxt(const char* message) {
    // Raise aborts if this call returns; the exception leaves it first.
    throw std::runtime_error(message);
}

}  // extern "C"

namespace {

TEST(GetText, TheHostGetsRoomForItsEncodingAndTheTextIsCutHere) {
    const std::vector<mxChar> a(300, u'a');
    const std::vector<mxChar> umlaut(200, 0x00FC);  // two bytes each in UTF-8
    // 55 units make 5 + 150 = 155 bytes, below the cut at 254.
    std::vector<mxChar> path = {'/', 't', 'm', 'p', '/'};
    for (int i = 0; i < 50; ++i) {
        path.push_back(0x6E2C);  // three bytes each
    }
    // 140 units make 280 bytes. The cut at 254 = 63 * 4 + 2 falls inside the 64th character:
    // GetText counts bytes, not characters.
    std::vector<mxChar> emoji;
    for (int i = 0; i < 70; ++i) {
        emoji.push_back(0xD83D);  // U+1F600: four bytes, two code units
        emoji.push_back(0xDE00);
    }
    struct Case {
        const char* name;
        std::vector<mxChar> chars;
    };
    const Case cases[] = {
        {"ASCII, cut", a},
        {"two-byte characters, cut", umlaut},
        {"three-byte characters, whole", path},
        {"surrogate pairs, cut", emoji},
        {"empty", {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        mxArray_tag array{test.chars};
        const std::string whole = Utf8(test.chars);
        char buffer[256];
        // With no zero bytes beforehand, the comparison depends on the terminator that GetText
        // writes.
        std::memset(buffer, 'x', sizeof buffer);
        ASSERT_TRUE(mexhost::GetText(&array, buffer, 255));
        EXPECT_EQ(std::string(buffer), whole.substr(0, 254));
        EXPECT_LE(std::strlen(buffer), 254u);
    }
}

}  // namespace
