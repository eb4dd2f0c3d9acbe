// The report's SHA-256 and base64 (OpenSSL's libcrypto, whose loading costs
// every start of the program over a millisecond) live in a module of its own,
// libcoftooldigest.so in the library folder beside the program's
// (toolmodule.h): only `coftool report` loads it.
#ifndef CALIB_TOOLS_COFTOOL_DIGESTMODULE_H
#define CALIB_TOOLS_COFTOOL_DIGESTMODULE_H

#include <string>

namespace coftool {

struct DigestFunctions {
    int version;  // kDigestFunctionsVersion
    // The SHA-256 of a file, in hexadecimal; empty when it cannot be read.
    std::string (*sha256File)(const std::string& path);
    // bytes in base64 (RFC 4648, with padding, no line breaks).
    std::string (*base64)(const std::string& bytes);
};

// Changes whenever DigestFunctions changes.
constexpr int kDigestFunctionsVersion = 1;

constexpr const char kDigestModuleName[] = "libcoftooldigest.so";
constexpr const char kDigestFunctionsSymbol[] = "coftool_digest_functions";

}  // namespace coftool

#endif
