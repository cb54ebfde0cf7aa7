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

// Every due record; the reload command runs once when any was rewritten, or
// when a reload is owed from before. A record that cannot be renewed or
// written is printed and passed over, and counted in the error the run ends
// with; only settings or a store that cannot be read end the run at once.
Status UpdateCertificates();
// One record; with force also when it is not due. A reload owed from before
// runs when this one ran none.
Status UpdateOneCertificate(bool force, const db::Certificate& record);
// One record, written and reloaded whatever it holds.
Status ForceRewriteCertificate(const db::Certificate& record);
// Every record, forced; failures are printed and passed over, and counted
// in the error the run ends with. A reload owed from before runs once at the
// end when no record ran one.
Status UpdateAllCertificatesNow();
// The domain's record fetched again and deployed through nginx (or written
// and reloaded when its section is no longer enabled).
Status ApplyCertForDomain(const std::string& domain);
// The record's certificate and key written to its two paths, as a pair; the
// directories are flushed at once, or added to later for the caller to flush.
// The files are owed a reload, noted before they are written, until one
// started after that goes through.
Status updateCertificateFiles(const db::Certificate& record, DirFlushes* later = nullptr);

}  // namespace korvane::certlist
