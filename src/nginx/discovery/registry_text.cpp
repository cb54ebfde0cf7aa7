// The registry file written straight from its records, byte for byte as the
// JSON library prints the same records through a tree with two-space
// indentation: thousands of scan records take a few milliseconds this way.
#include <charconv>
#include <type_traits>

#include "activation/records.h"
#include "util/json_time.h"
#include "nginx/discovery/registry_state.h"
#include "util/json_escape.h"

namespace korvane::nginx {
namespace {

using nlohmann::ordered_json;

// Text as the library escapes it; other than ASCII through the library
// itself, which also refuses bytes that are not UTF-8.
void appendQuoted(std::string& out, std::string_view v) {
  // The library's strict dump throws on bytes that are not UTF-8; registryText catches that and
  // turns it into a failed result.
  if (util::asciiOnly(v))
    util::appendEscapedAscii(out, v);
  else
    out += ordered_json(std::string(v)).dump();
}

// Objects and arrays opened in turn; "{}" and "[]" when nothing went in.
class indentedWriter {
 public:
  explicit indentedWriter(std::string& out) : out_(out) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  // Opens a member line and records the name for wrote(). Only a view is stored, so the name must
  // outlive the open object; literals, map keys and kept member names all do. A value has to
  // follow at once.
  void key(std::string_view name) {
    item();
    appendQuoted(out_, name);
    out_ += ": ";
    levels_.back().keys.push_back(name);
  }
  void element() { item(); }

