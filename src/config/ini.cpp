/*
 * Parses INI text into ordered sections and keys, then answers lookups that climb dotted section
 * names and expand references. The constructor puts the default section in slot 0 and
 * removeSection refuses it, so section and expand take sections_.front() without a check. While
 * parsing, comment lines wait in a pending list until the next header or key claims them; what is
 * left becomes the trailing comments. Reading goes through lookup and then expand, while set
 * changes the key where lookup finds it, so setting an inherited key edits the parent section.
 */
#include "config/ini.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/ini_syntax.h"

namespace korvane::config {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Bounds references that never settle: if a is "%(b)s" and b is "%(b)s", each pass puts the same
// text back, and after the last pass the value is returned with "%(b)s" still in it.
constexpr int kMaxExpansionPasses = 99;

bool isDefaultName(std::string_view name) {
  return name.empty() || name == IniDocument::kDefaultName;
}

void appendAll(std::vector<std::string>& to, std::vector<std::string>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

// The name of the first "%(name)s" in v, or "" when there is none.
std::string firstReference(std::string_view v) {
  // A "%(" without a name and ")s" is passed over: "%(a)d %(b)s" gives "b", and "%()s" is no
  // reference.
  for (size_t at = v.find("%("); at != std::string_view::npos; at = v.find("%(", at + 1)) {
    auto close = v.find(')', at + 2);
    // With no ")" after this point, no later "%(" can close either, so the search ends.
    if (close == std::string_view::npos) return "";
    if (close > at + 2 && close + 1 < v.size() && v[close + 1] == 's')
      return std::string(v.substr(at + 2, close - at - 2));
  }
  return "";
}

// Every occurrence of from replaced by to, in one pass; false when the
// result would outgrow limit.
bool replaceAll(std::string& s, std::string_view from, std::string_view to, size_t limit) {
  // The result is built aside, so a refusal leaves s untouched. Inserted text is not searched
  // again in this call; references inside it wait for the next pass of expand.
  std::string out;
  size_t start = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, start)) {
    // Tested before the append, so out never grows past limit, not even for a moment.
    if (out.size() + (at - start) + to.size() > limit) return false;
    out.append(s, start, at - start).append(to);
    start = at + from.size();
  }
  if (out.size() + (s.size() - start) > limit) return false;
  out.append(s, start);
  s = std::move(out);
  return true;
}

}  // namespace

const IniKey* IniSection::find(std::string_view key) const {
  auto it = std::ranges::find(keys, key, &IniKey::name);
  return it == keys.end() ? nullptr : &*it;
}

IniKey* IniSection::find(std::string_view key) {
  // The cast is sound because this overload runs only on a non-const section.
  return const_cast<IniKey*>(std::as_const(*this).find(key));
}

void IniSection::set(std::string_view key, std::string_view value) {
  if (auto* k = find(key)) {
    k->value = value;
    return;
  }
  keys.push_back(IniKey{std::string(key), std::string(value), {}});
}

bool IniSection::remove(std::string_view key) {
  return std::erase_if(keys, [&](const IniKey& k) { return k.name == key; }) > 0;
}

IniDocument::IniDocument() { sections_.push_back(IniSection{}); }

