/*
 * Implements the store's operations on LMDB, each in one transaction that covers the records and
 * the domain index together. Writers commit as their last step, so an early return leaves the
 * transaction to its destructor, which aborts it and drops partial changes. A domain entry points
 * to one record even when several share the domain, so a record that is deleted or changes its
 * domain must hand the entry on; releaseDomain does that.
 */
#include "db/kv_store.h"

#include <chrono>
#include <string_view>

#include "db/cert_json.h"
#include "platform/clock.h"

namespace korvane::db {
namespace {

constexpr int64_t kIdSpace = 1'000'000;
constexpr std::string_view kCertPrefix = "cert:";

std::string certKey(int64_t id) { return std::string(kCertPrefix) + std::to_string(id); }
std::string domainKey(std::string_view domain) { return "domain:" + std::string(domain); }
std::string configKey(std::string_view key) { return "config:" + std::string(key); }

Result<Certificate> readRecord(const LmdbTxn& txn, int64_t id) {
  auto json = txn.get(certKey(id));
  if (!json) return fail(json.error());
  if (!*json) return fail(keyNotFoundError());
  return decodeCertificate(**json);
}

// After the record with id stops holding domain: an index entry that named it
// is moved to another record of that domain, or removed when there is none.
// An entry that names another record is left alone.
Status releaseDomain(LmdbTxn& txn, const std::string& domain, int64_t id) {
  auto indexed = txn.get(domainKey(domain));
  if (!indexed) return fail(indexed.error());
  // The index stores IDs as std::to_string writes them, so comparing the text is enough.
  if (!*indexed || **indexed != std::to_string(id)) return {};
  std::optional<int64_t> heir;
  // Keys sort as text, so with records 9 and 10 as candidates the heir is 10, because "cert:10"
  // comes before "cert:9".
  Status scanned = txn.scanPrefix(kCertPrefix, [&](std::string_view, std::string_view json) {
    auto other = decodeCertificate(json);
    // A record that does not decode is passed over here and does not fail the caller's change.
    if (other && other->ID != id && other->Domain == domain) heir = other->ID;
    return !heir;
  });
  if (!scanned) return scanned;
  if (heir) {
    auto put = txn.put(domainKey(domain), std::to_string(*heir));
    if (!put) return fail(put.error());
    return {};
  }
  auto removed = txn.del(domainKey(domain));
  if (!removed) return fail(removed.error());
  return {};
}

}  // namespace

// A nanosecond count ending in 123,456,789 gives 456,789. For a time before the epoch the
// remainder is negative, and adding kIdSpace brings it back into 0 to 999,999: -1 becomes 999,999.
int64_t clockRecordId() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::now().time_since_epoch());
  int64_t id = ns.count() % kIdSpace;
  return id < 0 ? id + kIdSpace : id;
}

Status KVStoreImpl::SaveConfig(const std::string& key, const std::string& value) {
  auto txn = LmdbTxn::begin(*env_, true);
  if (!txn) return fail(txn.error());
  if (auto put = txn->put(configKey(key), value); !put) return fail(put.error());
  return txn->commit();
}

Result<std::string> KVStoreImpl::GetConfig(const std::string& key) {
  auto txn = LmdbTxn::begin(*env_, false);
  if (!txn) return fail(txn.error());
  auto value = txn->get(configKey(key));
  if (!value) return fail(value.error());
  if (!*value) return fail(keyNotFoundError());
  return std::move(**value);
}

