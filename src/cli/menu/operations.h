// What the console menu asks of the certificate list and the local store:
// module-level operations, each set to its default, so tests can stand in
// for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "certlist/sources.h"
#include "db/certificate.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::cli {

extern platform::Hook<Status()> printCertTableFunc;
extern platform::Hook<Result<std::vector<certlist::CertSummary>>()> listMirvoCertificatesFunc;
extern platform::Hook<Status(const std::string& domain, const std::string& certPath,
                             const std::string& keyPath)>
    addCertificateFunc;
extern platform::Hook<Result<std::vector<db::Certificate>>()> getAllCertificatesFunc;
extern platform::Hook<Status(int64_t id)> deleteCertificateFunc;
// Empty when the reload command can be expected to work.
extern platform::Hook<std::string()> reloadPreflightFunc;
extern platform::Hook<Status(bool force, const db::Certificate& record)> updateOneCertificateFunc;
extern platform::Hook<Status(const db::Certificate& record)> forceRewriteCertificateFunc;
extern platform::Hook<Status()> updateAllCertificatesFunc;
extern platform::Hook<Status()> scanDefaultNginxPathsFunc;
extern platform::Hook<Status(const std::vector<std::string>& patterns)> scanCustomNginxPathsFunc;

}  // namespace korvane::cli
