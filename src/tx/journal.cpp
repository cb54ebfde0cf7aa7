/*
 * Turns a transaction's journal into JSON text and back, and keeps its copies on disk. Writing
 * goes from toJson through journalText to writeCopy, the backup directory first and the lock
 * directory second. Reading goes from readJournalFile through a nesting check and the parser to
 * decodeFields. The reserve file beside a copy ties the writes together: reserveJournalSpace takes
 * it, and writeCopy gives it up and takes it again. Exceptions the JSON library raises while
 * decoding or dumping are turned into errors.
 */
#include "tx/journal.h"

#include <openssl/evp.h>

#include "agent/nginx_settings_json.h"
#include "platform/env.h"
#include "tx/journal_file.h"
#include "tx/lock_dir.h"
#include "util/files.h"
#include "util/json_depth.h"
#include "util/json_time.h"
#include "util/token.h"

namespace korvane::tx {
namespace {

using Json = nlohmann::ordered_json;

// This is 268,435,456 bytes of journal text. File contents are held as base64, four characters for
// three bytes, so the cap leaves room for about 192 MiB of original content.
constexpr size_t kJournalCap = 256u << 20;
constexpr uint32_t kNewFileMode = 0600;
constexpr uint32_t kBackupDirMode = 0700;
constexpr const char* kReserveFile = "journal.reserve";
// A state name grows by a few bytes; the rest covers the file system's
// rounding up to whole blocks.
constexpr size_t kReserveSlack = 4096;

Json fileJson(const FileState& f) {
  Json j;
  j["path"] = f.Path;
  // An empty file has no "data" key, and decodeFile then starts from an empty string. "exists" is
  // what tells an empty file from a missing one.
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

Result<FileState> decodeFile(const Json& j) {
  if (!j.is_object()) return fail("file record is not an object");
  FileState f;
  std::string data;
  readKey(j, "path", f.Path);
  readKey(j, "data", data);
  readKey(j, "mode", f.Mode);
  // Masked on the way in, before anything can use it: a stored 2541 (octal 04755) becomes 0755.
  f.Mode = journalMode(f.Mode);
  readKey(j, "exists", f.Exists);
  readKey(j, "afterHash", f.AfterHash);
  readKey(j, "afterExists", f.AfterExists);
  auto bytes = util::base64Decode(data);
  if (!bytes) return failWrap("\"data\"", bytes.error());
  f.Data = std::move(*bytes);
  return f;
}

Result<Journal> decodeFields(const Json& j) {
  Journal out;
  // A new Journal starts out with the current version, so it is cleared first. Otherwise a journal
  // without a "version" key would pass the check below.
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
    auto t = util::parseTimeJSON(created);
    if (!t) return failWrap("\"createdAt\"", t.error());
    out.CreatedAt = *t;
  }
  readKey(j, "oldFingerprint", out.OldFingerprint);
  readKey(j, "fingerprint", out.Fingerprint);
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    // The JSON library also iterates over objects and single values, so anything but a list has to
    // be refused before the loop.
    if (!it->is_array()) return fail("\"files\": expected a list");
    for (const auto& element : *it) {
      auto f = decodeFile(element);
      // One bad record fails the whole journal, so a caller never gets a shortened file list.
      if (!f) return failWrap("\"files\"", f.error());
      out.Files.push_back(std::move(*f));
    }
  }
  return out;
}

Result<std::string> journalText(const Journal& j) {
  // dump throws when a string is not valid UTF-8, which a path can be. File contents cannot cause
  // this, as they are already base64.
  try {
    return toJson(j).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

// Room for a rewrite of one journal copy, held as a file beside it: the
// atomic rewrite needs a second copy's worth of space while the old one
// still stands, and a full disk must not keep a rollback from recording.
Status holdReserve(const std::string& dir, size_t journalSize) {
  const std::string path = platform::joinPath(dir, kReserveFile);
  // Exclusive creation needs the name to be free, so a reserve from an earlier round goes first.
  // Finding none is the normal case the first time.
  auto removed = platform::env().removeFile(path);
  if (!removed && !platform::isNotFound(removed.error())) return removed;
  auto file = platform::env().createExclusive(path, 0600);
  if (!file) return fail(file.error());
  // Real bytes are written and synced, so a lack of space shows up here and not in a later
  // rewrite. A journal of 10,000 bytes gets a reserve of 14,096.
  Status st = (*file)->append(std::string(journalSize + kReserveSlack, '\0'));
  if (st) st = (*file)->sync();
  // The file is closed even after a failed append or sync, and the earlier error is the one
  // reported. A reserve that failed is removed again, so a partial one does not use up space.
  Status closed = (*file)->close();
  if (st && !closed) st = closed;
  if (!st) (void)platform::env().removeFile(path);
  return st;
}

// The reserve beside the copy is given up for the rewrite and taken again
// after it while the transaction may still change state.
Status writeCopy(const std::string& path, const std::string& text, bool finished) {
  const std::string reserve = platform::joinPath(platform::dirName(path), kReserveFile);
  auto removed = platform::env().removeFile(reserve);
  // Only a reserve that was there is taken again, so a journal written without reserveJournalSpace
  // never gains one here.
  const bool held = removed.has_value();
  if (auto st = util::replaceAtomic(path, text, 0600); !st) return st;
  // Failure is ignored because the new journal text is already in place. The next rewrite then
  // finds no reserve and goes ahead without one.
  if (held && !finished) (void)holdReserve(platform::dirName(path), text.size());
  return {};
}

}  // namespace

// A failed or manual rollback does not count as finished, nor do the states on the way to a
// commit. Besides pruning, the answer decides whether writeCopy takes the reserve again.
bool isFinishedState(std::string_view state) {
  return state == txstate::kCommitted || state == txstate::kRolledBack ||
         state == txstate::kRecovered;
}

nlohmann::ordered_json toJson(const Journal& j) {
  Json out;
  out["version"] = j.Version;
  out["pid"] = j.PID;
  out["domain"] = j.Domain;
  Json settings;
  agent::to_json(settings, j.Settings);
  out["settings"] = std::move(settings);
  out["state"] = j.State;
  out["backupDir"] = j.BackupDir;
  out["createdAt"] = util::formatTimeJSON(j.CreatedAt);
  out["oldFingerprint"] = j.OldFingerprint;
  out["fingerprint"] = j.Fingerprint;
  // Starting from an explicit array makes a journal without files write [] and not null.
  Json files = Json::array();
  for (const auto& f : j.Files) files.push_back(fileJson(f));
  out["files"] = std::move(files);
  return out;
}

Result<Journal> decodeJournal(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return fail("transaction journal is not an object");
  // readKey throws on a value of the wrong type, such as a text where "pid" should be a number.
  // The catch makes that an ordinary error.
  try {
    return decodeFields(j);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("decode transaction journal: ") + e.what());
  }
}

Result<Journal> loadJournal(const std::string& path) {
  auto text = readJournalFile(path, kJournalCap);
  // Passed on without a wrapper, so that readLockJournal can still recognise a missing file.
  if (!text) return fail(text.error());
  if (auto deep = util::checkJsonNesting(*text); !deep)
    return failWrap("decode transaction journal " + path, deep.error());
  // With exceptions switched off, the parser reports bad input as a discarded value, which the
  // next line tests for.
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded()) return fail("decode transaction journal " + path + ": invalid JSON");
  return decodeJournal(j);
}

