// The module's side: its table of functions, over libcrypto.
#include "digestmodule.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include <openssl/evp.h>

namespace {

// Hashes the file in blocks of 1 MiB, so memory use does not grow with its length.
std::string Sha256File(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // EVP_MD_CTX_free accepts null, so one branch serves both failures.
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return "";
    }
    std::vector<char> block(1 << 20);
    while (in) {
        // The last read usually comes up short and fails the stream, yet gcount still tells how
        // many bytes to hash.
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (in.gcount() > 0)
            EVP_DigestUpdate(context, block.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Reaching the end of the file is normal; only bad() marks a read error.
    const bool done = !in.bad() && EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    if (!done)
        return "";
    std::string hex;
    char pair[3];
    for (unsigned int k = 0; k < length; ++k) {
        std::snprintf(pair, sizeof pair, "%02x", digest[k]);
        hex += pair;
    }
    return hex;
}

std::string Base64(const std::string& bytes) {
    // Four characters for each three bytes begun, plus the NUL that EVP_EncodeBlock appends: 4
    // bytes need 8 + 1. The resize cuts the NUL off.
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    encoded.resize(static_cast<std::size_t>(std::max(length, 0)));
    return encoded;
}

}  // namespace

// C linkage keeps the symbol equal to kDigestFunctionsSymbol.
extern "C" __attribute__((visibility("default"))) const coftool::DigestFunctions*
coftool_digest_functions() {
    static const coftool::DigestFunctions functions{coftool::kDigestFunctionsVersion, &Sha256File,
                                                    &Base64};
    return &functions;
}