  void text(std::string_view v) { appendQuoted(out_, v); }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void integer(int64_t v) {
    char buf[24];
    // The longest int64_t, -9223372036854775808, takes 20 characters, so the buffer of 24 cannot
    // run short.
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  // A kept value as the library prints it, indented to where it stands.
  void tree(const ordered_json& v) {
    const std::string printed = v.dump(2);
    const std::string indent(2 * levels_.size(), ' ');
    // The dump is indented as if it stood at column zero, so each line break gets the current
    // depth added: with two levels open, 4 more spaces. Line breaks inside strings are escaped by
    // the dump, so a raw one is always layout.
    for (char c : printed) {
      out_ += c;
      if (c == '\n') out_ += indent;
    }
  }

  // Looks only at the innermost open object, so it must be asked before that object is closed.
  bool wrote(std::string_view name) const {
    for (auto k : levels_.back().keys)
      if (k == name) return true;
    return false;
  }

 private:
  struct level {
    // Set by the first item; it decides between "\n" and ",\n" before the next one, and whether
    // the closing bracket gets a line of its own.
    bool any = false;
    std::vector<std::string_view> keys;  // of an object, as written
  };

  void open(char c) {
    out_ += c;
    levels_.emplace_back();
  }
  // The flag is read before the level is popped, the indentation after it, so the bracket lines up
  // with the line that opened it: closing the second level indents by 2 spaces, closing the
  // outermost by none.
  void close(char c) {
    const bool any = levels_.back().any;
    levels_.pop_back();
    if (any) {
      out_ += '\n';
      out_.append(2 * levels_.size(), ' ');
    }
    out_ += c;
  }
  void item() {
    level& top = levels_.back();
    out_ += top.any ? ",\n" : "\n";
    top.any = true;
    out_.append(2 * levels_.size(), ' ');
  }

  std::string& out_;
  std::vector<level> levels_;
};

void field(indentedWriter& w, const char* key, const std::string& v) {
  w.key(key);
  w.text(v);
}
// False leaves the key out. A "managed": false found in the file is therefore kept as an extra,
// and once the flag turns true this writes the key and extras() drops the kept one, so it never
// appears twice.
void flag(indentedWriter& w, const char* key, bool v) {
  if (!v) return;
  w.key(key);
  w.boolean(true);
}
// An empty list still gets its key, with "[]" as the value.
void texts(indentedWriter& w, const char* key, const std::vector<std::string>& v) {
  w.key(key);
  w.beginArray();
  for (const auto& s : v) {
    w.element();
    w.text(s);
  }
  w.endArray();
}
void time(indentedWriter& w, const char* key, platform::TimePoint t) {
  field(w, key, util::formatTimeJSON(t));
}

// The object's members the record did not write, after those it did; one the
// record now writes itself is no longer kept.
void extras(indentedWriter& w, registryMembers* members) {
  if (!members) return;
  // Must come after the record's own members and before endObject, since wrote() knows only what
  // the open object holds so far. It has to finish before the loop below, whose key() calls add
  // the kept names to that same list. The state itself is trimmed, not a copy.
  std::erase_if(*members, [&](const auto& m) { return w.wrote(m.first); });
  for (const auto& [key, value] : *members) {
    w.key(key);
    w.tree(value);
  }
}

// Null when nothing was kept for the record. The pointer leads into the map, which stays unchanged
// in its entries until dropGone runs after the writing.
registryMembers* membersOf(std::map<std::string, registryMembers>& m, const std::string& id) {
  if (m.empty()) return nullptr;
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}

// Kept members of records that are gone go with them.
template <class T>
void dropGone(std::map<std::string, registryMembers>& kept, const std::map<std::string, T>& records) {
  // Also removes entries whose list extras() has emptied.
  std::erase_if(kept, [&](const auto& e) { return e.second.empty() || !records.contains(e.first); });
}

void write(indentedWriter& w, const NginxSettings& s, registryMembers* more) {
  w.beginObject();
  field(w, "Binary", s.Binary);
  field(w, "Config", s.Config);
  field(w, "Prefix", s.Prefix);
  field(w, "VerifyAddress", s.VerifyAddress);
  extras(w, more);
  w.endObject();
}

// The field order here is the byte order of the file. The inner settings object is a level of its
// own, so its kept members are compared with its own keys and not with those of the binding.
void write(indentedWriter& w, const NginxBinding& b, registryMembers* more,
           registryMembers* settingsMore) {
  w.beginObject();
  field(w, "id", b.ID);
  field(w, "domain", b.Domain);
  field(w, "instanceId", b.InstanceID);
  field(w, "mode", b.Mode);
  field(w, "configPath", b.ConfigPath);
  w.key("settings");
  write(w, b.Settings, settingsMore);
  field(w, "certPath", b.CertPath);
  field(w, "keyPath", b.KeyPath);
  // An absent plan and a JSON null are treated alike: no key is written.
  if (b.Plan && !b.Plan->is_null()) {
    w.key("plan");
    w.tree(*b.Plan);
  }
  time(w, "authorizedAt", b.AuthorizedAt);
  flag(w, "managed", b.Managed);
  flag(w, "auto", b.Auto);
  extras(w, more);
  w.endObject();
}

void write(indentedWriter& w, const NginxSite& s, registryMembers* more) {
  w.beginObject();
  visitSiteJson(s, [&](const char* key, const auto& value) {
    using T = std::decay_t<decltype(value)>;
    // The list case comes first because texts() writes the key itself; the scalar cases need it
    // written before their value.
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      texts(w, key, value);
    } else {
      w.key(key);
      if constexpr (std::is_same_v<T, std::string>) w.text(value);
      else if constexpr (std::is_same_v<T, bool>) w.boolean(value);
      else w.integer(value);
    }
  });
  extras(w, more);
  w.endObject();
}

void write(indentedWriter& w, const nginxScanRecord& r, registryMembers* more,
           registryMembers* siteMore) {
  w.beginObject();
  w.key("site");
  write(w, r.Site, siteMore);
  field(w, "sourceHash", r.SourceHash);
  time(w, "scannedAt", r.ScannedAt);
  extras(w, more);
  w.endObject();
}

void write(indentedWriter& w, const prepareFailure& f, registryMembers* more) {
  w.beginObject();
  field(w, "message", f.Message);
  time(w, "at", f.At);
  extras(w, more);
  w.endObject();
}

// Takes no kept members: registryExtras has no place for those of a service report.
void write(indentedWriter& w, const activation::ServiceReport& r) {
  w.beginObject();
  activation::visitServiceReport(r, [&](const char* key, const std::string& v) { field(w, key, v); });
  w.endObject();
}

// Each member of the map, with whatever was kept of it under its key.
template <class T, class Write>
void map(indentedWriter& w, const char* key, const std::map<std::string, T>& m, Write writeOne) {
  w.key(key);
  w.beginObject();
  for (const auto& [id, value] : m) {
    w.key(id);
    writeOne(id, value);
  }
  w.endObject();
}

}  // namespace

Result<std::string> registryText(registryState& state) {
  const nginxRegistry& r = state.registry;
  registryExtras& x = state.extras;
  std::string out;
  // A size estimate that only saves regrowth: 10 scans reserve 4096 + 10 * 1024 = 14336 bytes, and
  // longer text still fits by growing.
  out.reserve(4096 + r.Scans.size() * 1024);
  indentedWriter w(out);
  try {
    w.beginObject();
    // Instances and bindings are written even when empty, as "{}"; the three sections further down
    // are left out when they hold nothing.
    map(w, "instances", r.Instances, [&](const std::string& id, const NginxSettings& s) {
      write(w, s, membersOf(x.instances, id));
    });
    map(w, "bindings", r.Bindings, [&](const std::string& id, const NginxBinding& b) {
      write(w, b, membersOf(x.bindings, id), membersOf(x.bindingSettings, id));
    });
    if (!r.Scans.empty())
      map(w, "scans", r.Scans, [&](const std::string& id, const nginxScanRecord& rec) {
        write(w, rec, membersOf(x.scans, id), membersOf(x.scanSites, id));
      });
    if (!r.Services.empty()) {
      w.key("services");
      w.beginArray();
      for (const auto& s : r.Services) {
        w.element();
        write(w, s);
      }
      w.endArray();
    }
    if (!r.PrepareErrors.empty())
      map(w, "prepareErrors", r.PrepareErrors, [&](const std::string& id, const prepareFailure& f) {
        write(w, f, membersOf(x.prepareErrors, id));
      });
    // Last, so that the sections written above are known: a kept top-level "scans" is dropped as
    // soon as the records write one.
    extras(w, &x.top);
    w.endObject();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  // Reached only when the whole text was written; a failure returns before kept members of gone
  // records are discarded. Inner members are stored under the outer record's id, hence
  // bindingSettings is checked against Bindings and scanSites against Scans.
  dropGone(x.instances, r.Instances);
  dropGone(x.bindings, r.Bindings);
  dropGone(x.bindingSettings, r.Bindings);
  dropGone(x.scans, r.Scans);
  dropGone(x.scanSites, r.Scans);
  dropGone(x.prepareErrors, r.PrepareErrors);
  return out;
}

}  // namespace korvane::nginx
