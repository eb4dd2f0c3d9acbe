/*
 * Decides whether a component record may be used, by walking its fields in a fixed order and
 * returning a text for the first one that fails. CheckRecord drives this and leans on small
 * predicates for names, hexadecimal texts and lists. The public key is decoded from hexadecimal
 * and then taken apart by a DER cursor, where each nested element is read by a new cursor confined
 * to its parent's content. Nothing here keeps state between calls, and null pointers are tested
 * before the text behind them is read.
 */
#include "recordcheck.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace mcr {

namespace {

// Counted in hexadecimal characters, so 320 is 160 bytes of DER. A 1024-bit key with a one-byte
// exponent fits exactly: 15 bytes of algorithm and 142 of bit string under a 3-byte header.
constexpr std::size_t kPublicKeyLength = 320;
constexpr std::size_t kSessionKeyLength = 256;
constexpr std::size_t kPreferencesIdLength = 32;

// Lower-case digits give -1 like any other character, which is what makes the callers' checks
// upper-case only.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A cursor over DER bytes.
class DerReader {
  public:
    // Borrows the bytes without copying, so the buffer must outlive this cursor and those that
    // Read derives from it.
    DerReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool AtEnd() const { return pos_ == size_; }

    // Reads one element of the given tag; its content becomes *content.
    bool Read(std::uint8_t tag, DerReader* content) {
        // pos_ never passes size_, so this subtraction and the ones below cannot wrap around. Two
        // bytes are the least an element needs: tag and length.
        if (size_ - pos_ < 2 || data_[pos_] != tag)
            return false;
        ++pos_;
        std::size_t length = data_[pos_++];
        // With the high bit set, the low seven bits tell how many length bytes follow. For 81 89
        // that is one byte, giving a length of 137. A count of zero would be the indefinite form,
        // which DER forbids.
        if (length & 0x80) {
            std::size_t bytes = length & 0x7f;
            if (bytes == 0 || bytes > 2 || size_ - pos_ < bytes)
                return false;
            length = 0;
            for (std::size_t k = 0; k < bytes; ++k)
                length = (length << 8) | data_[pos_++];
            if (length < 0x80)
                return false;  // not the shortest form
        }
        if (size_ - pos_ < length)
            return false;
        *content = DerReader(data_ + pos_, length);
        // Steps over the whole element, so the next Read on this cursor meets its sibling while
        // *content covers the inside.
        pos_ += length;
        return true;
    }

