// iis-register and service-recover through the command tree, with the IIS
// model answering "inspect" in process.
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/service_bindings.h"
#include "cli/cli_fixture.h"
#include "iis/install.h"
#include "iis/operations.h"
#include "iis/site_entries.h"
#include "nginx/operations.h"
#include "platform/hook.h"
#include "support/iis/iis_model.h"

namespace korvane::iis {
namespace {

using korvane::testing::IisModel;
using korvane::testing::IisModelSite;

constexpr const char* kRegistered =
    "IIS 精确绑定已授权。证书会转换为加密 PFX，更换此绑定后核验本机 TLS；失败恢复旧绑定，不重启其他网站。\n";

// Commands run through execute() with the nginx and IIS operations installed, while every request
// that reaches callIISFunc is answered by model_ and noted in actions_. A test shapes IIS by
// changing model_ before it runs a command, then checks the stored bindings through table().
class RegisterCliTest : public cli::testing::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // The https binding and the certificate added below share one thumbprint, forty times 'A', and
    // the store "My", so the binding points at a certificate the model holds. The 1 after the host
    // is sslFlags; the inspect error test sets it to 0 to be refused.
    model_ = IisModel::withSites({IisModelSite{
        "Shop", 1, "Started", "/srv/shop", {{"https", "*:443:shop.test", 1, std::string(40, 'A'), "My"}}, {}}});
    model_.addCertificate("My", {std::string(40, 'A'), std::string(64, 'a'), 0, "CA", true});
    installed_.emplace(nginx::installNginxOperations, installIISOperations);
  }
  // A failed load is reported as a test failure and gives an empty table, so callers never
  // dereference an error.
  agent::ServiceBindingTable table() {
    auto t = agent::loadServiceBindings();
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : agent::ServiceBindingTable{};
  }

  std::optional<platform::ScopedInstall> installed_;
  std::mutex mu_;
  IisModel model_;
  std::vector<std::string> actions_;
  // Keep this member last: the lambda uses mu_, model_ and actions_, and members are built in
  // order of declaration and destroyed in reverse, so those three outlive the override. The call
  // inside decltype is not evaluated; it only names the type that override returns.
  decltype(callIISFunc.override({})) iis_ = callIISFunc.override([this](const iisRequest& r) -> Result<iisResult> {
    std::lock_guard lock(mu_);
    // Noted before the model answers, so a refused request counts as well.
    actions_.push_back(r.Action);
    auto answer = model_.operate(toJson(r));
    // The inspect error test expects this prefix followed by the model's own text.
    if (!answer.ok) return fail("IIS local operation failed: exit status 1: " + answer.text);
    return readIISAnswer(answer.text, r.Password);
  });
};

TEST_F(RegisterCliTest, DefaultsAreAllAddressesPort443AndLoopbackCheck) {
  auto run = execute({"iis-register", "--domain", "shop.test", "--site", "Shop"});
  ASSERT_TRUE(run.status) << run.status.error().text();
  EXPECT_EQ(run.out, kRegistered);
  EXPECT_THAT(actions_, ::testing::ElementsAre("inspect"));
  // The table key must equal the id computed from site, address, port and domain, here with the
  // defaults "*" and 443.
  const std::string id = iisServiceBindingID("Shop", "*", 443, "shop.test");
  auto t = table();
  ASSERT_EQ(t.size(), 1u);
  ASSERT_TRUE(t.contains(id));
  const auto& b = t.at(id);
  EXPECT_EQ(b.Mode, "iis");
  EXPECT_EQ(b.Domain, "shop.test");
  EXPECT_EQ(b.IISSite, "Shop");
  EXPECT_EQ(b.IISIP, "*");
  EXPECT_EQ(b.IISPort, 443);
  EXPECT_EQ(b.VerifyAddress, "127.0.0.1:443");
  EXPECT_EQ(b.ConfigPath, "IIS/Shop");
  EXPECT_FALSE(b.IISCreate);
  EXPECT_FALSE(b.Auto);
}

TEST_F(RegisterCliTest, InspectErrorIsReturnedUnchangedAndNothingIsStored) {
  model_.sites[0].bindings[0].sslFlags = 0;
  auto run = execute({"iis-register", "--domain", "shop.test", "--site", "Shop"});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().text(),
            "IIS local operation failed: exit status 1: A host-specific SNI binding without Central Certificate "
            "Store is required.");
  // Stricter than an empty table: the refused registration must not even create the file.
  EXPECT_FALSE(std::filesystem::exists(agent::serviceBindingsPath()));
}

TEST_F(RegisterCliTest, CheckFailuresComeFirstAndAskNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--domain", "*.shop.test", "--site", "Shop"}, "an exact IIS site and literal domain are required"},
      {{"--domain", "shop.test", "--site", "Sh*p"}, "an exact IIS site and literal domain are required"},
      {{"--domain", "shop.test", "--site", "Shop", "--ip", "any"}, "IIS binding IP must be * or an IP address"},
      {{"--domain", "shop.test", "--site", "Shop", "--port", "0"}, "invalid IIS port"},
      {{"--domain", "shop.test", "--site", "Shop", "--verify-address", "10.0.0.1:443"},
       "IIS TLS verification must use a loopback IP:port"},
      {{"--domain", "shop.test", "--site", "Shop", "--verify-address", "localhost:443"},
       "IIS TLS verification must use a loopback IP:port"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"iis-register"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = execute(args);
    ASSERT_FALSE(run.status) << c.message;
    EXPECT_EQ(run.status.error().text(), c.message);
  }
  // Checked once after the loop, so a request made by any row would show here.
  EXPECT_TRUE(actions_.empty());
}

TEST_F(RegisterCliTest, SecondRegistrationReplacesTheFirst) {
  ASSERT_TRUE(execute({"iis-register", "--domain", "shop.test", "--site", "Shop"}).status);
  ASSERT_TRUE(
      execute({"iis-register", "--domain", "shop.test", "--site", "Shop", "--verify-address", "127.0.0.2:443"}).status);
  auto t = table();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t.begin()->second.VerifyAddress, "127.0.0.2:443");
}

TEST_F(RegisterCliTest, RecoveringAnUnknownBindingFails) {
  ASSERT_TRUE(execute({"iis-register", "--domain", "shop.test", "--site", "Shop"}).status);
  const std::string id = iisServiceBindingID("Shop", "*", 443, "shop.test");
  // Domain and id must both match: first a registered domain with an unknown id, then the
  // registered id under another domain. The pair's type comes from the first entry, two const
  // char*, hence c_str(); id outlives the loop.
  for (const auto& [domain, bindingId] : {std::pair{"shop.test", "unknown"}, {"other.test", id.c_str()}}) {
    auto run = execute({"service-recover", "--domain", domain, "--binding-id", bindingId});
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().text(), "binding not found");
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace korvane::iis
