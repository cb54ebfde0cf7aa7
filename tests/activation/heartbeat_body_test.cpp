// The heartbeat body is written without a JSON tree; the server must still
// receive exactly the bytes the tree would have given.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "activation/client.h"
#include "activation/records.h"

namespace korvane::activation {
namespace {

DomainEntry fullEntry(int i) {
  DomainEntry d;
  d.SafeDeploy = i % 2 == 0;
  d.BindingID = "binding-" + std::to_string(i);
  d.InstanceID = "3f9a1c0e5b7d2468";
  d.Mode = "nginx";
  d.ConfigPath = "C:\\nginx\\conf\\site.conf";
  d.Authorized = true;
  d.Reason = "该站点不能使用 HTTP 验证";
  d.Name = "site.example.com";
  d.HasLocalConfig = true;
  d.SafeNginx = i % 3 == 0;
  d.BlockID = "block-" + std::to_string(i);
  d.ServerNames = {d.Name, "www." + d.Name};
  d.Listens = {"443 ssl", "[::]:443 ssl"};
  d.Managed = true;
  d.AcmeHTTP = i % 2 == 1;
  d.AcmeHTTPEligible = true;
  d.CertNotAfter = -1797487262000 + i;
  d.CertIssuer = "R11";
  d.PrepareError = "nginx -t 检查未通过";
  return d;
}

HeartbeatRequest base() {
  HeartbeatRequest r;
  r.Version = "1.2.3";
  r.Platform = "linux";
  r.DeployProtocolVersion = 2;
  r.Capabilities = {"nginx", "pem"};
  r.ApprovalMode = "auto";
  r.System = {"Debian", "amd64"};
  r.CertCount = 7;
  r.PublishedChallenges = {"tok-1"};
  return r;
}

TEST(HeartbeatBody, IsTheTreeWritersTextByteForByte) {
  struct Case {
    const char* name;
    HeartbeatRequest request;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing set", HeartbeatRequest{}});
  cases.push_back({"no domains", base()});

  HeartbeatRequest full = base();
  full.Services = {{"nginx", "id", "1.25", "/usr/sbin/nginx", "/etc/nginx/nginx.conf", "", ""},
                   {"nginx", "", "", "", "", "/opt/", "nginx -V failed: \"x\"\n"}};
  for (int i = 0; i < 4; ++i) full.Domains.push_back(fullEntry(i));
  full.Domains.push_back(DomainEntry{});  // every omitted key left out
  cases.push_back({"services and domains", full});

  HeartbeatRequest odd = base();
  DomainEntry d;
  d.Name = std::string("quote\" back\\ slash / tab\t nl\n nul") + '\0' + " bell\x07 del\x7f bs\b ff\f cr\r us\x1f";
  d.Reason = "bad UTF-8 \xff\xfe and a cut \xe8\xa1";
  d.ServerNames = {"", "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x94\x92"};
  d.CertIssuer = "\xed\xa0\x80 surrogate";
  d.PrepareError = std::string(5000, 'x');
  odd.Domains = {d};
  odd.Capabilities = {};
  odd.PublishedChallenges = {"a\"b", "\x01"};
  cases.push_back({"text that needs escaping or replacing", odd});

  for (const auto& c : cases)
    EXPECT_EQ(heartbeatBody(c.request), compact(toJson(c.request))) << c.name;
}

TEST(HeartbeatBody, FromPartsIsTheBuiltRequestsText) {
  std::vector<DomainEntry> domains;
  for (int i = 0; i < 3; ++i) domains.push_back(fullEntry(i));
  const std::vector<ServiceReport> services = {
      {"nginx", "id", "1.25", "/usr/sbin/nginx", "/etc/nginx/nginx.conf", "", ""}};
  for (const char* mode : {"auto", "local", "other"})
    EXPECT_EQ(BuildHeartbeatBody("1.2.3", mode, services, domains, {"tok-1", "tok-2"}),
              compact(toJson(BuildHeartbeatRequest("1.2.3", mode, services, domains,
                                                   {"tok-1", "tok-2"}))))
        << mode;
}

}  // namespace
}  // namespace korvane::activation
