/*
 * Builds two maps from the nginx registry: instance id to challenge directory, and binding id to
 * the instance its scanned site belongs to. The decoded registry snapshot is preferred; when that
 * cannot be read, the raw JSON is walked for just the fields these maps need. Both routes apply
 * the same filters, so they must be changed together.
 */
#include "nginx/managed/challenge_dirs.h"

#include <mutex>

#include "activation/json_fields.h"
#include "agent/locks.h"
#include "agent/nginx_registry_file.h"
#include "nginx/discovery/registry.h"
#include "platform/env.h"

namespace korvane::nginx {
namespace {

using activation::fields::expectObject;
using activation::fields::read;
using agent::NginxChallengeDirs;
using nlohmann::ordered_json;
using platform::joinPath;

// The object under key; null when it is absent or null.
Result<const ordered_json*> objectAt(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  // A null pointer inside a successful result means there is nothing to read, which callers treat
  // differently from a value of the wrong type.
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return fail(std::string("\"") + key + "\": expected an object");
  return &*it;
}

// The instance id of a scan record's site; empty when it names none.
Result<std::string> siteInstanceId(const ordered_json& record) {
  if (auto st = expectObject(record, "scan record"); !st) return fail(st.error());
  auto site = objectAt(record, "site");
  if (!site) return failWrap("\"site\"", site.error());
  std::string id;
  if (*site) {
    if (auto st = read(**site, "instanceId", id); !st) return failWrap("\"site\"", st.error());
  }
  return id;
}

Status decodeInstances(const ordered_json& registry, NginxChallengeDirs& out) {
  auto instances = objectAt(registry, "instances");
  if (!instances) return fail(instances.error());
  if (!*instances) return {};
  for (const auto& [id, value] : (*instances)->items()) {
    auto s = decodeNginxSettings(value);
    // One undecodable instance fails the whole raw decode, with its id in the error, so no partial
    // map is returned.
    if (!s) return failWrap("instance " + id, s.error());
    std::string dir = nginxChallengeDir(*s);
    // An instance whose directory is not absolute is left out without an error.
    if (platform::isAbsolutePath(dir)) out.byInstance[id] = std::move(dir);
  }
  return {};
}

Status decodeScans(const ordered_json& registry, NginxChallengeDirs& out) {
  auto scans = objectAt(registry, "scans");
  if (!scans) return fail(scans.error());
  if (!*scans) return {};
  for (const auto& [bindingId, record] : (*scans)->items()) {
    auto id = siteInstanceId(record);
    if (!id) return failWrap("scan " + bindingId, id.error());
    // A scan that names no instance gets no entry.
    if (!id->empty()) out.siteInstance[bindingId] = std::move(*id);
  }
  return {};
}

// The same from the decoded records.
NginxChallengeDirs fromRecords(const nginxRegistry& r) {
  NginxChallengeDirs out;
  for (const auto& [id, settings] : r.Instances) {
    std::string dir = nginxChallengeDir(settings);
    // The end hint affects only speed, which is best when ids arrive in ascending order.
    if (platform::isAbsolutePath(dir)) out.byInstance.emplace_hint(out.byInstance.end(), id, std::move(dir));
  }
  for (const auto& [bindingId, record] : r.Scans)
    if (!record.Site.InstanceID.empty())
      out.siteInstance.emplace_hint(out.siteInstance.end(), bindingId, record.Site.InstanceID);
  return out;
}

Result<NginxChallengeDirs> decode(const ordered_json& registry) {
  NginxChallengeDirs out;
  if (auto st = decodeInstances(registry, out); !st) return fail(st.error());
  if (auto st = decodeScans(registry, out); !st) return fail(st.error());
  return out;
}

}  // namespace

Result<NginxChallengeDirs> readNginxChallengeDirs() {
  // Declared outside the locked block so that the decoding below runs after the lock is released.
  Result<RegistrySnapshot> records;
  Result<ordered_json> raw;
  {
    // One lock spans both reads, so a writer holding the same lock cannot change the file between
    // the snapshot attempt and the raw fallback.
    std::lock_guard lock(agent::stateFilesLock());
    records = readNginxRegistrySnapshot();
    // Records that do not decode whole may still name every directory.
    if (!records) raw = agent::readNginxRegistryFile();
  }
  if (records) return fromRecords(**records);
  if (!raw) return fail(raw.error());
  auto dirs = decode(*raw);
  if (!dirs) return failWrap("decode " + agent::nginxRegistryPath(), dirs.error());
  return dirs;
}

}  // namespace korvane::nginx
