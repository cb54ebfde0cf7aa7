// Renewal of the certificate list: due records are fetched again from their
// source, written to their paths, stored, and the reload command runs; a
// domain with an enabled "nginx:" section goes through the nginx deployment
// instead. The ordinary renewals also write a record's stored pair, due or
// not, when its files do not hold it.
#pragma once

#include <string>

#include "db/certificate.h"
#include "platform/error.h"

namespace korvane::tx {
class DirFlushes;
}

namespace korvane::certlist {

using DirFlushes = tx::DirFlushes;

// Every due record; the reload command runs once when any was rewritten.
// Fails with the count when a record could not be renewed or written.
Status UpdateCertificates();
// One record; with force also when it is not due.
Status UpdateOneCertificate(bool force, const db::Certificate& record);
// One record, written and reloaded whatever it holds.
Status ForceRewriteCertificate(const db::Certificate& record);
// Every record, forced; failures are printed and passed over, and counted
// in the error the run ends with.
Status UpdateAllCertificatesNow();
// The domain's record fetched again and deployed through nginx (or written
// and reloaded when its section is no longer enabled).
Status ApplyCertForDomain(const std::string& domain);
// The record's certificate and key written to its two paths, as a pair; the
// directories are flushed at once, or added to later for the caller to flush.
Status updateCertificateFiles(const db::Certificate& record, DirFlushes* later = nullptr);

}  // namespace korvane::certlist
