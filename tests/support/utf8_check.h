/*
 * Declares the tests' check that a whole string is well-formed UTF-8.
 */
#pragma once

#include <string_view>

namespace korvane::testing {

bool validUtf8(std::string_view s);

}  // namespace korvane::testing
