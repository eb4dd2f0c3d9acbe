#include "planefile.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "lowio.h"

namespace tablebuilder {

namespace planefile {

namespace {

// What is left of the file from the current position on, when it is a regular
// file: *size, true.  False for anything else (a pipe, a terminal).
bool RegularRest(std::FILE* file, std::size_t* rest) {
    unsigned long long size = 0;
    if (!lowio::RegularFileSize(fileno(file), &size))
        return false;
    const long at = std::ftell(file);
    *rest = at < 0 || static_cast<unsigned long long>(at) > size
                ? 0
                : static_cast<std::size_t>(size - static_cast<unsigned long long>(at));
    return true;
}

// The text of a plane file, held in storage (whatever it held before is
// replaced), and the whitespace of the current locale, as the formatted scan
// classifies it.
class Text {
  public:
    Text(std::FILE* file, std::string* storage) : text(*storage) {
        // A regular file is read up to the length it has now, in one call; a
        // stream (a pipe) up to its end.
        std::size_t rest = 0;
        const bool regular = RegularRest(file, &rest);
        text.resize(regular ? rest : 4096);
        std::size_t got = 0;
        for (;;) {
            got += std::fread(&text[got], 1, text.size() - got, file);
            if (regular || got < text.size())
                break;
            text.resize(2 * text.size());
        }
        text.resize(got);
        for (int c = 0; c < 256; c++)
            space[c] = std::isspace(c) != 0;
    }

    std::size_t Size() const { return text.size(); }
    // The number of line breaks.
    std::size_t Lines() const { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }
    const char* Data() const { return text.data(); }
    bool Space(std::size_t at) const { return space[static_cast<unsigned char>(text[at])]; }
    // The first position from at on that is not whitespace.
    std::size_t SkipSpace(std::size_t at) const {
        while (at < text.size() && Space(at))
            at++;
        return at;
    }

