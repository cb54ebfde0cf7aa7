// Shared by the IIS tests: each test works in a temporary directory of its
// own (the state paths are relative), with the log lines captured, and
// builds inventories from a few lines.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "iis/inventory.h"
#include "support/temp_dir.h"
#include "util/output.h"

namespace korvane::iis::testing {

class IisTest : public ::testing::Test {
 protected:
  IisTest() : savedCwd_(std::filesystem::current_path()), savedErr_(util::setStderrWriter(log_)) {
    std::filesystem::current_path(dir_.path());
  }
  ~IisTest() override {
    util::setStderrWriter(savedErr_);
    std::filesystem::current_path(savedCwd_);
  }
  std::string path(const std::string& rel) const { return dir_.path() + "/" + rel; }
  std::string logText() const { return log_->text(); }

  korvane::testing::TempDir dir_;

 private:
  std::filesystem::path savedCwd_;
  std::shared_ptr<util::StringWriter> log_ = std::make_shared<util::StringWriter>();
  std::shared_ptr<util::Writer> savedErr_;
};

inline iisInventoryBinding http(std::string info) {
  iisInventoryBinding b;
  b.Protocol = "http";
  b.BindingInformation = std::move(info);
  return b;
}

// An SNI binding with a found certificate in "My".
inline iisInventoryBinding https(std::string info, int64_t flags = 1, std::string store = "My",
                                 bool found = true) {
  iisInventoryBinding b;
  b.Protocol = "https";
  b.BindingInformation = std::move(info);
  b.SslFlags = flags;
  b.CertificateHash = std::string(40, 'A');
  b.CertificateStoreName = std::move(store);
  b.CertFound = found;
  if (found) {
    b.CertNotAfter = 1893456000000;
    b.CertIssuer = "Test CA";
  }
  return b;
}

inline iisInventorySite site(std::string name, std::vector<iisInventoryBinding> bindings,
                             std::string physicalPath = "", std::string state = "Started") {
  return {std::move(name), 1, std::move(state), std::move(physicalPath), std::move(bindings)};
}

inline iisInventory installed(std::vector<iisInventorySite> sites, bool rewrite = false) {
  return {true, "10.0", rewrite, std::move(sites)};
}

}  // namespace korvane::iis::testing
