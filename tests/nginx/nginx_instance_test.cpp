/*
 * Runs a real nginx through NginxInstance, once with daemon mode on and once with it off, and
 * follows one master process from start through reload to stop. Certificates show which state is
 * live: the test writes a leaf, starts or reloads, and then a TLS attempt must match that leaf's
 * fingerprint. A configuration that nginx rejects must come back as an error naming the bad
 * directive.
 */
#include "support/nginx_instance.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait_until.h"
#include "tx/tls_check.h"
#include "util/files.h"

namespace korvane::testing {
namespace {

// The file names match writeCert("site", ...), which runs before start so that nginx finds both
// files. The @...@ marks are left for start to fill in.
std::string tlsServer(const NginxInstance& nginx) {
  return "server {\n  listen 127.0.0.1:@PORT0@ ssl;\n  server_name site.test;\n"
         "  ssl_certificate " + nginx.path("certs/site.crt") + ";\n"
         "  ssl_certificate_key " + nginx.path("certs/site.key") + ";\n}\n"
         "server {\n  listen 127.0.0.1:@PORT1@;\n  root @PREFIX@/html;\n}\n";
}

Status servesCert(const NginxInstance& nginx, const TestCert& cert) {
  return tx::tlsAttempt(nginx.verifyAddress(), "site.test", util::certificateFingerprint(cert.der),
                        std::chrono::seconds(1));
}

class NginxInstanceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
  }
};

TEST_P(NginxInstanceTest, StartsReloadsAndStopsItsOwnMaster) {
  NginxInstance nginx({.daemon = GetParam()});
  auto first = makeLeaf({"site.test"});
  nginx.writeCert("site", first);
  auto started = nginx.start(tlsServer(nginx));
  ASSERT_TRUE(started) << started.error().text();
  int master = nginx.masterPid();
  ASSERT_GT(master, 0);
  // The master listens before it forks its worker.
  korvane::testing::waitUntil([&] { return !nginx.workerPids().empty(); }, std::chrono::seconds(20));
  EXPECT_EQ(nginx.workerPids().size(), 1u);
  EXPECT_TRUE(servesCert(nginx, first));

  auto second = makeLeaf({"site.test"});
  nginx.writeCert("site", second);
  auto reloaded = nginx.reload();
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  // The pid must not change: a reload that replaced the master would still serve the second leaf
  // below.
  EXPECT_EQ(nginx.masterPid(), master);
  EXPECT_TRUE(servesCert(nginx, second));

  nginx.stop();
  EXPECT_EQ(nginx.masterPid(), 0);
  // The second leaf was served a moment ago, so a failure now shows the listener is gone.
  EXPECT_FALSE(servesCert(nginx, second));
}

INSTANTIATE_TEST_SUITE_P(Daemon, NginxInstanceTest, ::testing::Bool());

TEST(NginxInstanceFailures, ABrokenConfigurationIsReported) {
  if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
  NginxInstance nginx;
  auto started = nginx.start("server { listen 127.0.0.1:@PORT0@; bogus_directive on; }\n");
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text().find("bogus_directive"), std::string::npos)
      << started.error().text();
}

}  // namespace
}  // namespace korvane::testing