  private:
    std::string& text;
    bool space[256];
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The float nearest to digits * 10^scale (negated when negative), where digits
// is below 2^53, when it can be had without the general conversion: a double
// holds digits and the power of ten exactly, so one multiplication or division
// gives the double nearest to the number.  The float nearest to that double is
// the float nearest to the number unless the double lies exactly halfway
// between two floats: the number lies on the same side of every such midpoint
// as its nearest double.  Only normal floats are given here; the rest (the
// midpoints, and the numbers out of range or near its ends) are left to the
// general conversion.
bool NearestFloat(std::uint64_t digits, int scale, bool negative, float* value) {
    if (scale < -22 || scale > 22)
        return false;
    // (Converted as a signed number, which it fits, in one instruction.)
    double d = static_cast<double>(static_cast<std::int64_t>(digits));
    if (scale >= 0)
        d = d * kExactPowersOfTen[scale];
    else
        d = d / kExactPowersOfTen[-scale];
    float f = 0.0f;
    if (d != 0.0) {
        if (!(d > static_cast<double>(FLT_MIN) && d < static_cast<double>(FLT_MAX)))
            return false;
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        // The 29 bits of a double's significand below a float's.
        const std::uint64_t below = bits & ((std::uint64_t{1} << 29) - 1);
        if (below == std::uint64_t{1} << 28)
            return false;
        f = static_cast<float>(d);
    }
    *value = negative ? -f : f;
    return true;
}

// A plain decimal number that starts at at: an optional minus, digits with at
// most one point among or around them, and an optional exponent with digits,
// followed by whitespace or the end of the text.  Gives its end, at itself
// when there is none there; *converted tells whether *value holds the number
// converted to the nearest float (if not, it is for the general conversion).
std::size_t PlainDecimal(const Text& text, std::size_t at, float* value, bool* converted) {
    const char* s = text.Data();
    const std::size_t size = text.Size();
    std::size_t p = at;
    const bool negative = p < size && s[p] == '-';
    if (negative)
        p++;
    // The digits while they stay below 10^15 (below 2^53), and the power of
    // ten of the last digit kept.
    constexpr std::uint64_t kRoom = 100000000000000;  // 10^14: room for a digit
    std::uint64_t digits = 0;
    int scale = 0;
    bool exact = true;
    std::size_t count = 0;
    while (p < size && IsDigit(s[p])) {
        if (digits < kRoom) {
            digits = digits * 10 + static_cast<unsigned>(s[p] - '0');
        } else {
            exact = false;
        }
        p++;
        count++;
    }
    if (p < size && s[p] == '.') {
        p++;
        while (p < size && IsDigit(s[p])) {
            if (digits < kRoom) {
                digits = digits * 10 + static_cast<unsigned>(s[p] - '0');
                scale--;
            } else {
                exact = false;
            }
            p++;
            count++;
        }
    }
    if (count == 0)
        return at;
    if (p < size && (s[p] == 'e' || s[p] == 'E')) {
        p++;
        bool negativeExponent = false;
        if (p < size && (s[p] == '+' || s[p] == '-')) {
            negativeExponent = s[p] == '-';
            p++;
        }
        if (p >= size || !IsDigit(s[p]))
            return at;
        int exponent = 0;
        while (p < size && IsDigit(s[p])) {
            if (exponent < 100000)
                exponent = exponent * 10 + (s[p] - '0');
            p++;
        }
        scale += negativeExponent ? -exponent : exponent;
    }
    if (p < size && !text.Space(p))
        return at;
    *converted = exact && NearestFloat(digits, scale, negative, value);
    return p;
}

bool Finite(const PlaneSample& sample) {
    return std::isfinite(sample.x) && std::isfinite(sample.y) && std::isfinite(sample.phase) &&
           std::isfinite(sample.height);
}

// One group the way the formatted scan "%f %f %f %f" reads it from the
// stream, on the text from at on: true when four numbers converted and the
// fourth did not run up to the end of the text, with *at after them.
bool ScanGroup(const Text& text, std::size_t* at, PlaneSample* sample) {
    // What the scan can look at: four runs of whitespace and a token each,
    // and the character after the last token.
    std::size_t end = *at;
    for (int token = 0; token < 4; token++) {
        end = text.SkipSpace(end);
        while (end < text.Size() && !text.Space(end))
            end++;
    }
    if (end < text.Size())
        end++;
    const std::string window(text.Data() + *at, end - *at);
    int used = -1;
    const int converted = std::sscanf(window.c_str(), "%f %f %f %f%n", &sample->x, &sample->y,
                                      &sample->phase, &sample->height, &used);
    if (converted != 4 || used < 0)
        return false;
    *at += static_cast<std::size_t>(used);
    return *at < text.Size();
}

// One group of four plain decimal numbers: true with the sample and *at after
// them when the group is one; *plain tells whether it was (if not, nothing is
// read).  A group that ends the text (too few numbers, or the fourth touching
// the end) is plain and not read.
bool ReadPlainGroup(const Text& text, std::size_t* at, PlaneSample* sample, bool* plain) {
    float* fields[4] = {&sample->x, &sample->y, &sample->phase, &sample->height};
    std::size_t p = *at;
    *plain = true;
    for (float* field : fields) {
        p = text.SkipSpace(p);
        if (p >= text.Size())
            return false;
        bool converted = false;
        const std::size_t end = PlainDecimal(text, p, field, &converted);
        if (end == p) {
            *plain = false;
            return false;
        }
        if (converted) {
            p = end;
            continue;
        }
        const std::from_chars_result result =
            std::from_chars(text.Data() + p, text.Data() + end, *field);
        if (result.ec != std::errc() || result.ptr != text.Data() + end) {
            *plain = false;  // out of range: the scan decides what it gives
            return false;
        }
        p = end;
    }
    if (p >= text.Size())
        return false;
    *at = p;
    return true;
}

}  // namespace

int ReadSamples(std::FILE* file, std::vector<PlaneSample>* samples) {
    std::string text;
    return ReadSamples(file, samples, &text);
}

int ReadSamples(std::FILE* file, std::vector<PlaneSample>* samples, std::string* textBuffer) {
    const Text text(file, textBuffer);
    // One sample a line is the usual layout.
    samples->reserve(samples->size() + std::min(text.Lines(), text.Size() / 8) + 1);
    // Plain decimals convert directly where the locale's decimal point is the
    // point; from the first group that is not plain on, every group is
    // scanned as the formatted scan reads it.
    const char* point = std::localeconv()->decimal_point;
    bool plain = point != nullptr && std::strcmp(point, ".") == 0;
    int count = 0;
    std::size_t at = 0;
    for (;;) {
        PlaneSample sample;
        if (plain) {
            if (!ReadPlainGroup(text, &at, &sample, &plain) && plain)
                break;
        }
        if (!plain && !ScanGroup(text, &at, &sample))
            break;
        // The conversion takes "nan" and "inf" as numbers too; such a sample (a
        // pixel without a measurement) cannot be fitted and would spoil every
        // fit through it, so it is passed over.
        if (!Finite(sample))
            continue;
        samples->push_back(sample);
        ++count;
    }
    return count;
}

}  // namespace planefile

}  // namespace tablebuilder
