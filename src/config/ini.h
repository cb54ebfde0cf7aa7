// The INI form of "config/conf.ini": reading and regenerating it exactly as
// operators and the pfSense code expect.
#pragma once

#include <optional>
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
  std::vector<std::string> comments;

  const IniKey* find(std::string_view key) const;
  IniKey* find(std::string_view key);
};

class IniDocument {
 public:
  static Result<IniDocument> parse(std::string_view text);
  // The whole file, "\r\n" line breaks.
  std::string serialize() const;

  // Section by name; "" is the default section, which always exists.
  const IniSection* section(std::string_view name) const;
  IniSection& sectionOrAdd(std::string_view name);
  // Sections in file order, the default one first.
  const std::vector<IniSection>& sections() const { return sections_; }
  bool removeSection(std::string_view name);

  // Lookup with the parent-section fallback; nullptr when found nowhere.
  const IniKey* lookup(std::string_view section, std::string_view key) const;
  // The value with the parent fallback and "%(name)s" references expanded.
  std::string get(std::string_view section, std::string_view key) const;
  // Sets a key where lookup finds it, else adds section and key at the end.
  void set(std::string_view section, std::string_view key, std::string_view value);

 private:
  IniDocument();
  std::vector<IniSection> sections_;
};

}  // namespace korvane::config
