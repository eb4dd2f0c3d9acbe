#include "planefile.h"

#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

namespace tablebuilder {

namespace planefile {

namespace {

// The text of a plane file and the whitespace of the current locale, as the
// formatted scan classifies it.
class Text {
  public:
    explicit Text(std::FILE* file) {
        char chunk[1 << 16];
        for (;;) {
            const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
            text.append(chunk, got);
            if (got < sizeof chunk)
                break;
        }
        for (int c = 0; c < 256; c++)
            space[c] = std::isspace(c) != 0;
    }

    std::size_t Size() const { return text.size(); }
    const char* Data() const { return text.data(); }
    bool Space(std::size_t at) const { return space[static_cast<unsigned char>(text[at])]; }
    // The first position from at on that is not whitespace.
    std::size_t SkipSpace(std::size_t at) const {
        while (at < text.size() && Space(at))
            at++;
        return at;
    }

  private:
    std::string text;
    bool space[256];
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The end of a plain decimal number that starts at at: an optional minus,
// digits with at most one point among or around them, and an optional
// exponent with digits, followed by whitespace or the end of the text.  at
// itself when there is none there.
std::size_t PlainDecimalEnd(const Text& text, std::size_t at) {
    const char* s = text.Data();
    const std::size_t size = text.Size();
    std::size_t p = at;
    if (p < size && s[p] == '-')
        p++;
    std::size_t digits = 0;
    while (p < size && IsDigit(s[p])) {
        p++;
        digits++;
    }
    if (p < size && s[p] == '.') {
        p++;
        while (p < size && IsDigit(s[p])) {
            p++;
            digits++;
        }
    }
    if (digits == 0)
        return at;
    if (p < size && (s[p] == 'e' || s[p] == 'E')) {
        p++;
        if (p < size && (s[p] == '+' || s[p] == '-'))
            p++;
        if (p >= size || !IsDigit(s[p]))
            return at;
        while (p < size && IsDigit(s[p]))
            p++;
    }
    if (p < size && !text.Space(p))
        return at;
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
        const std::size_t end = PlainDecimalEnd(text, p);
        if (end == p) {
            *plain = false;
            return false;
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
    const Text text(file);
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
