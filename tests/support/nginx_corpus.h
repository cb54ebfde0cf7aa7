// Pieces of the nginx configuration corpus in tests/fixtures; inline
// because the fixtures' location is known only to the test programs.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/file_helpers.h"

namespace korvane::testing {

// The body of the corpus's quoted-right-brace http block: nginx accepts
// "'}'" inside a quoted log format, the tokenizer refuses the file.
inline std::string quotedRightBraceDirective() {
  const std::string text =
      readAll(KORVANE_FIXTURES_DIR "/nginx-configs/crossplane/quoted-right-brace/nginx.conf");
  const size_t open = text.find("http {");
  const size_t close = text.rfind('}');
  EXPECT_NE(open, std::string::npos);
  return text.substr(open + 6, close - open - 6);
}

}  // namespace korvane::testing
