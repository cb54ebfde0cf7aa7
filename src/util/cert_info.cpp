#include "util/cert_info.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "util/output.h"
#include "util/quote.h"

namespace korvane::util {
namespace {

constexpr size_t kPrefixBytes = 80;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void freeOpenssl(void* p) { OPENSSL_free(p); }
using OpensslStr = std::unique_ptr<char, Deleter<void, freeOpenssl>>;
using OpensslBytes = std::unique_ptr<unsigned char, Deleter<void, freeOpenssl>>;

std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "malformed certificate";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The first PEM block of any type, as DER bytes; nullopt when there is none.
std::optional<std::string> firstPemBlock(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  OpensslStr n(name), h(header);
  OpensslBytes d(data);
  ERR_clear_error();
  if (ok != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len));
}

std::string notPemMessage(std::string_view pem) {
  std::string prefix(pem.substr(0, kPrefixBytes));
  if (pem.size() > kPrefixBytes) prefix += "...";
  return fmt::format("PEM decode failed (len={}, prefix={}) — 看起来不是 PEM 格式", pem.size(),
                     quoteText(prefix));
}

}  // namespace

Result<X509Ptr> ParseCertificate(std::string_view pem) {
  if (pem.empty()) return fail("certificate body is empty (len=0)");
  auto der = firstPemBlock(pem);
  if (!der) return fail(notPemMessage(pem));
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  const auto* end = p + der->size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert) return failWrap("parse certificate", Error(opensslError()));
  if (p != end) return failWrap("parse certificate", Error("trailing data"));
  return cert;
}

}  // namespace korvane::util
