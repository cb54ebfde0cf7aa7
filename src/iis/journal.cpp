/*
 * Turns the record of an IIS transaction into JSON and back, and takes the lock directory beside
 * it. The paths come from the binding id: "b1" gives config/iis-transactions/b1.json, and the same
 * with .lock added for the lock. A read goes through tx::readJournalFile, parseJSON and
 * decodeIISJournal, and an error in any of them is returned in place of a partly filled journal.
 */
#include "iis/journal.h"

#include "iis/json_read.h"
#include "platform/access_control.h"
#include "platform/env.h"
#include "tx/journal_file.h"
#include "util/files.h"
#include "util/json_time.h"

namespace korvane::iis {

using nlohmann::ordered_json;

std::string iisTransactionsDir() { return platform::joinPath("config", "iis-transactions"); }

std::string iisJournalPath(const std::string& bindingId) {
  return platform::joinPath(iisTransactionsDir(), bindingId + ".json");
}

std::string iisJournalLockPath(const std::string& bindingId) {
  return tx::journalLockPath(iisJournalPath(bindingId));
}

std::optional<std::string> iisJournalLockId(const std::string& name) {
  // The suffix is the lock name for an empty id, so this inverse follows any change to the naming.
  // "b1.json.lock" gives "b1"; the bare ".json.lock" gives none, because no id would be left.
  const std::string suffix = platform::baseName(iisJournalLockPath(""));
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  return name.substr(0, name.size() - suffix.size());
}

ordered_json toJson(const iisJournal& j) {
  ordered_json out;
  out["binding"] = agent::toJson(j.Binding);
  out["pid"] = j.PID;
  ordered_json old = ordered_json::object();
  // Without a thumbprint there is no old certificate to describe, and "old" is written as {},
  // which decodes back to an empty Old.
  if (!j.Old.Thumbprint.empty()) old = toJson(j.Old);
  out["old"] = std::move(old);
  out["newThumbprint"] = j.NewThumbprint;
  out["newFingerprint"] = j.NewFingerprint;
  if (j.Created) out["created"] = true;
  if (j.ImportedCert) out["importedCert"] = true;
  out["state"] = j.State;
  out["createdAt"] = util::formatTimeJSON(j.CreatedAt);
  // This value has three states, and the unknown one is kept by leaving the key out.
  if (j.CertPresent) out["certPresent"] = *j.CertPresent;
  return out;
}

// Only a "binding" object is demanded outright. Other missing fields keep their defaults, except
// that a missing "createdAt" goes to parseTimeJSON as empty text, and its verdict decides.
Result<iisJournal> decodeIISJournal(const ordered_json& j) {
  if (!j.is_object()) return fail("IIS journal is not an object");
  iisJournal out;
  auto binding = j.find("binding");
  if (binding == j.end() || !binding->is_object()) return fail("IIS journal has no binding");
  auto b = agent::decodeServiceBinding(*binding);
  if (!b) return failWrap("IIS journal binding", b.error());
  out.Binding = std::move(*b);
  if (auto st = readInt(j, "pid", out.PID); !st) return fail(st.error());
  if (auto old = j.find("old"); old != j.end() && !old->is_null()) {
    if (!old->is_object()) return fail("json: field \"old\" is not an object");
    for (auto [key, field] : {std::pair{"thumbprint", &out.Old.Thumbprint},
                              {"fingerprint", &out.Old.Fingerprint}, {"store", &out.Old.Store}})
      if (auto st = readString(*old, key, *field); !st) return fail(st.error());
  }
  for (auto [key, field] : {std::pair{"newThumbprint", &out.NewThumbprint},
                            {"newFingerprint", &out.NewFingerprint}, {"state", &out.State}})
    if (auto st = readString(j, key, *field); !st) return fail(st.error());
  if (auto st = readBool(j, "created", out.Created); !st) return fail(st.error());
  if (auto st = readBool(j, "importedCert", out.ImportedCert); !st) return fail(st.error());
  std::string created;
  if (auto st = readString(j, "createdAt", created); !st) return fail(st.error());
  auto t = util::parseTimeJSON(created);
  if (!t) return failWrap("json: field \"createdAt\"", t.error());
  out.CreatedAt = *t;
  // The key is looked up first because readBool succeeds on a missing one and would leave value at
  // false. That would turn "unknown" into "not there before", and certAbsentBefore would answer
  // true for a journal that never recorded it.
  if (auto present = j.find("certPresent"); present != j.end() && !present->is_null()) {
    bool value = false;
    if (auto st = readBool(j, "certPresent", value); !st) return fail(st.error());
    out.CertPresent = value;
  }
  return out;
}

bool certAbsentBefore(const iisJournal& j) { return j.CertPresent.has_value() && !*j.CertPresent; }

Status writeIISJournal(const std::string& path, const iisJournal& j) {
  return util::writeLocalJSON(path, toJson(j));
}

Result<iisJournal> readIISJournal(const std::string& path) {
  auto text = tx::readJournalFile(path, kMaxJournalBytes);
  if (!text) return fail(text.error());
  auto parsed = parseJSON(*text);
  if (!parsed) return failWrap("IIS journal " + path, parsed.error());
  auto j = decodeIISJournal(*parsed);
  if (!j) return failWrap("IIS journal " + path, j.error());
  return j;
}

// The caller's journalPath should lie in iisTransactionsDir(), since that is the directory created
// here.
Result<std::unique_ptr<tx::LockDirGuard>> lockIISJournal(const std::string& journalPath) {
  const std::string lock = tx::journalLockPath(journalPath);
  // lstat does not follow links, so even a dangling link at the lock path counts as an unfinished
  // transaction.
  if (platform::env().lstat(lock)) return fail(kNeedsRecovery);
  const std::string dir = iisTransactionsDir();
  if (auto st = platform::env().createDirs(dir, 0700); !st) return fail(st.error());
  // Access is restricted before the lock is made, so the lock directory is created inside an
  // already private one.
  if (auto st = platform::restrictWithReaders(dir, {}); !st) return fail(st.error());
  if (auto st = tx::createLockDir(lock); !st) return fail(st.error());
  return std::make_unique<tx::LockDirGuard>(lock);
}

}  // namespace korvane::iis
