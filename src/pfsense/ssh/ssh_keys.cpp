#include "pfsense/ssh/ssh_keys.h"

#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include <fmt/format.h>

#include "platform/env.h"
#include "util/token.h"
#include "util/trim.h"

namespace korvane::pfsense {
namespace {

constexpr size_t kKeyFileCap = 64 * 1024;

void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

std::string withComment(std::string line, const std::string& comment) {
  line = util::trimSpace(line);
  if (!comment.empty()) line += " " + comment;
  return line;
}

// The unencrypted "openssh-key-v1" container of one Ed25519 key.
std::string opensshPrivateKey(std::string_view pub, std::string_view priv,
                              const std::string& comment, uint32_t check) {
  std::string pubBlob;
  putString(pubBlob, "ssh-ed25519");
  putString(pubBlob, pub);
  std::string secret;
  putU32(secret, check);
  putU32(secret, check);
  putString(secret, "ssh-ed25519");
  putString(secret, pub);
  putString(secret, std::string(priv).append(pub));
  putString(secret, comment);
  for (char pad = 1; secret.size() % 8 != 0; ++pad) secret += pad;
  std::string blob("openssh-key-v1", 15);  // with its NUL
  putString(blob, "none");
  putString(blob, "none");
  putString(blob, "");
  putU32(blob, 1);
  putString(blob, pubBlob);
  putString(blob, secret);
  std::string b64 = util::base64Encode(blob);
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) pem += b64.substr(i, 70) + "\n";
  return pem + "-----END OPENSSH PRIVATE KEY-----\n";
}

// Asked for a passphrase: refused, so an encrypted key fails at once rather
// than the library prompting on the controlling terminal.
int refusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

Result<std::string> publicLineOf(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return fail("cannot export public key");
  std::string line = fmt::format("{} {}", ssh_key_type_to_char(ssh_key_type(key)), b64);
  ssh_string_free_char(b64);
  return line;
}

}  // namespace

Result<GeneratedKey> GenerateSSHKey(const std::string& comment) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &raw) != 1)
    return fail("cannot generate an Ed25519 key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
  unsigned char pub[32], priv[32];
  size_t pubLen = sizeof pub, privLen = sizeof priv;
  uint32_t check = 0;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pubLen) != 1 ||
      EVP_PKEY_get_raw_private_key(pkey.get(), priv, &privLen) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1)
    return fail("cannot generate an Ed25519 key");
  std::string pubBytes(reinterpret_cast<char*>(pub), pubLen);
  std::string pem = opensshPrivateKey(pubBytes, std::string(reinterpret_cast<char*>(priv), privLen),
                                      comment, check);
  OPENSSL_cleanse(priv, sizeof priv);
  std::string blob;
  putString(blob, "ssh-ed25519");
  putString(blob, pubBytes);
  return GeneratedKey{std::move(pem), withComment("ssh-ed25519 " + util::base64Encode(blob), comment)};
}

Result<SSHKey> loadSigner(const std::string& path) {
  if (!platform::env().stat(path))
    return fail(fmt::format("SSH private key file not found: {} (run pfsense ssh-keygen first)", path));
  auto content = platform::env().readFile(path, kKeyFileCap);
  if (!content) return fail(content.error());
  ssh_key key = nullptr;
  int rc =
      ssh_pki_import_privkey_base64(content->c_str(), nullptr, refusePassphrase, nullptr, &key);
  OPENSSL_cleanse(content->data(), content->size());
  if (rc != SSH_OK || !key)
    return fail(fmt::format(
        "Cannot read SSH private key {} (passphrase-protected keys are not supported)", path));
  return SSHKey(key);
}

Result<std::string> AuthorizedKeyFromFile(const std::string& path, const std::string& comment) {
  auto key = loadSigner(path);
  if (!key) return fail(key.error());
  auto line = publicLineOf(key->get());
  if (!line) return fail(line.error());
  return withComment(*line, comment);
}

}  // namespace korvane::pfsense
