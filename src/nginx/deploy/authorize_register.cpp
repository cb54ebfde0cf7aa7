/*
 * Registers a domain from paths the operator names, without needing an earlier scan. The instance
 * settings, both files and the nginx configuration test are checked first; after that the domain's
 * section, its certificate record, the enabled flag and the binding are written in that order. A
 * failure stops the sequence, and writes already made stay in place. The binding takes its id from
 * a live site with the same domain and paths when discovery finds one, else from a digest of the
 * registration itself.
 */
#include <openssl/asn1.h>

#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "config/store.h"
#include "db/database.h"
#include "nginx/deploy/authorize.h"
#include "nginx/instance/command.h"
#include "nginx/discovery/instance_identity.h"
#include "nginx/discovery/site_scan.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/strings.h"

namespace korvane::nginx {
namespace {

constexpr const char* kStatusPending = "待签发";
constexpr const char* kSourceMirvo = "mirvo";

// The domain becomes part of a section name, so brackets, slashes and whitespace are refused along
// with the empty string.
bool validDomain(const std::string& domain) {
  return !domain.empty() && domain.find_first_of("/\\[] \t\r\n") == std::string::npos;
}

// Gives 0 for a missing or unreadable time. The null test matters because ASN1_TIME_to_tm fills in
// the current time when given null, and timegm reads the fields as UTC, which local time
// conversion would shift.
int64_t unixSeconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(::timegm(&tm));
}

db::Certificate registrationRecord(const std::string& domain, const util::DeployFile& cert,
                                   const util::DeployFile& key) {
  db::Certificate r;
  r.Domain = domain;
  r.Status = kStatusPending;
  r.CertPath = cert.path;
  r.KeyPath = key.path;
  r.CertSource = kSourceMirvo;
  // Files that do not (yet) form a valid pair for the domain are still
  // registered; the first deployment fills the record.
  if (auto leaf = util::validateDeployCertificate(domain, cert.content, key.content)) {
    // Contents and dates are filled in together, so a record without a valid pair carries paths
    // but no key material.
    r.PublicKey = cert.content;
    r.PrivateKey = key.content;
    r.CreateTime = unixSeconds(X509_get0_notBefore(leaf->get()));
    r.ExpireTime = unixSeconds(X509_get0_notAfter(leaf->get()));
  }
  return r;
}

// Empty settings are written like the others. The first failed write ends the loop, leaving the
// keys before it written.
Status writeSection(const std::string& domain, const NginxSettings& s) {
  const std::string section = kSectionPrefix + domain;
  for (auto [key, value] : {std::pair{"binary", &s.Binary}, std::pair{"config", &s.Config},
                            std::pair{"prefix", &s.Prefix},
                            std::pair{"verify_address", &s.VerifyAddress}})
    if (auto st = config::SetConfig(section, key, *value); !st) return st;
  return {};
}

// Only a file itself is ever written, never through a link; a refused link
// names the file it leads to, which the operator may register instead.
Result<util::DeployFile> readRegistered(const std::string& path, std::string_view flag) {
  auto file = util::readDeployFile(path);
  if (file) return file;
  // lstat looks at the entry itself, so a link is told apart from its target; stat would follow
  // it. Any doubt along the way returns the original read error without a suggestion.
  auto entry = platform::env().lstat(path);
  if (!entry || entry->type != platform::FileType::Symlink) return fail(file.error());
  auto target = platform::env().realPath(path);
  if (!target) return fail(file.error());
  auto info = platform::env().stat(*target);
  if (!info || info->type != platform::FileType::Regular) return fail(file.error());
  return fail(Error::wrapIn("", file.error(),
                            fmt::format("; register the file it links to instead: {} {}", flag,
                                        util::shellWord(*target))));
}

Status storeRecord(db::Certificate record) {
  auto found = db::GetCertificateWrapper(record.Domain);
  if (!found || found->Domain.empty()) return db::AddCertificateToDBWrapper(record);
  // Carrying over the stored id makes the update apply to the existing record of this domain.
  record.ID = found->ID;
  return db::UpdateCertificateInDBWrapper(record);
}

}  // namespace

// The zero bytes keep the parts apart. Without them, certificate "/a/b" with key "/c" and
// certificate "/a" with key "/b/c" would both join to "/a/b/c" and share an id.
std::string registrationBindingID(const NginxSettings& settings, const std::string& domain,
                                  const std::string& certPath, const std::string& keyPath) {
  std::string text = nginxInstanceID(settings);
  for (const auto* part : {&domain, &certPath, &keyPath}) {
    text.push_back('\0');
    text += *part;
  }
  return util::digestText(text).substr(0, 32);
}

Status addHTTPSBinding(const std::string& domain, const std::string& certPath,
                       const std::string& keyPath, const NginxSettings& settings) {
  NginxBinding b;
  b.ID = registrationBindingID(settings, domain, certPath, keyPath);
  b.Domain = domain;
  b.InstanceID = nginxInstanceID(settings);
  b.Mode = "https";
  b.ConfigPath = settings.Config;
  b.Settings = settings;
  b.CertPath = certPath;
  b.KeyPath = keyPath;
  b.AuthorizedAt = platform::now();
  // Without a scan the binding still works; it only loses the site's own id.
  if (auto sites = DiscoverNginx(settings)) {
    for (const auto& site : *sites) {
      // All three values must be equal as text, so a different spelling of the same path keeps the
      // registration id. The first match wins.
      if (site.Domain == domain && site.CertPath == certPath && site.KeyPath == keyPath) {
        b.ID = site.BindingID;
        b.ConfigPath = site.ConfigPath;
        break;
      }
    }
  }
  return saveNginxBinding(b);
}

Status RegisterNginxSite(const std::string& domain, const std::string& certPath,
                         const std::string& keyPath, const NginxSettings& settings) {
  if (!validDomain(domain)) return fail(kInvalidDomain);
  if (auto st = validateNginx(settings); !st) return st;
  auto cert = readRegistered(certPath, "--cert");
  if (!cert) return fail(cert.error());
  auto key = readRegistered(keyPath, "--key");
  if (!key) return fail(key.error());
  // Runs before the database is opened or a setting is written, so a configuration that nginx
  // rejects leaves the local store as it was.
  if (auto st = runNginxFunc(settings, "test"); !st) return st;
  if (auto st = db::InitDatabase(); !st) return st;

  db::Certificate record = registrationRecord(domain, *cert, *key);
  if (auto st = writeSection(domain, settings); !st) return st;
  if (auto st = storeRecord(std::move(record)); !st) return st;
  // Set after the section and the record are in place, so a failure in either of them never
  // enables the domain here.
  if (auto st = config::SetConfig(kSectionPrefix + domain, "enabled", "true"); !st) return st;
  return addHTTPSBinding(domain, certPath, keyPath, settings);
}

}  // namespace korvane::nginx