Result<IniDocument> IniDocument::parse(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  const auto lines = syntax::splitLines(text);
  IniDocument doc;
  size_t current = 0;
  std::vector<std::string> pending;
  for (size_t i = 0; i < lines.size();) {
    const auto line = syntax::trimLeft(lines[i++]);
    if (line.empty()) continue;
    if (line[0] == '#' || line[0] == ';') {
      pending.emplace_back(syntax::trimRight(line));
      continue;
    }
    if (line[0] == '[') {
      auto name = syntax::sectionName(line);
      if (!name) return fail("unclosed section: " + std::string(line));
      if (name->empty()) return fail("empty section name: " + std::string(line));
      // A repeated header continues the section that already exists, and "[DEFAULT]" leads back to
      // slot 0.
      auto& s = doc.sectionOrAdd(*name);
      appendAll(s.comments, pending);
      // Kept as an index because a later sectionOrAdd can reallocate sections_, which would leave
      // a pointer dangling.
      current = static_cast<size_t>(&s - doc.sections_.data());
      continue;
    }
    auto start = syntax::keyStart(line);
    if (!start) return fail("key-value delimiter not found: " + std::string(line));
    auto value = syntax::readValue(start->rest, lines, i);
    // Quoted and continued values can take several lines; going on from value.next keeps those
    // lines from being parsed as keys.
    i = value.next;
    auto& s = doc.sections_[current];
    // For a duplicate key the last value wins, but the key keeps its first position and gathers
    // the comments of each occurrence.
    if (auto* k = s.find(start->name)) {
      k->value = std::move(value.value);
      appendAll(k->comments, pending);
    } else {
      s.keys.push_back(IniKey{std::move(start->name), std::move(value.value), std::move(pending)});
      pending.clear();
    }
  }
  doc.trailing_ = std::move(pending);
  return doc;
}

const IniSection* IniDocument::section(std::string_view name) const {
  if (isDefaultName(name)) return &sections_.front();
  auto it = std::ranges::find(sections_, name, &IniSection::name);
  return it == sections_.end() ? nullptr : &*it;
}

IniSection& IniDocument::sectionOrAdd(std::string_view name) {
  if (auto* s = section(name)) return const_cast<IniSection&>(*s);
  return sections_.emplace_back(IniSection{std::string(name), {}, {}});
}

bool IniDocument::removeSection(std::string_view name) {
  if (isDefaultName(name)) return false;
  return std::erase_if(sections_, [&](const IniSection& s) { return s.name == name; }) > 0;
}

const IniKey* IniDocument::lookup(std::string_view sectionName, std::string_view key) const {
  // "a.b.c" is tried first, then "a.b", then "a"; levels that have no section are passed over. A
  // leading dot ends the climb, since the empty name before it would select the default section.
  for (auto name = sectionName;;) {
    if (auto* s = section(name))
      if (auto* k = s->find(key)) return k;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return nullptr;
    name = name.substr(0, dot);
  }
}

Result<std::string> IniDocument::get(std::string_view sectionName, std::string_view key) const {
  auto* k = lookup(sectionName, key);
  return k ? expand(sectionName, key, k->value) : std::string();
}

Result<std::string> IniDocument::expand(std::string_view sectionName, std::string_view key,
                                std::string value) const {
  if (value.find('%') == std::string::npos) return value;
  for (int pass = 0; pass < kMaxExpansionPasses; ++pass) {
    const auto ref = firstReference(value);
    if (ref.empty()) break;
    // References resolve from the section asked for, not from the one that held the value, so a
    // child section can override part of an inherited text. A key that names itself skips to the
    // default section: with path = /etc there, "%(path)s/x" under path in [a] becomes "/etc/x".
    const IniKey* found = ref == key ? nullptr : lookup(sectionName, ref);
    if (!found) found = sections_.front().find(ref);
    // An unknown name ends the expansion, and the text is returned with that reference as written.
    if (!found) break;
    if (!replaceAll(value, "%(" + ref + ")s", found->value, kMaxExpandedBytes))
      return fail(fmt::format("configuration value {} of section [{}] expands beyond {} bytes", key,
                              isDefaultName(sectionName) ? kDefaultName : sectionName,
                              kMaxExpandedBytes));
  }
  return value;
}

void IniDocument::set(std::string_view sectionName, std::string_view key,
                      std::string_view value) {
  if (auto* k = lookup(sectionName, key)) {
    const_cast<IniKey*>(k)->value = value;
    return;
  }
  sectionOrAdd(sectionName).keys.push_back(IniKey{std::string(key), std::string(value), {}});
}

}  // namespace korvane::config