Status KVStoreImpl::AddCertificate(const Certificate& record) {
  auto txn = LmdbTxn::begin(*env_, true);
  if (!txn) return fail(txn.error());
  Certificate stored = record;
  // The clock-derived number can repeat; the next free one is taken instead.
  int64_t first = clockRecordId();
  // After 999,999 the search wraps to 0, so kIdSpace steps try each number once before giving up.
  for (int64_t step = 0;; ++step) {
    if (step == kIdSpace) return fail("no free record number left in the key/value store");
    // Set before encoding, so the ID inside the JSON matches the key; the ID the caller passed is
    // ignored.
    stored.ID = (first + step) % kIdSpace;
    auto put = txn->put(certKey(stored.ID), encodeCertificate(stored), true);
    if (!put) return fail(put.error());
    if (*put) break;
  }
  // This overwrites an existing entry, so the newest record answers for its domain.
  if (auto put = txn->put(domainKey(stored.Domain), std::to_string(stored.ID)); !put)
    return fail(put.error());
  return txn->commit();
}

Status KVStoreImpl::DeleteCertificate(int64_t id) {
  auto txn = LmdbTxn::begin(*env_, true);
  if (!txn) return fail(txn.error());
  // Read before the deletion, because the domain is needed afterwards to repair the index; an
  // unknown ID ends here as not found.
  auto record = readRecord(*txn, id);
  if (!record) return fail(record.error());
  if (auto del = txn->del(certKey(id)); !del) return fail(del.error());
  if (auto ok = releaseDomain(*txn, record->Domain, id); !ok) return ok;
  return txn->commit();
}

Status KVStoreImpl::UpdateCertificate(const Certificate& record) {
  auto txn = LmdbTxn::begin(*env_, true);
  if (!txn) return fail(txn.error());
  // Fetched before the put, which replaces the JSON that holds the old domain.
  auto old = txn->get(certKey(record.ID));
  if (!old) return fail(old.error());
  if (auto put = txn->put(certKey(record.ID), encodeCertificate(record)); !put)
    return fail(put.error());
  std::optional<std::string> oldDomain;
  if (*old) {
    auto decoded = decodeCertificate(**old);
    if (decoded) oldDomain = decoded->Domain;
  }
  // An empty optional differs from every domain, even an empty one, so a record that was absent or
  // did not decode also gets its index entry written. With an unchanged domain the entry stays as
  // it is, even if it names another record.
  if (oldDomain != record.Domain) {
    if (oldDomain) {
      if (auto ok = releaseDomain(*txn, *oldDomain, record.ID); !ok) return ok;
    }
    if (auto put = txn->put(domainKey(record.Domain), std::to_string(record.ID)); !put)
      return fail(put.error());
  }
  return txn->commit();
}

Result<std::vector<Certificate>> KVStoreImpl::GetAllCertificates() {
  auto txn = LmdbTxn::begin(*env_, false);
  if (!txn) return fail(txn.error());
  std::vector<Certificate> records;
  std::optional<Error> bad;
  Status scanned = txn->scanPrefix(kCertPrefix, [&](std::string_view, std::string_view json) {
    auto record = decodeCertificate(json);
    // The visitor can only return a bool, so the error leaves through bad; one record that does
    // not decode stops the scan and fails the whole listing.
    if (!record) bad = record.error();
    else records.push_back(std::move(*record));
    return !bad;
  });
  if (!scanned) return fail(scanned.error());
  if (bad) return fail(*bad);
  return records;
}

Result<Certificate> KVStoreImpl::GetCertificate(int64_t id) {
  auto txn = LmdbTxn::begin(*env_, false);
  if (!txn) return fail(txn.error());
  return readRecord(*txn, id);
}

Result<Certificate> KVStoreImpl::GetDomainCertificate(const std::string& domain) {
  // Both reads share one snapshot, so no write can come between the index entry and the record it
  // names.
  auto txn = LmdbTxn::begin(*env_, false);
  if (!txn) return fail(txn.error());
  auto id = txn->get(domainKey(domain));
  if (!id) return fail(id.error());
  if (!*id) return fail(keyNotFoundError());
  // The entry already holds the ID in decimal, so it completes the key without being parsed.
  auto json = txn->get(std::string(kCertPrefix) + **id);
  if (!json) return fail(json.error());
  if (!*json) return fail(keyNotFoundError());
  return decodeCertificate(**json);
}

}  // namespace korvane::db
