/*
 * Replaces the printed occurrences of a secret with a fixed mark. redactSecret gets the spellings
 * to look for from printedForms, then walks the text once and takes the longest match that matchAt
 * finds at each position. Nothing is kept between calls.
 */
#include "iis/redact.h"

#include <algorithm>
#include <vector>

#include "util/token.h"

namespace korvane::iis {
namespace {

// Bytes that may stand between two characters of a printed secret, and how
// many of them in a row.
constexpr std::string_view kGapBytes{" \t\r\n\0", 5};
constexpr size_t kMaxGap = 4;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string withoutPadding(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string urlAlphabet(std::string text) {
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// For an ASCII secret, a zero byte after each character gives its UTF-16LE bytes. "ab" yields ab,
// then YWI and YQBiAA, each once per alphabet.
std::vector<std::string> printedForms(const std::string& secret) {
  std::string utf16;
  for (char c : secret) {
    utf16 += c;
    utf16 += '\0';
  }
  std::vector<std::string> forms{secret};
  for (const std::string& bytes : {secret, utf16}) {
    std::string b64 = withoutPadding(util::base64Encode(bytes));
    forms.push_back(urlAlphabet(b64));
    forms.push_back(std::move(b64));
  }
  return forms;
}

// Length of the loose match of `form` at `at`, or 0. Trailing Base64 padding
// goes with it.
size_t matchAt(std::string_view text, size_t at, std::string_view form) {
  size_t pos = at;
  for (size_t i = 0; i < form.size(); ++i) {
    if (i > 0) {
      size_t gap = 0;
      // A gap byte that is itself the next expected character is not skipped, so a secret with a
      // blank in it still matches. For the form "ab", the text "A", blank, CR, LF, "B==" matches
      // over 7 bytes.
      while (gap < kMaxGap && pos < text.size() && lower(text[pos]) != lower(form[i]) &&
             kGapBytes.find(text[pos]) != std::string_view::npos) {
        ++pos;
        ++gap;
      }
    }
    if (pos >= text.size() || lower(text[pos]) != lower(form[i])) return 0;
    ++pos;
  }
  for (int pad = 0; pad < 2 && pos < text.size() && text[pos] == '='; ++pad) ++pos;
  return pos - at;
}

}  // namespace

std::string redactSecret(std::string_view text, const std::string& secret) {
  // An empty form would still match "=" signs through the padding step of matchAt.
  if (secret.empty()) return std::string(text);
  const std::vector<std::string> forms = printedForms(secret);
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    size_t matched = 0;
    for (const auto& form : forms) matched = std::max(matched, matchAt(text, at, form));
    if (matched > 0) {
      out += kRedacted;
      at += matched;
    } else {
      out += text[at++];
    }
  }
  return out;
}

}  // namespace korvane::iis
