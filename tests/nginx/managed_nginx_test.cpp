// Managed deployments against a real nginx. Only blocks on port 80 can be
// managed and the snippet listens on port 443, so each test runs in a child
// process with a network namespace of its own: nothing binds on the host,
// and 127.0.0.1 there is private to the test.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/deploy_errors.h"
#include "agent/work_dir.h"
#include "nginx/discovery/registry_lookup.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/instance/binary_trust.h"
#include "nginx/instance/command.h"
#include "nginx/managed/managed.h"
#include "support/cert_factory.h"
#include "support/fake_clock.h"
#include "support/file_helpers.h"
#include "support/nginx_instance.h"
#include "support/nginx_wrapper.h"
#include "support/wait_until.h"
#include "tx/lock_dir.h"
#include "tx/tls_check.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

namespace fs = std::filesystem;
using korvane::testing::NginxInstance;
using korvane::testing::readAll;
using korvane::testing::TestCert;
using korvane::testing::WrapperStep;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kTlsAddress = "127.0.0.1:443";
constexpr tx::TlsVerifyTiming kQuick{std::chrono::milliseconds(15000),
                                     std::chrono::milliseconds(500), std::chrono::milliseconds(50)};
// Exactly one block, because ManagedNginx expects its scan to find a single site.
constexpr const char* kPlainServer = "server {\n    listen 80;\n    server_name example.test;\n}\n";

// Has the signature deployManagedWith takes for its verification step, and runs the real check
// with the timing above.
Status quickVerify(const NginxSettings& s, const std::string& name, const std::string& fp) {
  return tx::verifyServedCertificate(s.VerifyAddress, name, fp, kQuick);
}

bool loopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  // The structure is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
  // terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first, because the second ioctl sets the whole set and would
  // otherwise clear the others.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Runs body in a forked child inside a new network namespace; the child's
