// Parsing and printing one PEM certificate for the certificate list.
#pragma once

#include <string_view>

#include "platform/error.h"
#include "util/x509.h"

namespace korvane::util {

Result<X509Ptr> ParseCertificate(std::string_view pem);
// Prints the certificate's facts to standard output; nothing for null.
void ShowCertificateInfo(const X509* cert);

}  // namespace korvane::util
