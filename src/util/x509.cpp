/*
 * Wraps OpenSSL's memory BIOs, error queue and PEM reader so that callers get owned handles and
 * plain strings.
 */
#include "util/x509.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace korvane::util {
namespace {

// OPENSSL_free is a macro, so it needs a function object to serve as a deleter.
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using OpensslStr = std::unique_ptr<char, OpensslFree>;
using OpensslBytes = std::unique_ptr<unsigned char, OpensslFree>;

}  // namespace

BioPtr memBio(std::string_view text) {
  // BIO_new_mem_buf takes the length as an int, and a negative one means text that ends at a NUL.
  if (text.size() > INT_MAX) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string sslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  BioPtr bio = memBio(text);
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    // Owned at once, so they are freed even on the break; push_back has copied name and data by
    // the end of the turn.
    OpensslStr n(name), h(header);
    OpensslBytes d(data);
    if (ok != 1) break;
    blocks.push_back({name, std::string(reinterpret_cast<const char*>(data),
                                        static_cast<size_t>(len))});
  }
  ERR_clear_error();  // the loop always ends on "no start line"
  return blocks;
}

}  // namespace korvane::util