// failures are printed there and fail the test here.
void inPrivateNetwork(const std::function<void()>& body) {
  // Text still buffered at the fork would exist in both processes and be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit code 3 means the namespace could not be set up and the body did not run; 1 means the
    // body failed, 0 that it passed.
    int code = 3;
    // The namespace is changed before the body starts anything, so every process started there
    // inherits the private network.
    if (::unshare(CLONE_NEWNET) == 0 && loopbackUp()) {
      // Nothing may leave the child but its exit code.
      try {
        body();
      } catch (const std::exception& e) {
        // An escaping exception would unwind into the child's copy of the test runner, which would
        // then go on with the remaining tests.
        ADD_FAILURE() << "exception: " << e.what();
      }
      code = ::testing::Test::HasFailure() ? 1 : 0;
    }
    // _exit does not flush stdio, so this is done by hand. It also skips destructors, which keeps
    // the child from tearing down its copy of the fixture, whose files the parent still uses.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A crash in the child has no exit code, so it is told apart here before the code is read.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  ASSERT_NE(WEXITSTATUS(status), 3) << "no private network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

// When the transfer fails, error is set and status stays 0. Any HTTP answer, a 404 included,
// leaves error empty.
struct HttpAnswer {
  long status = 0;
  std::string body, location, error;
};

// libcurl takes any return value other than the number of bytes it handed over as a write error
// and aborts the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One GET with that Host header, no proxy, no redirect followed, no
// certificate check.
HttpAnswer httpGet(const std::string& url, const std::string& host) {
  HttpAnswer a;
  CURL* curl = curl_easy_init();
  if (!curl) return {.error = "curl_easy_init"};
  curl_slist* headers = curl_slist_append(nullptr, ("Host: " + host).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  if (CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK) {
    a.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    char* location = nullptr;
    // This is the absolute address a client would follow, or null without a redirect. The string
    // belongs to the handle, so it is copied before the cleanup.
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      a.location = location;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return a;
}

std::vector<std::string> snippetFiles(const std::string& managed) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code a missing directory gives an empty list instead of an exception, which is
  // what the failure tests meet if nothing was created. The order of entries is unspecified.
  for (const auto& e : fs::directory_iterator(managed + "/sites", ec))
    out.push_back(e.path().filename().string());
  return out;
}

// A real instance (in the child) serving example.test on plain HTTP, driven
// through the wrapper so a step can be made to fail.
class ManagedNginx {
 public:
  // A constructor cannot use ASSERT macros, since they return a value expression. Each failure is
  // therefore recorded and ready_ stays false, so a test must assert ready() before it uses the
  // object.
  explicit ManagedNginx(const korvane::testing::NginxWrapper& wrapper) {
    auto started = nginx_.start(kPlainServer);
    if (!started) {
      ADD_FAILURE() << started.error().text();
      return;
    }
    // The binary is the wrapper, while config and prefix are those of the running instance, so
    // commands issued for these settings can be counted or made to fail.
    settings_ = {wrapper.binary(), nginx_.config(), nginx_.prefix(), kTlsAddress};
    // Read before any deployment, as the reference for what a deployment adds and what a rollback
    // must bring back.
    configBefore_ = readAll(nginx_.config());
    auto sites = rescanNginxInstance(settings_);
    if (!sites || sites->sites.size() != 1) {
      ADD_FAILURE() << "scan: " << (sites ? "one site expected" : sites.error().text());
      return;
    }
    site_ = sites->sites.front();
    // The identifiers come from the scan, as they must match the block found in the configuration
    // on disk.
    binding_ = {.ID = site_.BindingID,
                .Domain = "example.test",
                .InstanceID = site_.InstanceID,
                .Mode = "http",
                .ConfigPath = site_.ConfigPath,
                .Settings = settings_,
                .Managed = true};
    ready_ = true;
  }
  bool ready() const { return ready_; }

  // Returns once the workers of the configuration before are gone, so every
  // later request meets the configuration the deployment left. A failed
  // deployment leaves the configuration it found, so nothing is awaited.
  Result<std::string> deploy(const TestCert& cert, const TestCert& ca, bool redirect) {
    db::Certificate r;
    r.Domain = "example.test";
    r.PublicKey = cert.chainPem(ca);
    r.PrivateKey = cert.keyPem;
    // The worker ids have to be taken before the deployment, because afterwards old and new
    // workers could not be told apart.
    const auto before = nginx_.workerPids();
    auto fp = deployManagedWith(redirect, runNginx, quickVerify, r, binding_);
    if (!fp) return fp;
    // Signal 0 only tests whether a process exists. A reload starts new workers while old ones may
    // still accept connections, and a request reaching one of those would see the earlier
    // configuration. The wait ends after ten seconds at the latest.
    korvane::testing::waitUntil(
        [&] { return std::ranges::none_of(before, [](int pid) { return ::kill(pid, 0) == 0; }); },
        std::chrono::seconds(10));
    return fp;
  }
  std::string httpURL(const std::string& path) const { return "http://127.0.0.1" + path; }
  std::string managed() const { return nginxManagedDir(settings_); }

  NginxInstance nginx_;
  NginxSettings settings_;
  NginxSite site_;
  NginxBinding binding_;
  std::string configBefore_;

 private:
  bool ready_ = false;
};

class ManagedNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the nginx wrapper must be owned by root";
    if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    // The deployment would refuse a wrapper that fails this check, for reasons that have nothing
    // to do with what is tested here.
    if (auto st = checkNginxBinaryTrust(wrapper_.binary()); !st)
      GTEST_SKIP() << "the build tree cannot hold a trusted binary: " << st.error().text();
  }

  agent::testing::InTempDir cwd_;
  korvane::testing::NginxWrapper wrapper_;
  // Declared before the leaves, which are signed with it while the members are being initialized.
  TestCert ca_ = korvane::testing::makeCA();
  // All three leaves carry the same names, so only the fingerprint tells which one is being
  // served.
  TestCert first_ = korvane::testing::makeLeaf({"example.test", "www.example.test"}, &ca_);
  TestCert second_ = korvane::testing::makeLeaf({"example.test", "www.example.test"}, &ca_);
  TestCert third_ = korvane::testing::makeLeaf({"example.test", "www.example.test"}, &ca_);
};

