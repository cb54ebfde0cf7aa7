// Instance, block and binding identifiers against an independent SHA-256,
// and which settings records name one installation.
#include "nginx/discovery/instance_identity.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nginx/shell_digest.h"

namespace korvane::nginx {
namespace {

using testing::shellDigest;

// Every expected identifier is recomputed from a printf format. The doubled backslash hands a
// literal \0 to printf, so instance and binding fields are joined by NUL bytes, while block fields
// are joined by a bar. Instance identifiers keep 24 characters of the digest, the other two keep
// 32.
TEST(InstanceIdentityTest, IdentifiersMatchTheirDigestDefinitions) {
  const std::vector<NginxSettings> settings = {
      {"/usr/sbin/nginx", "/etc/nginx/nginx.conf", "/etc/nginx", "127.0.0.1:443"},
      {"/usr/sbin/nginx", "/etc/nginx/nginx.conf", "/etc/nginx/", ""},
      {"/opt/a b/nginx", "/opt/a b/conf/nginx.conf", "", "[::1]:8443"},
      {"C:\\nginx\\nginx.exe", "C:\\nginx\\conf\\nginx.conf", "C:\\nginx", ""},
  };
  for (const auto& s : settings) {
    const std::string instance = nginxInstanceID(s);
    EXPECT_EQ(instance, shellDigest("%s\\0%s\\0%s", {s.Binary, s.Config, s.Prefix}).substr(0, 24))
        << s.Prefix;
    EXPECT_EQ(nginxBlockID(instance, s.Config, 12),
              shellDigest("%s|%s|%s", {instance, s.Config, "12"}).substr(0, 32));
    EXPECT_EQ(nginxSiteBindingID(instance, s.Config, 3, "Shop.A.TEST"),
              shellDigest("%s\\0%s\\0%s\\0%s", {instance, s.Config, "3", "Shop.A.TEST"}).substr(0, 32));
  }
  // The verify address is not part of the digest, so changing it must leave the identifier as it
  // was.
  NginxSettings other = settings[0];
  other.VerifyAddress = "127.0.0.1:8443";
  EXPECT_EQ(nginxInstanceID(other), nginxInstanceID(settings[0]));
  // The prefix is hashed as spelled: /etc/nginx and /etc/nginx/ name one directory but give two
  // identifiers.
  EXPECT_NE(nginxInstanceID(settings[1]), nginxInstanceID(settings[0]));
}

TEST(InstanceIdentityTest, SameInstallationAndItsScanLock) {
  const NginxSettings base{"/usr/sbin/nginx", "/etc/nginx/nginx.conf", "/etc/nginx", ""};
  struct Case {
    NginxSettings other;
    bool same;
  };
  // Only binary and config decide, after a textual cleanup of doubled slashes and dot segments.
  // Case counts, and a different prefix or verify address does not.
  const std::vector<Case> cases = {
      {{"/usr/sbin/nginx", "/etc/nginx/nginx.conf", "/srv", "127.0.0.1:1"}, true},
      {{"/usr/sbin//nginx", "/etc/nginx/./nginx.conf", "/etc/nginx/", ""}, true},
      {{"/usr/local/sbin/nginx", "/etc/nginx/nginx.conf", "/etc/nginx", ""}, false},
      {{"/usr/sbin/nginx", "/etc/nginx/other.conf", "/etc/nginx", ""}, false},
      {{"/usr/sbin/nginx", "/ETC/nginx/nginx.conf", "/etc/nginx", ""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameNginxInstall(base, c.other), c.same) << c.other.Binary << " " << c.other.Config;
    // The addresses are compared because two spellings of one installation must share the very
    // same lock object, or their scans would not exclude each other.
    EXPECT_EQ(&instanceScanLock(base) == &instanceScanLock(c.other), c.same) << c.other.Config;
  }
}

}  // namespace
}  // namespace korvane::nginx
