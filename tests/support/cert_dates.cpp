/*
 * Turns a certificate's end date into Unix milliseconds, using timegm because the broken-down time
 * is in UTC.
 */
#include "support/cert_dates.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>

namespace korvane::testing {

int64_t notAfterMs(const TestCert& c) {
  std::tm tm{};
  ASN1_TIME_to_tm(X509_get0_notAfter(c.cert.get()), &tm);
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

}  // namespace korvane::testing
