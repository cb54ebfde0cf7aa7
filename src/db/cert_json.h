// The JSON form of a record in the key/value back end: the field names as
// keys, the times and the ID as numbers.
#pragma once

#include <string>
#include <string_view>

#include "db/certificate.h"
#include "platform/error.h"

namespace korvane::db {

std::string encodeCertificate(const Certificate& record);
// Missing keys leave the field empty; a value of the wrong type fails.
Result<Certificate> decodeCertificate(std::string_view json);

}  // namespace korvane::db
