// The reload command beside a detected nginx binary: when it is replaced by
// the binary's path, and when an update is warned about.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/ops/nginx.h"
#include "certlist/reload_offer.h"
#include "certlist_fixture.h"

namespace korvane::certlist::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kFound[] = "/opt/nginx-1.24/sbin/nginx";

class ReloadOfferTest : public CertListTest {
 protected:
  void detect(std::string path) {
    // The earlier override ends first; ended after the new one is made, it
    // would put back what it replaced over the new one.
    detect_.reset();
    detect_.emplace(agent::nginxOps().detectNginxExecutableFunc.override(
        [path] { return path; }));
  }
  std::string stored() { return config::GetConfig("", "restart_cmd").value_or("<unreadable>"); }

  std::optional<decltype(agent::nginxOps().detectNginxExecutableFunc.override({}))> detect_;
};

struct OfferCase {
  const char* name;
  std::string before;  // written as the default-section line when not empty
  bool replaced;
};

class OfferTable : public ReloadOfferTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(OfferTable, OnlyTheDefaultCommandTakesTheFoundBinary) {
  const OfferCase& c = GetParam();
  writeConfig(c.before.empty() ? "" : "restart_cmd = " + c.before);
  detect(kFound);
  auto offer = MaybeAutoSetReloadCommand();
  EXPECT_EQ(offer.nginxFound, kFound);
  EXPECT_EQ(offer.changed, c.replaced);
  const std::string want = std::string("\"") + kFound + "\" -s reload";
  EXPECT_EQ(offer.newCmd, c.replaced ? want : "");
  EXPECT_EQ(stored(), c.replaced ? want : c.before);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OfferTable,
    ::testing::Values(OfferCase{"Unset", "", true},
                      OfferCase{"Default", "nginx -s reload", true},
                      OfferCase{"OperatorsRelative", "systemctl reload nginx", false},
                      OfferCase{"WithSlashes", "D:/bin/reload.bat", false},
                      OfferCase{"Absolute", "/usr/sbin/nginx -s reload", false},
                      OfferCase{"Backslashes", "C:\\nginx\\nginx.exe -s reload", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ReloadOfferTest, NothingChangesWithoutAnNginxBinary) {
  writeConfig("restart_cmd = nginx -s reload");
  detect("");
  auto offer = MaybeAutoSetReloadCommand();
  EXPECT_FALSE(offer.changed);
  EXPECT_EQ(offer.nginxFound, "");
  EXPECT_EQ(stored(), "nginx -s reload");
}

TEST_F(ReloadOfferTest, PreflightWarnsOnlyWhenTheCommandCannotWork) {
  writeConfig("restart_cmd =    ");
  detect(kFound);
  EXPECT_THAT(NginxReloadPreflight(), HasSubstr("当前未配置「默认重载命令」"));

  writeConfig("restart_cmd = nginx -s reload");
  EXPECT_EQ(NginxReloadPreflight(), "");
  detect("");
  EXPECT_THAT(NginxReloadPreflight(),
              HasSubstr("当前重载命令是 \"nginx -s reload\"（相对路径），且未在常见位置发现 nginx.exe。"));

  writeConfig("restart_cmd = /usr/sbin/nginx -s reload");
  EXPECT_EQ(NginxReloadPreflight(), "");
}

}  // namespace
}  // namespace korvane::certlist::testing