std::string lockJournalPath(const Server& s) {
  return platform::joinPath(lockDirPath(s), kJournalFile);
}

Status persistJournal(const Journal& j, bool withLockCopy) {
  auto text = journalText(j);
  if (!text) return fail(text.error());
  const bool finished = isFinishedState(j.State);
  const std::string backup = platform::joinPath(j.BackupDir, kJournalFile);
  if (auto st = platform::env().createDirs(j.BackupDir, kBackupDirMode); !st) return st;
  // The backup copy goes first, so the lock copy is never the newer one. If the second write
  // fails, the backup already holds the new state and the caller still gets the error.
  if (auto st = writeCopy(backup, *text, finished); !st) return st;
  if (!withLockCopy) return {};
  // Never re-creates a lock directory someone removed: that would let a
  // second transaction believe it holds the instance too.
  return writeCopy(lockJournalPath(j.Settings), *text, finished);
}

Status reserveJournalSpace(const Journal& j, bool withLockCopy) {
  auto text = journalText(j);
  if (!text) return fail(text.error());
  // Both reserves are sized from the journal as it reads now. If the second cannot be taken, the
  // first stays where it is.
  if (auto st = holdReserve(j.BackupDir, text->size()); !st) return st;
  if (!withLockCopy) return {};
  return holdReserve(lockDirPath(j.Settings), text->size());
}

Result<std::optional<Journal>> readLockJournal(const Server& s) {
  const std::string lock = lockDirPath(s);
  auto entry = platform::env().lstat(lock);
  if (!entry) {
    // An empty optional is a success: no lock exists, so there is no unfinished transaction to
    // report.
    if (platform::isNotFound(entry.error())) return std::optional<Journal>();
    return fail(entry.error());
  }
  if (auto st = checkOwnDirectory(lock); !st) return failWrap("lock " + lock + " refused", st.error());
  auto journal = loadJournal(lockJournalPath(s));
  if (journal) return std::optional<Journal>(std::move(*journal));
  // The lock directory was found above, so a missing file here means a lock without its journal.
  // The typed error lets callers tell this from a journal that cannot be read.
  if (platform::isNotFound(journal.error()))
    return fail(Error::typed(LockWithoutJournal{lock}, "lock " + lock + " has no durable journal"));
  return fail(journal.error());
}

Status checkJournalOwner(const Journal& j) { return tx::checkJournalOwner(j.PID, j.CreatedAt); }

Result<FileState> snapshotFile(const std::string& path, bool missingAllowed) {
  auto file = util::readDeployFile(path);
  if (!file) {
    if (missingAllowed && platform::isNotFound(file.error()))
      return FileState{path, {}, kNewFileMode, false, {}, false};
    return fail(file.error());
  }
  // The two after-fields stay blank in both results, since a snapshot knows only the state before
  // the change.
  return FileState{path, std::move(file->content), file->perm, true, {}, false};
}

}  // namespace korvane::tx
