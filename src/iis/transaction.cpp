/*
 * Puts a certificate on an IIS site as a transaction, either replacing the one on an existing
 * https binding or creating the binding. Both ways build the PKCS#12 content, take the journal's
 * lock, write the journal, hand the file to the script and check over TLS that the new certificate
 * is served. Success ends in commit, failure in restoreIIS or removeCreatedIISBinding. The journal
 * must be on disk before the script changes anything, and the lock is kept when the undo or the
 * commit record fails.
 */
#include "iis/transaction.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cctype>
#include <fmt/format.h>

#include "iis/binding.h"
#include "iis/operations.h"
#include "iis/pfx.h"
#include "iis/reports.h"
#include "iis/state.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/logger.h"
#include "util/strings.h"

namespace korvane::iis {
namespace {

using agent::ServiceBinding;

constexpr const char* kPFXName = "certificate.pfx";

// Case is ignored because newJournal writes upper case for a created binding and lower case for a
// replaced one. An empty thumbprint matches nothing, not even another empty one.
bool sameThumbprint(std::string_view a, std::string_view b) {
  return !a.empty() && util::equalFold(a, b);
}

// Two hex digits a byte: the 20 bytes of SHA-1 give 40 characters, the length deployIISWith asks
// of the old thumbprint.
std::string sha1Hex(X509* cert, bool upper) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha1(), md, &n);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += upper ? fmt::format("{:02X}", md[i]) : fmt::format("{:02x}", md[i]);
  return out;
}

iisRequest baseIISRequest(const ServiceBinding& b, const char* action) {
  return iisRequest{.Action = action, .Site = b.IISSite, .Domain = b.Domain, .IP = b.IISIP, .Port = b.IISPort};
}

