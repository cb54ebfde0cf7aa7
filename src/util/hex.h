// Lower-case hexadecimal text for digests, fingerprints and escapes.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::util {

// The low `digits` hexadecimal digits of value, high digit first.
void appendHex(std::string& out, uint32_t value, int digits);
// Two digits per byte, high digit first.
std::string toHex(std::string_view bytes);
// The digest of bytes under md as hexadecimal text; empty when OpenSSL fails.
std::string hexDigest(const EVP_MD* md, std::string_view bytes);

}  // namespace korvane::util
