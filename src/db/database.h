// The process-wide local store: chosen and opened once, SQLite first and the
// key/value store when SQLite cannot be opened.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "db/certificate.h"
#include "db/store.h"
#include "platform/error.h"

namespace korvane::db {

// Opens the store in dataDirectory() unless it is open already; safe to call
// from several threads at once. A failure leaves it unopened, so the next
// call tries both back ends again.
Status InitDatabase();

// The open store, or null before the first successful InitDatabase.
std::shared_ptr<dbInterface> storeInstance();
// InitDatabase, then the open store.
Result<std::shared_ptr<dbInterface>> OpenStore();

// Each opens the store first and returns its error unchanged when that fails.
Status AddCertificateToDBWrapper(const Certificate& record);
Status DeleteCertificateFromDBWrapper(int64_t id);
Result<std::vector<Certificate>> GetAllCertificatesWrapper();
// By domain, not by ID.
Result<Certificate> GetCertificateWrapper(const std::string& domain);
Status UpdateCertificateInDBWrapper(const Certificate& record);

// Forgets the open store, as at a new start of the process (tests).
void ResetStoreForTesting();

}  // namespace korvane::db