// The PKCS#12 file inside the lock directory, by its absolute path; removed
// when the transaction returns, before its lock.
class PFXFile {
 public:
  ~PFXFile() {
    if (!path_.empty()) (void)platform::env().removeFile(path_);
  }
  Status write(const std::string& lockDir, const std::string& content) {
    auto dir = platform::env().realPath(lockDir);
    if (!dir) return fail(dir.error());
    const std::string path = platform::joinPath(*dir, kPFXName);
    auto file = platform::env().createExclusive(path, 0600);
    if (!file) return fail(file.error());
    // Set only once the file was created, so the destructor never removes one that was there
    // before; set ahead of the write, so a half-written file is removed too.
    path_ = path;
    if (auto st = (*file)->append(content); !st) return st;
    if (auto st = (*file)->sync(); !st) return st;
    return (*file)->close();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

iisJournal newJournal(const ServiceBinding& b, const iisPFX& pfx, bool create) {
  iisJournal j;
  j.Binding = b;
  j.PID = ::getpid();
  j.NewThumbprint = sha1Hex(pfx.leaf.get(), create);
  j.NewFingerprint = util::certificateFingerprint(pfx.leaf.get());
  j.Created = create;
  j.State = kJournalPrepared;
  j.CreatedAt = platform::now();
  return j;
}

// A state written after a failure: its own failure changes nothing.
void noteState(const std::string& path, iisJournal& j, const char* state) {
  j.State = state;
  (void)writeIISJournal(path, j);
}

// By now the new certificate is in place and checked, so a failed journal write undoes nothing: it
// is reported and the lock is kept.
Result<std::string> commit(const std::string& path, iisJournal& j, tx::LockDirGuard& lock) {
  j.State = kJournalCommitted;
  if (auto st = writeIISJournal(path, j); !st) {
    lock.keep();
    return fail(st.error());
  }
  return j.NewFingerprint;
}

}  // namespace

tx::TlsCheck liveTLSCheck() {
  return [](const std::string& address, const std::string& name, const std::string& fp) {
    return tx::verifyServedCertificateFunc(address, name, fp);
  };
}

Status checkIISServed(const tx::TlsCheck& verify, const ServiceBinding& b,
                      const std::string& fingerprint) {
  return verify(b.VerifyAddress, b.Domain, fingerprint);
}

Result<std::string> deployIISWith(const std::string& chain, const std::string& key,
                                  const tx::TlsCheck& verify, const ServiceBinding& b) {
  if (auto st = validateIISBinding(b); !st) return fail(st.error());
  auto pfx = createIISPFX(b.Domain, chain, key, iisPFXProtection());
  if (!pfx) return fail(pfx.error());
  const std::string path = iisJournalPath(b.ID);
  auto lock = lockIISJournal(path);
  if (!lock) return fail(lock.error());

  auto old = callIISFunc(baseIISRequest(b, "inspect"));
  if (!old) return fail(old.error());
  // Rollback needs the old thumbprint and the check after it the old fingerprint, so without both
  // the deployment ends before anything changes.
  if (old->Thumbprint.size() != 40 || old->Fingerprint.size() != 64) return fail(kOldIdentityUnavailable);
  iisJournal j = newJournal(b, *pfx, false);
  j.Old = *old;
  if (auto st = writeIISJournal(path, j); !st) return fail(st.error());
  // Declared after lock, so it is destroyed first and the file goes before the directory holding
  // it is released.
  PFXFile file;
  if (auto st = file.write((*lock)->path(), pfx->content); !st) return fail(st.error());

  iisRequest deploy = baseIISRequest(b, "deploy");
  deploy.ExpectedThumbprint = old->Thumbprint;
  deploy.Thumbprint = j.NewThumbprint;
  deploy.PFXPath = file.path();
  deploy.Password = pfx->password;
  auto deployed = callIISFunc(deploy);
  // The TLS check runs only when the script succeeded. Either failure leads to the same undo,
  // since a failed script may already have changed the binding.
  Status outcome = deployed ? checkIISServed(verify, b, j.NewFingerprint) : Status(fail(deployed.error()));
  if (outcome) return commit(path, j, **lock);

  if (auto restored = restoreIIS(verify, j); !restored) {
    (*lock)->keep();
    noteState(path, j, kJournalRollbackFailed);
    return fail(fmt::format("IIS deployment failed ({}); rollback requires attention ({})", outcome.error().text(),
                            restored.error().text()));
  }
  noteState(path, j, kJournalRolledBack);
  return failWrap("IIS deployment failed; previous binding restored", outcome.error());
}

Result<std::string> deployIISCreateWith(const std::string& chain, const std::string& key,
                                        const tx::TlsCheck& verify, const ServiceBinding& b) {
  if (auto st = validateIISBinding(b); !st) return fail(st.error());
  if (b.IISIP != "*" || b.IISPort != 443) return fail(kOnlyStarPort443);
  auto pfx = createIISPFX(b.Domain, chain, key, iisPFXProtection());
  if (!pfx) return fail(pfx.error());
  const std::string path = iisJournalPath(b.ID);
  auto lock = lockIISJournal(path);
  if (!lock) return fail(lock.error());

  iisJournal j = newJournal(b, *pfx, true);
  // Recorded before "create" runs: an undo that has no answer of it deletes
  // only a certificate that was not there.
  iisRequest probe = baseIISRequest(b, "probe");
  probe.Thumbprint = j.NewThumbprint;
  auto present = callIISFunc(probe);
  if (!present) return fail(present.error());
  j.CertPresent = present->Present;
  if (auto st = writeIISJournal(path, j); !st) return fail(st.error());
  PFXFile file;
  if (auto st = file.write((*lock)->path(), pfx->content); !st) return fail(st.error());

  iisRequest create = baseIISRequest(b, "create");
  create.Thumbprint = j.NewThumbprint;
  create.PFXPath = file.path();
  create.Password = pfx->password;
  auto created = callIISFunc(create);
  Status outcome;
  // Becomes true only when the script itself answered with a failure and reported no change. Any
  // other failure leaves it false, so the undo runs.
  bool nothingChanged = false;
  if (!created) {
    outcome = fail(created.error());
    // A failure the script answered says what it had changed; after any
    // other the import may have run, and was this run's when the
    // certificate was not there before.
    const auto* answered = created.error().find<iisFailedAnswer>();
    nothingChanged = answered && !answered->Changed;
    j.ImportedCert = answered ? answered->ImportedCert : certAbsentBefore(j);
  } else {
    j.ImportedCert = created->ImportedCert;
    // Each step runs only when the one before succeeded. The journal and the owned record come
    // before the TLS check, so the new binding is on record while the check runs.
    j.State = kJournalCreated;
    outcome = writeIISJournal(path, j);
    if (outcome) outcome = rememberOwnedIISBinding(j);
    if (outcome) outcome = checkIISServed(verify, b, j.NewFingerprint);
  }
  if (outcome) return commit(path, j, **lock);

  if (!nothingChanged) {
    if (auto removed = removeCreatedIISBinding(j); !removed) {
      (*lock)->keep();
      noteState(path, j, kJournalRollbackFailed);
      return fail(fmt::format("IIS deployment failed ({}); removing the new https binding requires attention ({})",
                              outcome.error().text(), removed.error().text()));
    }
    // Also reached when the binding was never recorded as owned; erasing an absent id does
    // nothing.
    forgetOwnedIISBinding(b.ID);
  }
  noteState(path, j, kJournalRolledBack);
  return failWrap("IIS deployment failed; the new https binding was removed", outcome.error());
}

Result<std::string> deployIISService(const std::string& chain, const std::string& key, bool redirect,
                                     const ServiceBinding& b) {
  auto served = b.IISCreate ? deployIISCreateWith(chain, key, liveTLSCheck(), b) : deployIISWith(chain, key, liveTLSCheck(), b);
  if (!served) return served;
  // Both follow the commit and leave served as it is, so a redirect that fails still returns the
  // new fingerprint.
  if (redirect) applyIISRedirect(b);
  if (b.Auto) RunIISAutoDiscovery();
  return served;
}

Status removeCreatedIISBinding(const iisJournal& j) {
  iisRequest remove = baseIISRequest(j.Binding, "remove");
  remove.Thumbprint = j.NewThumbprint;
  // The certificate goes only when this run imported it; one that was there before may serve other
  // bindings.
  remove.RemoveCertificate = j.ImportedCert;
  if (auto r = callIISFunc(remove); !r) return fail(r.error());
  return {};
}

// A created binding is removed. For a replaced one the thumbprint bound now decides: the old one
// needs no rollback, the new one is rolled back, and a third, set by someone else, stays and gives
// an error.
Status restoreIIS(const tx::TlsCheck& verify, const iisJournal& j) {
  if (j.Created) return removeCreatedIISBinding(j);
  iisRequest rollback = baseIISRequest(j.Binding, "rollback");
  // The roles of "deploy" are reversed: the new certificate is the expected one, the old one is to
  // be bound again.
  rollback.ExpectedThumbprint = j.NewThumbprint;
  rollback.Thumbprint = j.Old.Thumbprint;
  rollback.Store = j.Old.Store;
  auto current = callIISFunc(baseIISRequest(j.Binding, "inspect"));
  if (!current) {
    // A commit that failed half-way can leave the binding without any
    // certificate, which "inspect" refuses; "rollback" binds the old one to
    // such a binding and refuses whatever else "inspect" did.
    if (auto r = callIISFunc(rollback); !r) return fail(r.error());
  } else if (sameThumbprint(current->Thumbprint, j.Old.Thumbprint)) {
    // Nothing to undo.
  } else if (sameThumbprint(current->Thumbprint, j.NewThumbprint)) {
    if (auto r = callIISFunc(rollback); !r) return fail(r.error());
  } else {
    return fail(kChangedOutside);
  }
  // Runs even when the old certificate was still bound, so success means that it is served, not
  // just configured.
  return checkIISServed(verify, j.Binding, j.Old.Fingerprint);
}

// The domain is lowered first, so "Example.com" and "example.com" give the same rule name on a
// site.
std::string iisRedirectRuleName(const std::string& site, const std::string& domain) {
  std::string lower = domain;
  // The cast keeps bytes above 127 within the range std::tolower accepts.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "Brisval-HTTPS-" + util::digestText("iis-redirect|" + site + "|" + lower).substr(0, 16);
}

void applyIISRedirect(const ServiceBinding& b) {
  // Relies on the stored inventory rather than asking IIS; a state that cannot be read skips the
  // redirect just like a missing module.
  auto state = readIISState();
  if (!state || !state->Inventory.RewriteInstalled) {
    util::logLine("[iis] URL Rewrite is not installed; HTTP->HTTPS redirect for {} skipped", b.Domain);
    return;
  }
  iisRequest redirect = baseIISRequest(b, "redirect");
  redirect.RuleName = iisRedirectRuleName(b.IISSite, b.Domain);
  if (auto r = callIISFunc(redirect); !r)
    util::logLine("[iis] HTTP->HTTPS redirect for {} not applied: {}", b.Domain, r.error().text());
}

Status rememberOwnedIISBinding(const iisJournal& j) {
  return updateIISState([&](iisState& s) -> Status {
    // Replaces an earlier record under the same id. A failure is returned because
    // deployIISCreateWith then takes the new binding away again.
    s.Owned[j.Binding.ID] = iisOwnedBinding{j.Binding.IISSite, j.Binding.Domain, j.Binding.IISIP, j.Binding.IISPort,
                                            j.NewThumbprint, "WebHosting", j.ImportedCert, platform::now()};
    return {};
  });
}

// A failure is only logged: the binding is already gone, and its removal still counts as done.
void forgetOwnedIISBinding(const std::string& bindingId) {
  auto st = updateIISState([&](iisState& s) -> Status {
    s.Owned.erase(bindingId);
    return {};
  });
  if (!st) util::logLine("[iis] cannot update owned bindings: {}", st.error().text());
}

}  // namespace korvane::iis
