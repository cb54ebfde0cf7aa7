/*
 * Reads device and approvals sections from a configuration file and writes device sections back.
 * The loaders differ in how they take trouble: some treat a missing file as empty, some collect
 * bad sections, others stop at the first. Loaders that take a path read that file, while the
 * functions named after the INI work on the configuration store's own file. Writing goes through
 * updatePfSenseINI, which hands the parsed document to a callback.
 */
#include "pfsense/sections_file.h"

#include <algorithm>

#include "config/store.h"
#include "util/quote.h"
#include "util/trim.h"

namespace korvane::pfsense {
namespace {

Result<config::IniDocument> load(const std::string& path) {
  auto doc = config::loadIniFile(path);
  if (!doc) return failWrap("load " + path, doc.error());
  return doc;
}

}  // namespace

Result<PfSenseSection> LoadSection(const std::string& path, std::string_view name) {
  auto doc = load(path);
  if (!doc) return fail(doc.error());
  const config::IniSection* s = doc->section(deviceSectionName(name));
  // The name check stops "fw1.targets" from reaching the approvals section of fw1: the lookup
  // would find it, but deviceNameOf gives an empty name for it.
  if (!s || deviceNameOf(s->name) != name)
    return fail("pfSense " + util::quoteText(name) + " not found; run pfsense add first");
  return parseSection(*s, name);
}

Result<LoadedSections> LoadSections(const std::string& path) {
  auto doc = config::loadIniFile(path);
  // Just the not-found case counts as empty; a file that exists but cannot be read or parsed is
  // still an error.
  if (!doc && platform::isNotFound(doc.error())) return LoadedSections{};
  if (!doc) return failWrap("load " + path, doc.error());
  LoadedSections out;
  for (const auto& s : doc->sections()) {
    std::string name = deviceNameOf(s.name);
    if (name.empty()) continue;
    auto parsed = parseSection(s, name);
    if (parsed) {
      out.valid.push_back(std::move(*parsed));
    } else {
      // One broken section does not hide the others; it is kept with its error for the caller to
      // report.
      out.invalid.push_back(SectionError{name, parsed.error()});
    }
  }
  std::sort(out.valid.begin(), out.valid.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

Result<std::vector<PfSenseSection>> LoadAllPfSenseSections(const std::string& path) {
  auto doc = load(path);
  if (!doc) return fail(doc.error());
  std::vector<PfSenseSection> out;
  for (const auto& s : doc->sections()) {
    std::string name = deviceNameOf(s.name);
    if (name.empty()) continue;
    auto parsed = parseSection(s, name);
    if (!parsed) return fail(parsed.error());
    out.push_back(std::move(*parsed));
  }
  return out;
}

// Approvals map a domain to a refid. With "example.com = 64ab" in [third.pfsense.fw1.targets], the
// result holds the settings of fw1 with Domain example.com and RefID 64ab. Sections without the
// domain are skipped before their parent is parsed, so a broken device matters only when it is a
// target.
Result<std::vector<PfSenseTarget>> LoadTargetsForDomain(const std::string& path,
                                                        std::string_view domain) {
  auto doc = load(path);
  if (!doc) return fail(doc.error());
  std::vector<PfSenseTarget> out;
  for (const auto& s : doc->sections()) {
    if (!s.name.starts_with(kSectionPrefix) || !s.name.ends_with(kTargetsSuffix)) continue;
    const config::IniKey* k = s.find(domain);
    if (!k || k->value.empty()) continue;
    const std::string parentName = s.name.substr(0, s.name.size() - kTargetsSuffix.size());
    const config::IniSection* parent = doc->section(parentName);
    // The length test catches a section without a device name. "third.pfsense.targets" passes both
    // tests above because prefix and suffix share a dot, yet leaves a parent name of 13 bytes,
    // shorter than the 14-byte prefix.
    if (!parent || parentName.size() <= kSectionPrefix.size())
      return fail("missing parent section " + util::quoteText(parentName) + " for targets " +
                  util::quoteText(s.name));
    auto parsed = parseSection(*parent, deviceNameOf(parentName));
    if (!parsed) return fail(parsed.error());
    PfSenseTarget t;
    static_cast<PfSenseSection&>(t) = std::move(*parsed);
    t.Domain = domain;
    t.RefID = k->value;
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::set<std::string>> LoadTargetRefIDs(const std::string& path, std::string_view name) {
  auto doc = config::loadIniFile(path);
  if (!doc && platform::isNotFound(doc.error())) return std::set<std::string>{};
  if (!doc) return failWrap("load " + path, doc.error());
  std::set<std::string> out;
  if (const config::IniSection* s = doc->section(targetsSectionName(name)))
    for (const auto& k : s->keys)
      if (std::string v = util::trimSpace(k.value); !v.empty()) out.insert(std::move(v));
  return out;
}

Status updatePfSenseINI(const std::function<Status(config::IniDocument&)>& fn) {
  return config::UpdateConfig(fn, config::MissingFile::StartEmpty);
}

Result<config::IniDocument> loadPfSenseINI() {
  auto doc = config::loadIniFile(config::kConfigFile);
  if (!doc && platform::isNotFound(doc.error())) return config::IniDocument::parse("");
  return doc;
}

Result<bool> writePfSenseSection(const PfSenseSection& section) {
  bool existed = false;
  auto st = updatePfSenseINI([&](config::IniDocument& doc) -> Status {
    // Looked up inside the callback, on the very document being rewritten, and before
    // RenderSection, after which the section would always be there.
    existed = doc.section(deviceSectionName(section.Name)) != nullptr;
    RenderSection(doc, section);
    return {};
  });
  if (!st) return fail(st.error());
  return existed;
}

}  // namespace korvane::pfsense
