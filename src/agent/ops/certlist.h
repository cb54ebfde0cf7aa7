// The certificate-list target: what pairing needs from the certificate list
// (the local records renewed by the "update" command and the daily task),
// and the record operations both front ends (the window and the console
// menu) call. Its installer fills the set at start-up; by default nothing is
// offered, and the two store operations answer from the local store itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/certificate.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::agent {

// A reload command that names the nginx found, offered after pairing.
struct ReloadOffer {
  std::string newCmd;
  std::string nginxFound;
  bool changed = false;
};

// One certificate as the paired server lists it.
struct CertSummary {
  int64_t Id = 0;
  std::string Domains;
  int64_t ExpiresTime = 0;  // Unix milliseconds
};

struct CertListOperations {
  platform::Hook<ReloadOffer()> maybeAutoSetReloadCommandFunc{[] { return ReloadOffer{}; }};

  // The local records.
  platform::Hook<Result<std::vector<db::Certificate>>()> getAllCertificatesFunc;
  platform::Hook<Status(int64_t id)> deleteCertificateFunc;
  platform::Hook<Status()> printCertTableFunc;
  // The certificates the paired server offers.
  platform::Hook<Result<std::vector<CertSummary>>()> listMirvoCertificatesFunc;
  platform::Hook<Status(const std::string& domain, const std::string& certPath, const std::string& keyPath)>
      addCertificateFunc;
  // Empty when the reload command can be expected to work.
  platform::Hook<std::string()> reloadPreflightFunc{[] { return std::string(); }};
  platform::Hook<Status(bool force, const db::Certificate& record)> updateOneCertificateFunc;
  platform::Hook<Status(const db::Certificate& record)> forceRewriteCertificateFunc;
  platform::Hook<Status()> updateAllCertificatesFunc;
  // The nginx configuration import.
  platform::Hook<Status()> scanDefaultNginxPathsFunc;
  platform::Hook<Status(const std::vector<std::string>& patterns)> scanCustomNginxPathsFunc;

  CertListOperations();
};

CertListOperations& certListOps();

}  // namespace korvane::agent
