// Unicode-aware upper case and invisible characters for texts that
// operators paste: server addresses, host names and pairing codes.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::cli {

// Characters that render as nothing but survive a copy from a web page.
bool isZeroWidth(uint32_t code);
// Letters with a single upper-case form in Latin, Greek, Cyrillic and the
// full-width Latin block; anything else is returned unchanged.
uint32_t toUpperRune(uint32_t code);

}  // namespace korvane::cli
