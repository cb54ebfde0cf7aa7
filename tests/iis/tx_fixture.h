// Shared by the IIS transaction tests: an IIS model in process behind the
// operations (every request recorded), a real TLS listener on 127.0.0.1 that
// serves whatever certificate the model has bound for the server name, and
// a site "Shop" whose SNI binding *:443:shop.test serves the old
// certificate from "My".
#pragma once

#include <chrono>
#include <functional>
#include <utility>
#include <mutex>
#include <string>
#include <vector>

#include "agent/service_bindings.h"
#include "iis/iis_test_util.h"
#include "iis/operations.h"
#include "iis/site_entries.h"
#include "support/cert_factory.h"
#include "support/iis/iis_model.h"
#include "support/iis/model_tls_server.h"
#include "tx/tls_check.h"

namespace korvane::iis::testing {

using korvane::testing::IisModel;
using korvane::testing::IisModelSite;
using korvane::testing::TestCert;

inline std::string upperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class IisTxTest : public IisTest {

 public:
  IisTxTest() {
    model_ = IisModel::withSites({IisModelSite{
        "Shop", 1, "Started", "/srv/shop",
        {{"http", "*:80:shop.test"}, {"https", "*:443:shop.test", 1, oldModel().thumbprint, "My"}}, {}}});
    model_.addCertificate("My", oldModel());
    model_.sni.push_back({"shop.test", 443, oldModel().thumbprint, "My"});
    tls_.addKeyPair(old_.certPem, old_.keyPem);
    tls_.addKeyPair(new_.certPem, new_.keyPem);
  }

  korvane::testing::IisModelCert oldModel() const {
    return korvane::testing::modelCertFromDer(old_.der, 1893456000000, "Test CA");
  }
  std::string newFingerprint() const { return korvane::testing::modelCertFromDer(new_.der, 0, "").fingerprint; }
  std::string newThumbprint() const { return korvane::testing::modelCertFromDer(new_.der, 0, "").thumbprint; }
  std::string chain() const { return new_.chainPem(ca_); }

  agent::ServiceBinding binding(bool create = false) const {
    agent::ServiceBinding b;
    b.Domain = create ? "new.test" : "shop.test";
    b.Mode = agent::kServiceModeIIS;
    b.VerifyAddress = tls_.address();
    b.IISSite = "Shop";
    b.IISIP = "*";
    b.IISPort = 443;
    b.ConfigPath = "IIS/Shop";
    b.IISCreate = create;
    b.ID = create ? iisBindingID("Shop", "new.test") : iisServiceBindingID("Shop", "*", 443, "shop.test");
    return b;
  }

  // The thumbprint the model's HTTP.sys table binds for a host.
  std::string bound(const std::string& host) {
    std::lock_guard lock(mu_);
    for (const auto& e : model_.sni)
      if (e.host == host) return upperCase(e.thumbprint);
    return "";
  }
  std::vector<std::string> actions() {
    std::lock_guard lock(mu_);
    return actions_;
  }
  void failAction(const std::string& action, const std::string& message) {
    std::lock_guard lock(mu_);
    model_.failures[action] = message;
  }
  IisModel model() {
    std::lock_guard lock(mu_);
    return model_;
  }
  template <class F>
  void changeModel(F f) {
    std::lock_guard lock(mu_);
    f(model_);
  }

  // The one TLS check of the transactions, with short limits.
  static Status shortCheck(const std::string& address, const std::string& name,
                           const std::string& fp) {
    using namespace std::chrono_literals;
    return tx::verifyServedCertificate(address, name, fp, {700ms, 300ms, 30ms});
  }
  // shortCheck, after onFirstCheck the first time.
  tx::TlsCheck verifier() {
    return [this](const std::string& address, const std::string& name, const std::string& fp) {
      if (onFirstCheck) std::exchange(onFirstCheck, nullptr)();
      return shortCheck(address, name, fp);
    };
  }
  std::function<void()> onFirstCheck;

  std::mutex mu_;
  IisModel model_;
  std::vector<std::string> actions_;
  std::vector<iisRequest> requests_;
  TestCert ca_ = korvane::testing::makeCA();
  TestCert old_ = korvane::testing::makeLeaf({"shop.test", "new.test"}, &ca_);
  TestCert new_ = korvane::testing::makeLeaf({"shop.test", "new.test"}, &ca_);
  korvane::testing::ModelTlsServer tls_{[this](const std::string& name) { return bound(name); }};
  decltype(callIISFunc.override({})) iis_ = callIISFunc.override([this](const iisRequest& r) -> Result<iisResult> {
    std::lock_guard lock(mu_);
    actions_.push_back(r.Action);
    requests_.push_back(r);
    // The script reads the password from its own file.
    auto request = toJson(r);
    if (!r.Password.empty()) request["password"] = r.Password;
    auto answer = model_.operate(request);
    if (!answer.ok) return fail("IIS local operation failed: exit status 1: " + answer.text);
    return readIISAnswer(answer.text, r.Password);
  });
  decltype(tx::verifyServedCertificateFunc.override({})) tlsCheck_ =
      tx::verifyServedCertificateFunc.override(shortCheck);
};

}  // namespace korvane::iis::testing
