/*
 * Registers PEM services and turns the stored bindings into heartbeat entries. Both paths check
 * settings and commands through the same hooks, but registration also reads the files and runs the
 * check command, while a heartbeat entry runs no command for a PEM binding. Ids are digests of a
 * binding's own fields, so the same fields give the same id on each run.
 */
#include "agent/service_bindings.h"

#include <filesystem>
#include <string_view>

#include "agent/ops/iis.h"
#include "agent/ops/service_bindings.h"
#include "platform/env.h"
#include "util/files.h"

namespace korvane::agent {
namespace {

using activation::DomainEntry;

constexpr std::string_view kDomainForbidden("/\\[] *?'\"$;\t\r\n", 14);

// The zero byte between parts keeps "ab", "c" apart from "a", "bc", which would otherwise give the
// same digest.
std::string joinedDigest(std::initializer_list<std::string_view> parts, size_t length) {
  std::string text;
  bool first = true;
  for (auto p : parts) {
    if (!first) text.push_back('\0');
    text.append(p);
    first = false;
  }
  return util::digestText(text).substr(0, length);
}

bool sameFile(const std::string& a, const std::string& b) {
  if (std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal())
    return true;
  // Different paths can still name one file, for instance through a hard link. If either stat
  // fails, the two count as different.
  auto x = platform::env().stat(a), y = platform::env().stat(b);
  return x && y && x->device == y->device && x->inode == y->inode;
}

// A deployment writes the certificate and the key one after the other; one
// file under two names would end up holding only the key.
Status distinctFiles(const ServiceBinding& b) {
  if (sameFile(b.CertPath, b.KeyPath) || sameFile(b.CertPath, b.ConfigPath) ||
      sameFile(b.KeyPath, b.ConfigPath))
    return fail(kPemSameFile);
  return {};
}

Status validateBinding(const ServiceBinding& b) {
  // IIS bindings are judged by the IIS set alone; the checks below are for PEM, and the first
  // failure becomes the entry's Reason.
  if (b.Mode == kServiceModeIIS) return iisOps().validateIISBindingFunc(b);
  if (auto st = serviceOps().validatePemSettingsFunc(pemSettings(b)); !st) return st;
  if (auto st = validateLocalCommand(b.Check); !st) return st;
  return validateLocalCommand(b.Reload);
}

DomainEntry domainEntry(const ServiceBinding& b) {
  auto valid = validateBinding(b);
  DomainEntry e;
  e.SafeDeploy = valid.has_value();
  e.BindingID = b.ID;
  e.InstanceID = serviceInstanceId(b);
  e.Mode = b.Mode;
  e.ConfigPath = b.ConfigPath;
  e.Authorized = true;
  if (!valid) e.Reason = valid.error().text();
  e.Name = b.Domain;
  e.HasLocalConfig = true;
  return e;
}

}  // namespace

bool localDomainValid(const std::string& domain) {
  return !domain.empty() && !util::isPlaceholderServerName(domain) &&
         domain.find_first_of(kDomainForbidden) == std::string::npos;
}

std::string pemBindingId(const ServiceBinding& b) {
  // The commands and the verify address are not part of the id, so registering the same paths
  // again with another reload command replaces the stored binding.
  return joinedDigest({kServiceModePem, b.Domain, b.ConfigPath, b.CertPath, b.KeyPath}, 32);
}

std::string serviceInstanceId(const ServiceBinding& b) {
  // The domain is left out: two PEM domains served from one configuration path share an instance
  // id.
  return joinedDigest({b.Mode, b.ConfigPath, b.IISSite}, 24);
}

PemSettings pemSettings(const ServiceBinding& b) {
  return PemSettings{b.Check.Binary, b.ConfigPath, b.VerifyAddress};
}

Status RegisterPEMService(ServiceBinding b) {
  if (!localDomainValid(b.Domain)) return fail("invalid domain");
  b.Mode = kServiceModePem;
  if (auto st = validateLocalCommand(b.Check); !st) return st;
  if (auto st = validateLocalCommand(b.Reload); !st) return st;
  if (auto st = serviceOps().validatePemSettingsFunc(pemSettings(b)); !st) return st;
  if (auto cert = util::readDeployFile(b.CertPath); !cert) return fail(cert.error());
  if (auto key = util::readDeployFile(b.KeyPath); !key) return fail(key.error());
  if (auto st = distinctFiles(b); !st) return st;
  // Runs the command only after the checks above have passed; a failure here leaves nothing
  // stored.
  if (auto st = runLocalCommand(b.Check); !st) return st;
  b.ID = pemBindingId(b);
  return saveServiceBinding(b);
}

std::vector<DomainEntry> collectServiceBindings() {
  auto table = loadServiceBindings();
  // A table that cannot be loaded reports no entries, just as an empty one does.
  if (!table) return {};
  std::vector<DomainEntry> entries;
  entries.reserve(table->size());
  for (const auto& [id, b] : *table) entries.push_back(domainEntry(b));
  return entries;
}

}  // namespace korvane::agent
