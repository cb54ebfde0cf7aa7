// Several records replaced at once: on the SQL back end one transaction (all
// or none, one flush); the key/value back end replaces them one by one and
// stops at the first error.
#pragma once

#include <vector>

#include "db/certificate.h"
#include "platform/error.h"

namespace korvane::db {

// Opens the store first and returns its error unchanged when that fails.
Status UpdateCertificatesInDBWrapper(const std::vector<Certificate>& records);

}  // namespace korvane::db
