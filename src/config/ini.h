// The INI form of "config/conf.ini": reading and regenerating it exactly as
// operators and the pfSense code expect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace korvane::config {

struct IniKey {
  std::string name;
  std::string value;
  std::vector<std::string> comments;  // comment lines before it, as read
};

struct IniSection {
  std::string name;  // "" for the default section
  std::vector<IniKey> keys;
  std::vector<std::string> comments;  // comment lines before the header

  const IniKey* find(std::string_view key) const;
  IniKey* find(std::string_view key);
  // Sets the key in this section only, adding it at the end when missing.
  void set(std::string_view key, std::string_view value);
  bool remove(std::string_view key);
};

class IniDocument {
 public:
  // The header "[DEFAULT]" names the default section.
  static constexpr std::string_view kDefaultName = "DEFAULT";

  static Result<IniDocument> parse(std::string_view text);
  // The whole file, "\r\n" line breaks. Fails, without partial output, when a
  // name or value has no written form that reads back unchanged.
  Result<std::string> serialize() const;

  // Section by name; "" (or "DEFAULT") is the default section, which always
  // exists.
  const IniSection* section(std::string_view name) const;
  IniSection& sectionOrAdd(std::string_view name);
  // Sections in file order, the default one first.
  const std::vector<IniSection>& sections() const { return sections_; }
  // The default section cannot be removed.
  bool removeSection(std::string_view name);
  // Comments after the last key of the file, attached to nothing.
  const std::vector<std::string>& trailingComments() const { return trailing_; }

  // Lookup with the parent-section fallback; nullptr when found nowhere.
  const IniKey* lookup(std::string_view section, std::string_view key) const;
  // The value with the parent fallback and "%(name)s" references expanded;
  // "" when the key is found nowhere. Fails when the expansion outgrows
  // kMaxExpandedBytes (references that double the text at each level).
  Result<std::string> get(std::string_view section, std::string_view key) const;
  static constexpr size_t kMaxExpandedBytes = 64 * 1024;
  // Sets a key where lookup finds it, else adds section and key at the end.
  void set(std::string_view section, std::string_view key, std::string_view value);

 private:
  IniDocument();
  Result<std::string> expand(std::string_view section, std::string_view key,
                             std::string value) const;

  std::vector<IniSection> sections_;
  std::vector<std::string> trailing_;
};

}  // namespace korvane::config