TEST_F(ManagedNginxTest, FirstDeploymentServesTlsAndRedirectsAllButTheChallenge) {
  inPrivateNetwork([&] {
    ManagedNginx m(wrapper_);
    ASSERT_TRUE(m.ready());
    auto fp = m.deploy(first_, ca_, true);
    ASSERT_TRUE(fp) << fp.error().text();
    EXPECT_EQ(*fp, util::certificateFingerprint(first_.der));

    auto snippets = snippetFiles(m.managed());
    ASSERT_EQ(snippets.size(), 1u);
    const std::string snippet = m.managed() + "/sites/" + snippets[0];
    const size_t open = static_cast<size_t>(m.site_.BlockOpen);
    // Guards the comparison below: BlockOpen must be the offset of the opening brace in the file
    // as it was before the deployment.
    ASSERT_EQ(m.configBefore_.at(open), '{');
    // The whole file is compared. One include line is inserted right after the brace, and every
    // byte before and after it must be unchanged.
    EXPECT_EQ(readAll(m.settings_.Config), m.configBefore_.substr(0, open + 1) + "\n    include " +
                                               snippet + "; # managed by brisval" +
                                               m.configBefore_.substr(open + 1));
    // The certificate directory is named after the first 16 characters of the snippet's file name.
    const std::string certDir = m.managed() + "/certs/" + snippets[0].substr(0, 16);
    EXPECT_THAT(certVersions(certDir), ElementsAre(1));
    EXPECT_TRUE(tx::verifyServedCertificate(kTlsAddress, "example.test", *fp, kQuick));
    // The lock is held only during the deployment; one left behind would stand in the way of the
    // next.
    EXPECT_FALSE(fs::exists(tx::lockDirPath(m.settings_)));
    // The configuration is tested once before anything is written and once with the new files in
    // place, and only then reloaded.
    EXPECT_EQ(wrapper_.calls("test"), 2);
    EXPECT_EQ(wrapper_.calls("reload"), 1);

    // Written after the deployment and without another reload, since nginx reads the token from
    // disk on each request.
    korvane::testing::writeAll(managedChallengeDir(m.managed()) + "/tok-123", "tok-123.key\n");
    auto challenge = httpGet(m.httpURL("/.well-known/acme-challenge/tok-123"), "example.test");
    EXPECT_EQ(challenge.status, 200) << challenge.error;
    EXPECT_EQ(challenge.body, "tok-123.key\n");

    // The exemption covers the challenge directory alone: another path under .well-known is
    // redirected too, and the query string must survive.
    for (const std::string path : {"/", "/shop/cart?id=7", "/.well-known/other"}) {
      auto page = httpGet(m.httpURL(path), "example.test");
      EXPECT_EQ(page.status, 301) << path << " " << page.error;
      EXPECT_EQ(page.location, "https://example.test" + path);
    }
    auto overTls = httpGet("https://127.0.0.1:443/", "example.test");
    EXPECT_TRUE(overTls.error.empty()) << overTls.error;
    // A redirect in the TLS block would send clients round in a loop. Any other status will do, as
    // no page is set up for this site.
    EXPECT_NE(overTls.status, 301);
  });
}