    const std::uint8_t* Data() const { return data_ + pos_; }
    std::size_t Remaining() const { return size_ - pos_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Bit length of a positive DER INTEGER, or 0 when it is not one.
std::size_t PositiveIntegerBits(const DerReader& integer) {
    const std::uint8_t* p = integer.Data();
    std::size_t n = integer.Remaining();
    // A set top bit means a negative number in DER's two's complement.
    if (n == 0 || (p[0] & 0x80))
        return 0;
    // A leading zero is legitimate only where the next byte has its top bit set. A 1024-bit
    // modulus therefore arrives as 129 bytes, and dropping the zero leaves 128.
    if (p[0] == 0) {
        if (n == 1 || !(p[1] & 0x80))
            return 0;  // zero, or a needless leading zero
        ++p;
        --n;
    }
    std::size_t bits = 8 * n;
    // Takes off one bit for each leading zero of the top byte. For 01 00 01 that is 24 - 7 = 17.
    // The loop ends because the top byte cannot be zero here.
    for (std::uint8_t top = p[0]; !(top & 0x80); top = static_cast<std::uint8_t>(top << 1))
        --bits;
    return bits;
}

bool CheckList(const char* const* list, std::int32_t count, const char* what, std::string* fault) {
    if (count < 0) {
        *fault = std::string(what) + " has a negative count";
        return false;
    }
    // A null list is accepted with a count of 0. Once this function has succeeded, entries below
    // count can be read without further null tests.
    if (count > 0 && list == nullptr) {
        *fault = std::string(what) + " is missing";
        return false;
    }
    for (std::int32_t k = 0; k < count; ++k) {
        if (list[k] == nullptr) {
            *fault = std::string(what) + " entry " + std::to_string(k + 1) + " is missing";
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsUpperHex(const char* text, std::size_t length) {
    if (text == nullptr)
        return false;
    for (std::size_t k = 0; k < length; ++k) {
        if (HexValue(text[k]) < 0)
            return false;  // also stops at the NUL
    }
    // The loop has already met length valid digits, so this index is at most the terminator; a
    // longer text fails here.
    return text[length] == '\0';
}

bool IsRsa1024PublicKey(const char* hex) {
    if (hex == nullptr)
        return false;
    const std::size_t length = std::strlen(hex);
    if (length % 2 != 0 || !IsUpperHex(hex, length))
        return false;
    std::vector<std::uint8_t> der(length / 2);
    for (std::size_t k = 0; k < der.size(); ++k) {
        // Both digits were validated above, so HexValue cannot return -1 here.
        der[k] = static_cast<std::uint8_t>(HexValue(hex[2 * k]) * 16 + HexValue(hex[2 * k + 1]));
    }
    static const std::uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                  0x0D, 0x01, 0x01, 0x01};
    DerReader whole(der.data(), der.size());
    DerReader info(nullptr, 0), algorithm(nullptr, 0), oid(nullptr, 0), bits(nullptr, 0);
    // AtEnd after each structure refuses trailing bytes, at the outermost level as well as inside.
    if (!whole.Read(0x30, &info) || !whole.AtEnd())
        return false;
    if (!info.Read(0x30, &algorithm) || !info.Read(0x03, &bits) || !info.AtEnd())
        return false;
    if (!algorithm.Read(0x06, &oid) || oid.Remaining() != sizeof kRsaEncryption ||
        std::memcmp(oid.Data(), kRsaEncryption, sizeof kRsaEncryption) != 0) {
        return false;
    }
    // The algorithm's parameters may be absent or an empty NULL element; anything else is refused.
    if (!algorithm.AtEnd()) {
        DerReader null(nullptr, 0);
        if (!algorithm.Read(0x05, &null) || null.Remaining() != 0 || !algorithm.AtEnd()) {
            return false;
        }
    }
    // The first content byte of a BIT STRING counts the unused bits at its end. The key is a whole
    // number of bytes, so it must be 0, and the inner structure starts one byte later.
    if (bits.Remaining() < 1 || bits.Data()[0] != 0)
        return false;  // no unused bits
    DerReader key(bits.Data() + 1, bits.Remaining() - 1);
    DerReader rsa(nullptr, 0), modulus(nullptr, 0), exponent(nullptr, 0);
    if (!key.Read(0x30, &rsa) || !key.AtEnd())
        return false;
    if (!rsa.Read(0x02, &modulus) || !rsa.Read(0x02, &exponent) || !rsa.AtEnd())
        return false;
    const std::size_t exponentBits = PositiveIntegerBits(exponent);
    const bool exponentOdd =
        exponent.Remaining() > 0 && (exponent.Data()[exponent.Remaining() - 1] & 1) != 0;
    // At least two bits and odd means an exponent of 3 or more.
    return PositiveIntegerBits(modulus) == 1024 && exponentBits >= 2 && exponentOdd;
}

bool IsPlainName(const char* name) {
    if (name == nullptr)
        return false;
    std::size_t length = std::strlen(name);
    if (length == 0 || length > 63)
        return false;
    for (std::size_t k = 0; k < length; ++k) {
        const char c = name[k];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (!(letter || (k > 0 && (digit || c == '_'))))
            return false;
    }
    return true;
}

std::string CheckRecord(const mclComponentRecord* record) {
    if (record == nullptr)
        return "there is no component record";
    // Comes first because later checks build their expected texts from the name.
    if (!IsPlainName(record->componentName)) {
        return "the component name is missing or not a plain name";
    }
    const std::string name = record->componentName;
    if (record->componentPath == nullptr || record->componentPath[0] == '\0') {
        return "the component path is not set";
    }
    if (record->componentRoot == nullptr)
        return "the component root is missing";
    if (record->publicKey == nullptr)
        return "the public key is missing";
    // IsRsa1024PublicKey accepts other encoded lengths too, so the exact length is tested
    // separately.
    if (std::strlen(record->publicKey) != kPublicKeyLength ||
        !IsRsa1024PublicKey(record->publicKey)) {
        return "the public key is not an upper-case hexadecimal DER RSA 1024-bit public key of " +
               std::to_string(kPublicKeyLength) + " characters";
    }
    if (record->sessionKey == nullptr)
        return "the session key is missing";
    if (!IsUpperHex(record->sessionKey, kSessionKeyLength)) {
        return "the session key is not " + std::to_string(kSessionKeyLength) +
               " upper-case hexadecimal characters";
    }
    std::string fault;
    if (!CheckList(record->matlabPath, record->matlabPathCount, "the MATLAB path", &fault) ||
        !CheckList(record->classPath, record->classPathCount, "the class path", &fault) ||
        !CheckList(record->reservedList1, record->reservedCount1, "reserved list 1", &fault) ||
        !CheckList(record->reservedList2, record->reservedCount2, "reserved list 2", &fault) ||
        !CheckList(record->applicationOptions, record->applicationOptionCount,
                   "the application options", &fault) ||
        !CheckList(record->reservedList3, record->reservedCount3, "reserved list 3", &fault)) {
        return fault;
    }
    // Indexing entry 0 relies on the count test to its left and on CheckList having refused null
    // entries. A component named calib needs "calib/" as its first entry.
    if (record->matlabPathCount < 1 || name + "/" != record->matlabPath[0]) {
        return "the MATLAB path does not begin with the component's directory \"" + name + "/\"";
    }
    const char* preferences = record->preferencesDirectory;
    // The prefix comparison must succeed before the pointer is moved past it; otherwise a shorter
    // text would be read beyond its end.
    if (preferences == nullptr ||
        std::strncmp(preferences, (name + "_").c_str(), name.size() + 1) != 0 ||
        !IsUpperHex(preferences + name.size() + 1, kPreferencesIdLength)) {
        return "the preferences directory is not \"" + name + "_\" and " +
               std::to_string(kPreferencesIdLength) + " upper-case hexadecimal digits";
    }
    return std::string();
}

}  // namespace mcr
