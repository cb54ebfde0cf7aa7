#pragma once

#include <cstdint>

#include "support/cert_factory.h"

namespace korvane::testing {

// The certificate's notAfter in Unix milliseconds, as reports carry it.
int64_t notAfterMs(const TestCert& c);

}  // namespace korvane::testing
