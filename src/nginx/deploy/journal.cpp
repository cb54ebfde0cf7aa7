/*
 * Converts the transaction journal to and from JSON, stores it, and checks the paths it names
 * against a binding. A snapshot captures a file's bytes and mode before a change; the journal
 * carries these snapshots, with the state and settings, to a copy in the backup directory and, on
 * request, one in the lock directory. Loading limits size and nesting before parsing, then decodes
 * field by field. Decoding says nothing about whether the paths belong to the binding: that is the
 * job of the separate target checks.
 */
#include "nginx/deploy/journal.h"

#include <openssl/evp.h>

#include "nginx/discovery/json_time.h"
#include "nginx/deploy/lock_dir.h"
#include "nginx/discovery/scan_support.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/json_depth.h"
#include "util/token.h"

namespace korvane::nginx {
namespace {

using Json = nlohmann::ordered_json;

// 256 shifted left by 20 is 268435456 bytes, or 256 MiB. File contents are held inside the journal
// as base64, which adds about a third to their size.
constexpr size_t kJournalCap = 256u << 20;
constexpr uint32_t kNewFileMode = 0600;


Json fileJson(const nginxFileState& f) {
  Json j;
  j["path"] = f.Path;
  // Left out for an empty file as well as a missing one; "exists" tells the two apart when the
  // journal is read back.
  if (!f.Data.empty()) j["data"] = util::base64Encode(f.Data);
  j["mode"] = f.Mode;
  j["exists"] = f.Exists;
  j["afterHash"] = f.AfterHash;
  j["afterExists"] = f.AfterExists;
  return j;
}

// A missing or null key keeps the default; another type throws, and the
// caller turns that into an error.
template <class T>
void readKey(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

Result<nginxFileState> decodeFile(const Json& j) {
  if (!j.is_object()) return fail("file record is not an object");
  nginxFileState f;
  std::string data;
  readKey(j, "path", f.Path);
  readKey(j, "data", data);
  readKey(j, "mode", f.Mode);
  readKey(j, "exists", f.Exists);
  readKey(j, "afterHash", f.AfterHash);
  readKey(j, "afterExists", f.AfterExists);
  auto bytes = util::base64Decode(data);
  if (!bytes) return failWrap("\"data\"", bytes.error());
  f.Data = std::move(*bytes);
  return f;
}

Result<nginxJournal> decodeFields(const Json& j) {
  nginxJournal out;
  // Zeroed so that a journal without a version is refused below instead of passing on the struct's
  // default.
  out.Version = 0;
  readKey(j, "version", out.Version);
  if (out.Version != kJournalVersion) return fail("unsupported transaction journal");
  readKey(j, "pid", out.PID);
  readKey(j, "domain", out.Domain);
  if (auto it = j.find("settings"); it != j.end() && !it->is_null())
    agent::from_json(*it, out.Settings);
  readKey(j, "state", out.State);
  readKey(j, "backupDir", out.BackupDir);
  std::string created;
  readKey(j, "createdAt", created);
  if (!created.empty()) {
    auto t = parseTimeJSON(created);
    if (!t) return failWrap("\"createdAt\"", t.error());
    out.CreatedAt = *t;
  }
  readKey(j, "oldFingerprint", out.OldFingerprint);
  readKey(j, "fingerprint", out.Fingerprint);
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    // Checked explicitly because iterating a JSON object would walk its values as if they were
    // list elements.
    if (!it->is_array()) return fail("\"files\": expected a list");
    for (const auto& element : *it) {
      auto f = decodeFile(element);
      if (!f) return failWrap("\"files\"", f.error());
      out.Files.push_back(std::move(*f));
    }
  }
  return out;
}

// The name must be the prefix followed by at least one decimal digit: the prefix plus "17" passes,
// while the prefix alone or the prefix plus "17a" does not.
bool isBackupDirName(const std::string& name) {
  std::string_view digits(name);
  if (!digits.starts_with(kBackupDirPrefix)) return false;
  digits.remove_prefix(std::string_view(kBackupDirPrefix).size());
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// Any other state, including an unknown or empty one, counts as unfinished.
bool isFinishedState(std::string_view state) {
  return state == txstate::kCommitted || state == txstate::kRolledBack ||
         state == txstate::kRecovered;
}

nlohmann::ordered_json toJson(const nginxJournal& j) {
  Json out;
  out["version"] = j.Version;
  out["pid"] = j.PID;
  out["domain"] = j.Domain;
  Json settings;
  agent::to_json(settings, j.Settings);
  out["settings"] = std::move(settings);
  out["state"] = j.State;
  out["backupDir"] = j.BackupDir;
  out["createdAt"] = formatTimeJSON(j.CreatedAt);
  out["oldFingerprint"] = j.OldFingerprint;
  out["fingerprint"] = j.Fingerprint;
  Json files = Json::array();
  for (const auto& f : j.Files) files.push_back(fileJson(f));
  out["files"] = std::move(files);
  return out;
}

Result<nginxJournal> decodeNginxJournal(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return fail("transaction journal is not an object");
  // The typed reads inside throw when a value has the wrong type; catching the library's base
  // exception turns that into an ordinary error for the caller.
  try {
    return decodeFields(j);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("decode transaction journal: ") + e.what());
  }
}

Result<nginxJournal> loadNginxJournal(const std::string& path) {
  auto text = platform::env().readFile(path, kJournalCap);
  if (!text) return fail(text.error());
  // Nesting is measured on the raw text, before a document tree is built from it.
  if (auto deep = util::checkJsonNesting(*text); !deep)
    return failWrap("decode transaction journal " + path, deep.error());
  // The last argument turns parse exceptions off, so bad input comes back as a discarded value,
  // tested next.
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded()) return fail("decode transaction journal " + path + ": invalid JSON");
  return decodeNginxJournal(j);
}

Status persistJournal(const nginxJournal& j, bool withLockCopy) {
  const Json value = toJson(j);
  // The backup copy is written first. If it fails, the lock copy keeps its previous content.
  if (auto st = util::writeLocalJSON(platform::joinPath(j.BackupDir, kJournalFile), value); !st)
    return st;
  if (!withLockCopy) return {};
  std::string text;
  try {
    // dump throws when a string is not valid UTF-8, which a path on disk may well be.
    text = value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  // Never re-creates a lock directory someone removed: that would let a
  // second transaction believe it holds the instance too.
  return util::replaceAtomic(lockJournalPath(j.Settings), text, 0600);
}

// A missing file, where allowed, yields a snapshot with no data, Exists false and mode 0600, so
// the absence itself is recorded. Other read errors still fail. The after-values start out empty
// and false in both cases.
Result<nginxFileState> snapshotNginxFile(const std::string& path, bool missingAllowed) {
  auto file = util::readDeployFile(path);
  if (!file) {
    if (missingAllowed && platform::isNotFound(file.error()))
      return nginxFileState{path, {}, kNewFileMode, false, {}, false};
    return fail(file.error());
  }
  return nginxFileState{path, std::move(file->content), file->perm, true, {}, false};
}

// File paths must already be in clean form: "/etc/ssl/../x.pem" is refused even if its cleaned
// form would be allowed. The backup directory is cleaned first and then judged by its name and
// parent. A journal with no files still has its backup directory checked.
Status checkJournalTargets(const nginxJournal& j,
                           const std::function<bool(const std::string&)>& fileAllowed,
                           const std::function<bool(const std::string&)>& backupParentAllowed) {
  for (const auto& f : j.Files) {
    if (!platform::isAbsolutePath(f.Path) || cleanPath(f.Path) != f.Path || !fileAllowed(f.Path))
      return fail("journal names a file outside this binding: " + f.Path);
  }
  const std::string backup = cleanPath(j.BackupDir);
  if (!platform::isAbsolutePath(backup) || !isBackupDirName(platform::baseName(backup)) ||
      !backupParentAllowed(platform::dirName(backup)))
    return fail("journal names a foreign backup directory: " + j.BackupDir);
  return {};
}

// Allows exactly the certificate, key and configuration paths, and a backup directory placed
// beside the certificate. With the certificate at "/etc/ssl/a.pem", the backup's parent must be
// "/etc/ssl", even when the key lives elsewhere.
Status checkBindingJournal(const nginxJournal& j, const std::string& certPath,
                           const std::string& keyPath, const std::string& configPath) {
  const std::string cert = cleanPath(certPath), key = cleanPath(keyPath);
  const std::string config = cleanPath(configPath);
  return checkJournalTargets(
      j, [&](const std::string& p) { return p == cert || p == key || p == config; },
      [&](const std::string& dir) { return dir == platform::dirName(cert); });
}

}  // namespace korvane::nginx
