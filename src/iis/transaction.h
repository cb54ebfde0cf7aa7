// The IIS certificate transactions: replacing the certificate of an existing
// SNI binding, or creating a new SNI binding on *:443. Each takes its lock,
// writes a durable journal before IIS is touched, hands the certificate over
// as a PKCS#12 file inside the lock directory, checks the result over TLS
// and undoes any failure.
#pragma once

#include <string>

#include "agent/service_bindings.h"
#include "iis/journal.h"
#include "platform/error.h"
#include "tx/tls_check.h"

namespace korvane::iis {

inline constexpr const char* kOnlyStarPort443 = "new IIS bindings are created only on *:443";
inline constexpr const char* kOldIdentityUnavailable = "IIS previous certificate identity is unavailable";
inline constexpr const char* kChangedOutside = "IIS binding changed outside this transaction; recovery refused";

// tx::verifyServedCertificateFunc as a check.
tx::TlsCheck liveTLSCheck();
// The TLS check of a binding: its verify address and domain.
Status checkIISServed(const tx::TlsCheck& verify, const agent::ServiceBinding& b,
                      const std::string& fingerprint);

Result<std::string> deployIISWith(const std::string& chain, const std::string& key,
                                  const tx::TlsCheck& verify, const agent::ServiceBinding& b);
Result<std::string> deployIISCreateWith(const std::string& chain, const std::string& key,
                                        const tx::TlsCheck& verify, const agent::ServiceBinding& b);

// Creation or replacement with the live TLS check, then the redirect when
// asked for and an inventory refresh for an automatic binding.
Result<std::string> deployIISService(const std::string& chain, const std::string& key, bool redirect,
                                     const agent::ServiceBinding& b);

// Undoes the journal's transaction: a creation removes its binding, a
// replacement binds the old certificate again and checks it over TLS.
Status restoreIIS(const tx::TlsCheck& verify, const iisJournal& j);
// "remove" of the binding this transaction created, with its certificate
// when the transaction may have imported it.
Status removeCreatedIISBinding(const iisJournal& j);

// "Brisval-HTTPS-" and 16 characters of the digest of site and domain.
std::string iisRedirectRuleName(const std::string& site, const std::string& domain);
void applyIISRedirect(const agent::ServiceBinding& b);

Status rememberOwnedIISBinding(const iisJournal& j);
void forgetOwnedIISBinding(const std::string& bindingId);

}  // namespace korvane::iis
