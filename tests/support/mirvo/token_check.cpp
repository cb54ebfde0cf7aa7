/*
 * Verifies a token of the form record.signature, both parts in Base64: the record is JSON, and the
 * signature decodes to the lowercase hex MD5 of the record followed by the key's secret.
 * checkToken() goes from shape to encoding to fields and asks the caller's lookup for the secret
 * last. The first failure ends the check, and the key id is reported only once the record's fields
 * have passed.
 */
#include "support/mirvo/token_check.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <vector>


namespace korvane::testing {
namespace {

TokenCheck refuse(std::string problem, std::string keyId = {}) {
  TokenCheck c;
  c.keyId = std::move(keyId);
  c.problem = std::move(problem);
  return c;
}

std::string md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts fill characters as decoded zero bytes: "QQ==" gives n = 3, and taking
  // off 2 leaves the single byte "A".
  size_t fill = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(static_cast<size_t>(n) - fill);
  return out;
}

TokenCheck checkToken(std::string_view token, const SecretLookup& secretOf) {
  if (token.empty()) return refuse("no token");
  auto dot = token.find('.');
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos)
    return refuse("token is not two parts joined by \".\"");
  auto json = base64Decode(token.substr(0, dot));
  auto signature = base64Decode(token.substr(dot + 1));
  if (!json || !signature) return refuse("token part is not Base64");

  // ordered_json keeps the keys as sent, so the comparison below also enforces their order; the
  // plain json type would sort them.
  auto record = nlohmann::ordered_json::parse(*json, nullptr, false);
  if (!record.is_object()) return refuse("token record is not a JSON object");
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  if (keys != std::vector<std::string>{"keyId", "t", "encrypt", "signType"} ||
      !record["keyId"].is_string() || !record["t"].is_number_integer() ||
      record["encrypt"] != false || record["signType"] != "md5")
    return refuse("token record is not {keyId, t, encrypt:false, signType:md5}");
  std::string keyId = record["keyId"].get<std::string>();
  int64_t time = record["t"].get<int64_t>();

  auto secret = secretOf(keyId);
  if (!secret) return refuse("unknown key id", keyId);
  // Hashes the decoded bytes as received. Dumping the parsed record again could change spacing and
  // break a valid signature.
  if (md5Hex(*json + *secret) != *signature) return refuse("signature mismatch", keyId);
  TokenCheck ok;
  ok.valid = true;
  ok.keyId = keyId;
  ok.time = time;
  return ok;
}

}  // namespace korvane::testing
