/*
 * Writes a document as INI text, choosing for each name and value a form that the parser's own
 * functions read back unchanged. serialize walks the sections in order, and writeSection emits
 * comments, header and keys for each. For names and values, encode wraps the text in the preferred
 * form, tests it by reading it, and goes through the fallbacks until one passes. Each failure
 * travels up as a Status, so the partly filled string is never returned.
 */
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "config/ini.h"
#include "config/ini_syntax.h"

namespace korvane::config {
namespace {

using syntax::kTripleQuote;

constexpr std::string_view kCrlf = "\r\n";

enum class Form { Plain, Backquote, Triple, Double, Single };

// Later forms are tried only when the preferred one would not read back.
constexpr Form kValueForms[] = {Form::Backquote, Form::Triple, Form::Double, Form::Plain,
                                Form::Single};
// Single is absent because keyStart does not know single-quoted names.
constexpr Form kNameForms[] = {Form::Backquote, Form::Triple, Form::Double, Form::Plain};

std::string withCrlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    // splitLines takes one "\r" off each line, so the added one vanishes on reading. A value's own
    // "\r\n" is written as "\r\r\n" and comes back as "\r\n".
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string wrap(std::string_view s, Form form) {
  switch (form) {
    case Form::Backquote: return fmt::format("`{}`", s);
    case Form::Triple: return fmt::format("{0}{1}{0}", kTripleQuote, s);
    case Form::Double: return fmt::format("\"{}\"", s);
    case Form::Single: return fmt::format("'{}'", s);
    case Form::Plain: break;
  }
  return std::string(s);
}

bool hasEdgeBlank(std::string_view s) {
  constexpr std::string_view blank = " \t\r\n\f\v";
  return !s.empty() && (blank.contains(s.front()) || blank.contains(s.back()));
}

Form preferredValueForm(std::string_view v) {
  // The order matters: a line break or backquote rules out the backquoted form, so it is tested
  // before "#" and ";". Those in turn would be cut inside double quotes, which are enough only for
  // blanks at the edges.
  if (v.find_first_of("\n`") != std::string_view::npos) return Form::Triple;
  if (v.find_first_of("#;") != std::string_view::npos) return Form::Backquote;
  if (hasEdgeBlank(v)) return Form::Double;
  return Form::Plain;
}

Form preferredNameForm(std::string_view n) {
  if (n.contains('`')) return Form::Triple;
  if (n.find_first_of("\"=:") != std::string_view::npos) return Form::Backquote;
  return Form::Plain;
}

bool valueReadsBack(std::string_view written, std::string_view value) {
  const auto lines = syntax::splitLines(written);
  // An empty value is written as nothing, which yields no lines and reads as empty.
  if (lines.empty()) return value.empty();
  auto r = syntax::readValue(lines[0], lines, 1);
  // The read has to use up every written line; a leftover line would be parsed as a key of its
  // own. Comparing the value also rejects a plain text ending in a backslash, which readPlain
  // would drop.
  return !r.unclosed && r.next == lines.size() && r.value == value;
}

bool nameReadsBack(std::string_view written, std::string_view name) {
  if (name.contains('\n')) return false;
  const std::string line = std::string(written) + " = x";
  const auto l = syntax::trimLeft(line);
  // In the file, a leading blank would be trimmed, and "#", ";" or "[" would start a comment or
  // header. A name such as #a therefore fails as plain and ends up in backquotes.
  if (l.size() != line.size() || l.empty() || std::string_view("#;[").contains(l[0]))
    return false;
  auto start = syntax::keyStart(l);
  // Checking rest shows that the delimiter found is the one added here, not one inside the name.
  return start && start->name == name && start->rest == " x";
}

template <class ReadsBack, size_t N>
std::optional<std::string> encode(std::string_view text, Form preferred,
                                  const Form (&fallbacks)[N], ReadsBack readsBack) {
  // The value "x", with its quotes, prefers Plain but reads back as x without them, so the first
  // fallback, Backquote, is used.
  if (auto w = withCrlf(wrap(text, preferred)); readsBack(w, text)) return w;
  for (Form f : fallbacks)
    if (auto w = withCrlf(wrap(text, f)); f != preferred && readsBack(w, text)) return w;
  return std::nullopt;
}

size_t displayWidth(std::string_view s) {
  // Counts code points by skipping UTF-8 continuation bytes, so a two-byte letter takes one
  // column.
  return static_cast<size_t>(std::ranges::count_if(s, [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string sectionLabel(const IniSection& s) {
  return s.name.empty() ? std::string(IniDocument::kDefaultName) : s.name;
}

Status writeComment(std::string& out, std::string_view comment) {
  // A line break would put the rest of the comment on a line of its own, where it would be parsed
  // as a key or header.
  if (comment.contains('\n')) return fail(fmt::format("comment {:?} spans several lines", comment));
  if (comment.starts_with('#') || comment.starts_with(';'))
    fmt::format_to(std::back_inserter(out), "{} {}", comment[0], syntax::trim(comment.substr(1)));
  else
    fmt::format_to(std::back_inserter(out), "; {}", comment);
  out += kCrlf;
  return {};
}

Status writeComments(std::string& out, const std::vector<std::string>& comments) {
  for (const auto& c : comments)
    if (auto st = writeComment(out, c); !st) return st;
  return {};
}

Status writeHeader(std::string& out, const IniSection& s) {
  // Reading the header back allows "]" inside a name, as sectionName looks for the last one.
  const auto line = "[" + s.name + "]";
  auto read = syntax::sectionName(line);
  if (s.name.contains('\n') || !read || *read != s.name)
    return fail(fmt::format("section name {:?} cannot be written", s.name));
  out += line;
  out += kCrlf;
  return {};
}

Status writeKeys(std::string& out, const IniSection& s) {
  // Names are encoded in a pass of their own, because the column width has to be known before the
  // first key is written. It includes the quotes: for the names a and port it is 4, so a is padded
  // with three spaces before " = ".
  std::vector<std::string> names;
  size_t width = 0;
  for (const auto& k : s.keys) {
    auto name = encode(k.name, preferredNameForm(k.name), kNameForms, nameReadsBack);
    if (!name)
      return fail(fmt::format("key name {:?} in section {:?} cannot be written", k.name,
                              sectionLabel(s)));
    width = std::max(width, displayWidth(*name));
    names.push_back(std::move(*name));
  }
  for (size_t i = 0; i < s.keys.size(); ++i) {
    const auto& k = s.keys[i];
    auto value = encode(k.value, preferredValueForm(k.value), kValueForms, valueReadsBack);
    if (!value)
      return fail(fmt::format(
          "value of {:?} in section {:?} cannot be written: no quoting reads it back unchanged",
          k.name, sectionLabel(s)));
    if (auto st = writeComments(out, k.comments); !st) return st;
    fmt::format_to(std::back_inserter(out), "{}{} = {}{}", names[i],
                   std::string(width - displayWidth(names[i]), ' '), *value, kCrlf);
  }
  return {};
}

Status writeSection(std::string& out, const IniSection& s) {
  if (auto st = writeComments(out, s.comments); !st) return st;
  // Keys of the default section have no header, so they belong to it only while it is written
  // first, as sections_ keeps it.
  if (!s.name.empty())
    if (auto st = writeHeader(out, s); !st) return st;
  return writeKeys(out, s);
}

}  // namespace

Result<std::string> IniDocument::serialize() const {
  std::string out;
  bool first = true;
  for (const auto& s : sections_) {
    // Skipping an empty default section before first is cleared avoids a blank line at the top. An
    // empty named section still gets its header.
    if (s.name.empty() && s.keys.empty() && s.comments.empty()) continue;
    if (!first) out += kCrlf;
    first = false;
    if (auto st = writeSection(out, s); !st) return fail(st.error());
  }
  if (auto st = writeComments(out, trailing_); !st) return fail(st.error());
  return out;
}

}  // namespace korvane::config
