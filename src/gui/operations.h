// What the GUI asks of the certificate list and the pairing flow: one
// replaceable set, so that window tests can stand in for long or remote work.
#pragma once

#include <string>
#include <vector>

#include "certlist/sources.h"
#include "cli/activation_flow.h"
#include "db/certificate.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::gui {

struct GuiOperations {
  platform::Hook<Result<std::vector<certlist::CertSummary>>()> listServerCertificatesFunc;
  platform::Hook<Status(const std::string& domain, const std::string& certPath,
                        const std::string& keyPath)>
      addCertificateFunc;
  // Empty when the reload command can be expected to work.
  platform::Hook<std::string()> reloadPreflightFunc;
  platform::Hook<Status(bool force, const db::Certificate& record)> updateOneFunc;
  platform::Hook<Status(const db::Certificate& record)> forceRewriteFunc;
  platform::Hook<Status()> updateAllFunc;
  platform::Hook<Status()> scanDefaultNginxPathsFunc;
  platform::Hook<Status(const std::vector<std::string>& patterns)> scanCustomNginxPathsFunc;
  platform::Hook<Result<cli::ActivationResult>(const std::string& url, const std::string& code,
                                              const std::string& host,
                                              const std::string& version)>
      activateFunc;

  GuiOperations();
};

GuiOperations& guiOps();

}  // namespace korvane::gui
