// Checks of a component record before an instance is created from it.
#ifndef CALIB_HOSTSTANDIN_MCR_RECORDCHECK_H
#define CALIB_HOSTSTANDIN_MCR_RECORDCHECK_H

#include <string>

#include "mclmcrrt.h"

namespace mcr {

// True for exactly length characters, each 0-9 or A-F.
bool IsUpperHex(const char* text, std::size_t length);

// True when hex (upper-case hexadecimal) is the DER encoding of an X.509
// SubjectPublicKeyInfo of an RSA key with a 1024-bit modulus.
bool IsRsa1024PublicKey(const char* hex);

// True for a name usable as a file name and a symbol: a letter, then letters,
// digits and '_', at most 63 characters.
bool IsPlainName(const char* name);

// The first fault of the record, or empty when it can be used.  The texts never
// contain a key.
std::string CheckRecord(const mclComponentRecord* record);

}  // namespace mcr

#endif
