// A device double over HTTPS with a test CA, and a client set up to trust
// that CA, for the REST, state and task tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pfsense/client.h"
#include "pfsense/device_ops.h"
#include "pfsense/rest.h"
#include "support/cert_factory.h"
#include "support/file_helpers.h"
#include "support/pfsense/pfsense_double.h"
#include "support/temp_dir.h"

namespace korvane::pfsense::testing {

using korvane::testing::PfCert;
using korvane::testing::PfSenseDouble;

// Both methods of the store hold mu_ for their whole body, so calls from several threads cannot
// see a half-written map.
class MemoryStore : public StateStore {
 public:
  Result<std::string> Get(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    // A key that was never saved reads as an empty string, not as an error.
    return it == values_.end() ? std::string() : it->second;
  }
  Status Save(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    values_[key] = value;
    return {};
  }
  // Hands out a copy taken under the lock, so a test can search or even change it without touching
  // the store.
  std::map<std::string, std::string> values() {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

class DeviceFixture {
 public:
  // A failed start is recorded as a test failure and leaves device_ null. device() and config()
  // dereference it, so they need a start that worked.
  DeviceFixture()
      : ca_(korvane::testing::makeCA("Device Test CA")),
        serverCert_(makeServerCert(ca_)) {
    caFile_ = dir_.write("ca.pem", ca_.certPem);
    auto started = PfSenseDouble::start({serverCert_.cert.get(), serverCert_.key.get()});
    if (!started) ADD_FAILURE() << started.error().text();
    else device_ = std::move(*started);
  }

  PfSenseDouble& device() { return *device_; }
  // Another device that the same clients trust.
  std::unique_ptr<PfSenseDouble> anotherDevice() const {
    // Reuses the first double's certificate and key, so caFile_ verifies this one too.
    auto started = PfSenseDouble::start({serverCert_.cert.get(), serverCert_.key.get()});
    if (!started) ADD_FAILURE() << started.error().text();
    return started ? std::move(*started) : nullptr;
  }
  const std::string& caFile() const { return caFile_; }

  ClientConfig config() const {
    ClientConfig c;
    c.BaseURL = device_->url();
    c.APIKey = "test-api-key-0001";
    c.Timeout = std::chrono::milliseconds(5000);
    // Two retries after the first try: a request reaches the device three times at most.
    c.Retries = 2;
    c.Backoff = std::chrono::milliseconds(20);
    c.TLS = TLSConfig{caFile_};
    return c;
  }
  Client client() const { return NewClient(config()); }
  // config() pointed at the section's address and key.
  ClientConfig configFor(const PfSenseSection& s) const {
    ClientConfig c = config();
    c.BaseURL = s.APIURL;
    c.APIKey = s.APIKey;
    return c;
  }
  // Clients the code under test makes for a section trust the double's CA.
  decltype(newPfSenseClient.override({})) trustingClients() {
    // The lambda keeps this pointer, so the fixture must outlive the use of the override.
    return newPfSenseClient.override([this](const PfSenseSection& s) { return NewClient(configFor(s)); });
  }

 private:
  static korvane::testing::TestCert makeServerCert(const korvane::testing::TestCert& ca) {
    korvane::testing::CertSpec want;
    want.commonName = "pfsense.test";
    want.dnsNames = {"localhost"};
    // The host name check needs the address itself in the certificate when a URL holds an IP
    // address.
    want.ipAddresses = {"127.0.0.1"};
    return korvane::testing::makeCert(want, &ca);
  }

  korvane::testing::TempDir dir_;
  // Must stay above serverCert_: members are built in declaration order, and makeServerCert reads
  // ca_.
  korvane::testing::TestCert ca_;
  korvane::testing::TestCert serverCert_;
  std::string caFile_;
  // Declared last so that it is destroyed first, before the certificate and key whose raw pointers
  // it was given.
  std::unique_ptr<PfSenseDouble> device_;
};

}  // namespace korvane::pfsense::testing