TEST_F(ManagedNginxTest, ThirdDeploymentKeepsTheTwoNewestVersions) {
  inPrivateNetwork([&] {
    ManagedNginx m(wrapper_);
    ASSERT_TRUE(m.ready());
    for (const TestCert* c : {&first_, &second_, &third_}) {
      auto fp = m.deploy(*c, ca_, false);
      ASSERT_TRUE(fp) << fp.error().text();
    }
    auto snippets = snippetFiles(m.managed());
    // Repeated deployments reuse one snippet and do not add another for the same site.
    ASSERT_EQ(snippets.size(), 1u);
    const std::string certDir = m.managed() + "/certs/" + snippets[0].substr(0, 16);
    // Each deployment adds the next version number, so after three of them version 1 is removed,
    // and 2 stays beside the current 3.
    EXPECT_THAT(versionDirs(certDir), ElementsAre(2, 3));
    EXPECT_TRUE(tx::verifyServedCertificate(kTlsAddress, "example.test",
                                            util::certificateFingerprint(third_.der), kQuick));
    // Without the redirect, plain HTTP keeps answering.
    auto page = httpGet(m.httpURL("/"), "example.test");
    EXPECT_TRUE(page.error.empty()) << page.error;
    EXPECT_NE(page.status, 301);
  });
}

struct NginxFailure {
  std::string name;
  std::string action;
  WrapperStep step;
  int call;
  std::string reason;

  // Without this, a failing case would be printed as the raw bytes of the structure.
  friend void PrintTo(const NginxFailure& c, std::ostream* os) { *os << c.name; }
};

// Inherits the skips and certificates of the fixture above and adds only the table row as
// parameter.
class ManagedNginxFailure : public ManagedNginxTest,
                            public ::testing::WithParamInterface<NginxFailure> {};

// Whatever step fails, the configuration, the served site and the managed directory must end up as
// before, with the lock released.
TEST_P(ManagedNginxFailure, LeavesThePlainSiteAsItWas) {
  const NginxFailure& c = GetParam();
  inPrivateNetwork([&] {
    ManagedNginx m(wrapper_);
    ASSERT_TRUE(m.ready());
    // A check that must fail reaches its deadline on the clock.
    korvane::testing::FakeClock clock;
    clock.skipPauses();
    // Set only once the instance is up and scanned, just before the deployment whose step is to
    // fail.
    wrapper_.set(c.action, c.step, c.call);
    auto fp = m.deploy(first_, ca_, true);
    ASSERT_FALSE(fp);
    // The code names the step that failed, and the text must also say that the earlier files were
    // put back.
    EXPECT_EQ(agent::reasonCodeFor(fp.error()), c.reason);
    EXPECT_THAT(fp.error().text(), HasSubstr("; previous files restored"));

    EXPECT_EQ(readAll(m.settings_.Config), m.configBefore_);
    EXPECT_TRUE(snippetFiles(m.managed()).empty());
    // The certs directory may be absent or hold directories without versions. Both are accepted,
    // as long as no certificate version remains.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(m.managed() + "/certs", ec))
      EXPECT_TRUE(versionDirs(e.path().string()).empty()) << e.path();
    EXPECT_FALSE(fs::exists(tx::lockDirPath(m.settings_)));
    // Unchanged files are not enough: the running nginx has to answer on port 80 without the
    // redirect as well.
    auto page = httpGet(m.httpURL("/"), "example.test");
    EXPECT_TRUE(page.error.empty()) << page.error;
    EXPECT_NE(page.status, 301);
    // A single attempt, since failure is the expected result and retries would only wait for it.
    EXPECT_FALSE(tx::tlsAttempt(kTlsAddress, "example.test",
                                util::certificateFingerprint(first_.der),
                                std::chrono::milliseconds(500)));
  });
}

// The first configuration test comes before writing, so failing call 2 hits the one that sees the
// new files. A reload that changes nothing is not noticed at that step, and only the TLS check
// finds that the new certificate is not served. The row names become part of the test names, so
// they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, ManagedNginxFailure,
    ::testing::Values(
        NginxFailure{"TestFailsAfterWriting", "test", WrapperStep::Fail, 2, "nginx_config_failed"},
        NginxFailure{"ReloadFails", "reload", WrapperStep::Fail, 1, "reload_failed"},
        NginxFailure{"ReloadChangesNothing", "reload", WrapperStep::Noop, 0, "tls_verify_failed"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace korvane::nginx
