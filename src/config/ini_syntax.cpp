/*
 * Splits INI text into lines and reads header names, key names and values from them. readValue
 * tries the triple quote and the backquote through readQuoted, and falls back to readPlain when
 * neither opens the value or the quote never closes. Each value carries the index of the next
 * unread line, from which the caller has to go on. Split lines and KeyStart::rest are views into
 * the caller's text, which must outlive them.
 */
#include "config/ini_syntax.h"

namespace korvane::config::syntax {
namespace {

// The triple quote has to come before the single one: otherwise the name in """a""" would match as
// an empty name between its first two quotes.
constexpr std::string_view kQuotedNameOpeners[] = {kTripleQuote, "`", "\""};

// The text between opener and the next closer, which may lie on a later line;
// nullopt when it never closes.
std::optional<ValueRead> readQuoted(std::string_view body, std::string_view closer,
                                    const std::vector<std::string_view>& lines, size_t next) {
  // There is no escape for the closer: its first occurrence ends the value, and the rest of that
  // line is dropped.
  if (auto pos = body.find(closer); pos != std::string_view::npos)
    return ValueRead{std::string(body.substr(0, pos)), next, false};
  std::string acc(body);
  for (size_t i = next; i < lines.size(); ++i) {
    acc += '\n';
    if (auto pos = lines[i].find(closer); pos != std::string_view::npos) {
      acc.append(lines[i].substr(0, pos));
      return ValueRead{std::move(acc), i + 1, false};
    }
    acc.append(lines[i]);
  }
  return std::nullopt;
}

void dropQuotePair(std::string& s) {
  if (s.size() < 2) return;
  const char q = s.front();
  if ((q != '"' && q != '\'') || s.back() != q) return;
  // A further quote inside means the outer two are not one pair, so "a" and "b" stays whole.
  if (std::string_view(s).substr(1, s.size() - 2).find(q) != std::string_view::npos) return;
  s = s.substr(1, s.size() - 2);
}

ValueRead readPlain(std::string_view v, const std::vector<std::string_view>& lines, size_t next) {
  std::string s(trimRight(v));
  // The test repeats on the joined text, so continuations chain: "a \" followed by "b" gives "a
  // b". On the last line the backslash is just dropped.
  while (!s.empty() && s.back() == '\\') {
    s.pop_back();
    if (next >= lines.size()) break;
    s.append(trim(lines[next++]));
  }
  // Done after joining and before the quotes are dropped, so a "#" cuts even inside double quotes:
  // "a#b" is read as "a with its opening quote. Only the triple quote and the backquote protect
  // these characters.
  if (auto cut = s.find_first_of("#;"); cut != std::string::npos) s.resize(cut);
  s = std::string(trim(s));
  dropQuotePair(s);
  return ValueRead{std::move(s), next, false};
}

}  // namespace

std::string_view trimLeft(std::string_view s) {
  auto p = s.find_first_not_of(kBlank);
  return p == std::string_view::npos ? std::string_view() : s.substr(p);
}

std::string_view trimRight(std::string_view s) {
  auto p = s.find_last_not_of(kBlank);
  return p == std::string_view::npos ? std::string_view() : s.substr(0, p + 1);
}

std::string_view trim(std::string_view s) { return trimRight(trimLeft(s)); }

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A final "\n" adds no empty line: "a\n" is one line, and empty text has none.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::string> sectionName(std::string_view line) {
  // The last bracket closes the header, so "[a]b]" names the section "a]b", and text after that
  // bracket is ignored.
  auto close = line.rfind(']');
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  return std::string(line.substr(1, close - 1));
}

std::optional<KeyStart> keyStart(std::string_view line) {
  for (auto opener : kQuotedNameOpeners) {
    if (!line.starts_with(opener)) continue;
    auto close = line.find(opener, opener.size());
    if (close == std::string_view::npos) break;  // read as a plain name
    auto after = line.substr(close + opener.size());
    auto delim = after.find_first_of("=:");
    if (delim == std::string_view::npos) return std::nullopt;
    return KeyStart{std::string(line.substr(opener.size(), close - opener.size())),
                    after.substr(delim + 1)};
  }
  // Whichever delimiter comes first wins: "a:b=c" is key "a" with "b=c" after it.
  auto delim = line.find_first_of("=:");
  if (delim == std::string_view::npos) return std::nullopt;
  return KeyStart{std::string(trim(line.substr(0, delim))), line.substr(delim + 1)};
}

ValueRead readValue(std::string_view rest, const std::vector<std::string_view>& lines,
                    size_t next) {
  const auto v = trimLeft(rest);
  bool unclosed = false;
  for (auto q : {kTripleQuote, std::string_view("`")}) {
    if (!v.starts_with(q)) continue;
    if (auto r = readQuoted(v.substr(q.size()), q, lines, next)) return *r;
    unclosed = true;
    break;
  }
  // After an unclosed quote, v still has its opener, which becomes part of the plain value; the
  // flag tells the writer that this form did not work.
  auto r = readPlain(v, lines, next);
  r.unclosed = unclosed;
  return r;
}

}  // namespace korvane::config::syntax
