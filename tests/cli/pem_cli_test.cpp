// pem-register and service-recover through the command tree, and a real
// nginx registered as a PEM service and deployed to by the daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/ops/nginx.h"
#include "agent/ops/service_bindings.h"
#include "agent/result_queue.h"
#include "agent/service_bindings.h"
#include "agent/task_road.h"
#include "cli/child_process.h"
#include "cli/cli_fixture.h"
#include "nginx/managed/binding_resolve.h"
#include "nginx/instance/settings.h"
#include "pem/pem_deploy.h"
#include "platform/process.h"
#include "support/cert_factory.h"
#include "support/file_helpers.h"
#include "support/mirvo/mirvo_double.h"
#include "support/nginx_instance.h"
#include "tx/lock_dir.h"
#include "util/files.h"
#include "support/proc_scan.h"
#include "support/wait_until.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::NginxInstance;
using korvane::testing::TestCert;
using testing::ChildProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::readText;

// Tests registration and recovery of PEM service bindings at two levels. The in-process tests run
// commands through the CLI fixture, with the validate and recover hooks set to the real pem
// functions, and read the stored bindings back as JSON. The daemon tests copy the built program
// into a temporary tree, pair it with a server double, register a private nginx, and judge a
// deployment by the files on disk, the lock directory, the backup journals, the reported results
// and the certificate openssl is served. Both levels share one argument builder, and registration
// comes first because it creates the binding id that service-recover needs.
constexpr const char* kRegistered =
    "PEM 服务已授权；服务器只能唤醒此绑定，不能更换本机命令或路径。只有实际 TLS "
    "指纹匹配才报告成功。\n";
constexpr const char* kRecovered = "本机服务事务已恢复并验证 TLS。\n";
constexpr const char* kNothingToRecover =
    "没有需要恢复的中断事务：未改动任何文件，也未做任何核验。\n";

// The command line that registers a PEM service; the arguments of each
// command follow its binary.
std::vector<std::string> registerArgs(const std::string& domain, const std::string& config,
                                      const NginxInstance::CertFiles& files,
                                      const std::vector<std::string>& check,
                                      const std::vector<std::string>& reload,
                                      const std::string& verifyAddress) {
  // check and reload each need at least one element, since element 0 is taken as the binary
  // without a size test.
  std::vector<std::string> args = {
      "pem-register", "--domain",       domain,  "--service-config", config,
      "--cert",       files.cert,       "--key", files.key,          "--verify-address",
      verifyAddress,  "--check-binary", check[0]};
  // Each argument gets a flag of its own: {"/usr/bin/cat", "-t", cfg} becomes --check-binary
  // /usr/bin/cat --check-arg -t --check-arg cfg. An argument with a comma or a leading dash
  // therefore travels as one whole value.
  for (size_t i = 1; i < check.size(); ++i) args.insert(args.end(), {"--check-arg", check[i]});
  // The reload part stays last. With a bare reload binary the final two elements are
  // --reload-binary and its value, and a test below cuts exactly those off.
  args.insert(args.end(), {"--reload-binary", reload[0]});
  for (size_t i = 1; i < reload.size(); ++i) args.insert(args.end(), {"--reload-arg", reload[i]});
  return args;
}

// The top-level keys are the binding ids. Empty text gives an empty object instead of a parse
// exception, so a caller's size check fails with a readable count.
nlohmann::json storedBindings(const std::string& path) {
  auto text = readText(path);
  return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
}

// ---------------------------------------------------------------- in process

class PemRegisterCliTest : public testing::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    fs::create_directories(path("srv"));
    config_ = dir_.write("srv/svc.conf", "listen 8443;\n");
    // Registration is expected to succeed although these files hold plain words and no PEM data.
    files_ = {dir_.write("srv/cert.pem", "cert"), dir_.write("srv/key.pem", "key")};
  }
  std::vector<std::string> args(const std::vector<std::string>& check,
                                const std::vector<std::string>& reload = {"/usr/bin/true"}) const {
    return registerArgs("svc.example.test", config_, files_, check, reload, "127.0.0.1:8443");
  }
  nlohmann::json stored() const { return storedBindings(path("config/service-bindings.json")); }

  // decltype names the type that override returns without running the call inside it. Holding the
  // result as a member puts the hook in place before SetUp and before the first command.
  decltype(agent::serviceOps().validatePemSettingsFunc.override({})) validate_ =
      agent::serviceOps().validatePemSettingsFunc.override(pem::validatePem);
  // A test that needs a different recovery puts its own override on top of this one.
  decltype(agent::serviceOps().recoverPemServiceFunc.override({})) recover_ =
      agent::serviceOps().recoverPemServiceFunc.override(pem::recoverPemService);
  std::string config_;
  NginxInstance::CertFiles files_;
};

TEST_F(PemRegisterCliTest, KeepsRepeatedCommandArgumentsVerbatimAndInOrder) {
  // cat accepts -t and can read the config file, so the check succeeds while its arguments look
  // like those of an nginx test.
  auto run = execute(
      args({"/usr/bin/cat", "-t", config_}, {"/usr/bin/env", "-s", "reload", "a,b", "--x=1"}));
  ASSERT_TRUE(run.status) << run.status.error().text() << run.err;
  EXPECT_EQ(run.out, kRegistered);
  auto doc = stored();
  ASSERT_EQ(doc.size(), 1u);
  const auto& b = doc.begin().value();
  EXPECT_EQ(b["mode"], "pem");
  EXPECT_EQ(b["verifyAddress"], "127.0.0.1:8443");
  EXPECT_EQ(b["check"]["args"], nlohmann::json({"-t", config_}));
  // A list split at commas would show "a,b" as two entries, and a parser that looked inside the
  // values would take --x=1 for a flag of its own.
  EXPECT_EQ(b["reload"]["args"], nlohmann::json({"-s", "reload", "a,b", "--x=1"}));
}

TEST_F(PemRegisterCliTest, RefusesWithTheReasonAndStoresNothing) {
  std::string big;
  // One digit is added per pass until the text is 5000 long, so position n holds n % 10 and a
  // shifted or wrongly cut output is visible.
  for (int i = 0; big.size() < 5000; ++i) big += std::to_string(i % 10);
  const std::string bigFile = dir_.write("srv/big.txt", big);
  const std::string script = dir_.write("srv/reload", "#!/bin/sh\nexit 0\n", 0755);
  // The default reload has no arguments, so dropping the last two elements removes --reload-binary
  // together with its value.
  auto missingReload = args({"/usr/bin/true"});
  missingReload.resize(missingReload.size() - 2);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    bool prefixOnly = false;  // the rest is the program's own text
  };
  // In the printf case, %d rejects "x", so printf writes -t|-c| and exits with 1; its own
  // complaint follows, hence the prefix match. In the cat case the 5000 digits come out before the
  // missing file makes cat fail, and the message keeps the first 2048 of them, which leaves no
  // room for cat's complaint.
  const std::vector<Case> cases = {
      {"missing --reload-binary", missingReload, "--reload-binary is required"},
      {"the check program sees -t and -c in that order",
       args({"/usr/bin/printf", "%s|%s|%d", "-t", "-c", "x"}),
       "local service command failed: exit status 1: -t|-c|", true},
      {"failing check's output cut to 2048 bytes", args({"/usr/bin/cat", bigFile, path("none")}),
       "local service command failed: exit status 1: " + big.substr(0, 2048)},
      {"shell as check", args({"/bin/sh", "-c", "true"}), agent::kInterpreterRefused},
      {"script as reload", args({"/usr/bin/true"}, {script}), agent::kScriptRefused},
      {"wildcard domain",
       registerArgs("*.example.test", config_, files_, {"/usr/bin/true"}, {"/usr/bin/true"},
                    "127.0.0.1:8443"),
       "invalid domain"},
  };
  // The cases share one fixture, so a binding stored by one of them would also break the file
  // check of those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = execute(c.args);
    ASSERT_FALSE(run.status);
    if (c.prefixOnly) {
      EXPECT_THAT(run.status.error().text(), ::testing::StartsWith(c.message));
    } else {
      EXPECT_EQ(run.status.error().text(), c.message);
    }
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(path("config/service-bindings.json")));
  }
}

TEST_F(PemRegisterCliTest, ServiceRecoverOfAnUnknownBindingFailsAndPrintsNothing) {
  ASSERT_TRUE(execute(args({"/usr/bin/true"})).status);
  const std::string id = stored().begin().key();
  // Each pair has one wrong half: the right domain with an unknown id, then the real id under
  // another domain. Both get the same error, so a valid id is not enough without its domain.
  for (auto [domain, bindingId] : {std::pair{std::string("svc.example.test"), std::string("abc")},
                                   std::pair{std::string("other.example.test"), id}}) {
    auto run = execute({"service-recover", "--domain", domain, "--binding-id", bindingId});
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().text(), "binding not found");
    EXPECT_EQ(run.out, "");
  }
  // With both halves right the command succeeds even though there is nothing to recover.
  auto run = execute({"service-recover", "--domain", "svc.example.test", "--binding-id", id});
  ASSERT_TRUE(run.status) << run.status.error().text();
  EXPECT_EQ(run.out, kNothingToRecover);
}

// service-recover prints what the target's recovery did: a lock it removed
// is named, never reported as nothing, and TLS is claimed only when checked.
TEST_F(PemRegisterCliTest, ServiceRecoverPrintsWhatTheRecoveryDid) {
  using agent::Recovered;
  ASSERT_TRUE(execute(args({"/usr/bin/true"})).status);
  const std::string id = stored().begin().key();
  const std::string lock = path("srv/b.json.lock");
  // The second argument of finished decides the claim about TLS: true gives the verified text,
  // false the sentence saying that TLS was not checked.
  const std::vector<std::pair<Recovered, std::string>> cases = {
      {Recovered::removed(Recovered::Kind::LockRemoved, lock),
       "事务在日志持久化之前中断，尚未改动证书或配置文件；已删除它留下的锁：\n  " + lock + "\n"},
      {Recovered::removed(Recovered::Kind::StaleLockRemoved, lock),
       "事务此前已恢复完成，只余下它的锁；未改动其他文件，也未做任何核验；已删除该锁：\n  " +
           lock + "\n"},
      {Recovered::finished(true, true), kRecovered},
      {Recovered::finished(true, false), "本机服务事务已恢复；未验证 TLS（没有需要核验的证书）。\n"},
  };
  for (const auto& [done, text] : cases) {
    SCOPED_TRACE(text);
    // Stands in for the fixture's recovery during one pass of the loop. It ignores the binding and
    // returns the prepared value, so the printed text can come from nothing but that value.
    auto hold = agent::serviceOps().recoverPemServiceFunc.override(
        [done](const agent::ServiceBinding&) -> Result<Recovered> { return done; });
    auto run = execute({"service-recover", "--domain", "svc.example.test", "--binding-id", id});
    ASSERT_TRUE(run.status) << run.status.error().text();
    EXPECT_EQ(run.out, text);
  }
}

// Recovery claims no check it did not make, and a service whose
// configuration is gone is an error.
TEST_F(PemRegisterCliTest, ServiceRecoverOfAServiceWhoseConfigurationIsGoneFails) {
  ASSERT_TRUE(execute(args({"/usr/bin/true"})).status);
  const std::string id = stored().begin().key();
  // Removed after registration, so that the binding is still found and the error comes from the
  // recovery itself.
  fs::remove(config_);
  auto run = execute({"service-recover", "--domain", "svc.example.test", "--binding-id", id});
  ASSERT_FALSE(run.status);
  EXPECT_THAT(run.status.error().text(), ::testing::StartsWith("nginx config: "));
  EXPECT_EQ(run.out, "");
}

// Registers one domain twice, as an nginx binding and as a PEM service, then hands over a task
// that names neither. The task must be reported as failed instead of going to one of the two by
// guess.
TEST_F(PemRegisterCliTest, AServiceBesideAnNginxBindingNeedsTheTaskToNameIt) {
  if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
  auto section = agent::nginxOps().nginxSettingsFunc.override(nginx::nginxSettings);
  auto binding = agent::nginxOps().resolveTaskNginxBindingFunc.override(nginx::resolveTaskBinding);
  // The instance has to be running before nginx-register, which is given its binary, config,
  // prefix and address.
  NginxInstance nginx;
  const TestCert cert = korvane::testing::makeLeaf({"svc.example.test"});
  auto files = nginx.writeCert("svc", cert);
  ASSERT_TRUE(
      nginx.start("server {\n  listen 127.0.0.1:@PORT0@ ssl;\n  server_name "
                  "svc.example.test;\n  ssl_certificate " +
                  files.cert + ";\n  ssl_certificate_key " + files.key + ";\n}\n"));
  auto nginxRun =
      execute({"nginx-register", "--domain", "svc.example.test", "--cert", files.cert, "--key",
               files.key, "--nginx-binary", nginx.binary(), "--nginx-config", nginx.config(),
               "--nginx-prefix", nginx.prefix(), "--verify-address", nginx.verifyAddress()});
  ASSERT_TRUE(nginxRun.status) << nginxRun.status.error().text();
  ASSERT_TRUE(execute(args({"/usr/bin/true"})).status);

  // Declared before the hook that captures it by reference, so it outlives the hook.
  std::vector<activation::DeployResultRequest> sent;
  auto report = agent::reportDeployResultFunc.override(
      [&](const activation::Credentials&, const activation::DeployResultRequest& r) -> Status {
        sent.push_back(r);
        return {};
      });
  // No binding id is set on the task, which is the condition under test.
  activation::PendingTask task;
  task.TaskId = 5;
  task.Domain = "svc.example.test";
  task.ExpectedFingerprint = std::string(64, 'a');
  // runClaim is expected to return true although the deployment fails, because the failure is
  // delivered as a report; the outcome is read from the captured request.
  EXPECT_TRUE(agent::runClaim({"http://127.0.0.1:9", "kid", "s"}, task, agent::claimServiceTask(task)));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Status, "failed");
  EXPECT_EQ(sent[0].ReasonCode, "binding_invalid");
  EXPECT_EQ(sent[0].ErrorMessage, "multiple local services require bindingId");
}

// ---------------------------------------------------------------- daemon

const activation::ActivateResponse kCreds{"kid-1", "secret-1", 5};

using korvane::testing::processesWithArgument;

// The real program, the server double and a private nginx whose certificate
// files the PEM service binding names.
class PemDaemonTest : public ::testing::Test {
 protected:
  // The order matters: the directories come before the copy into bin, the certificate files before
  // the nginx config that names them, and the server double before the pairing that contacts it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private nginx runs its workers as root";
    if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    for (const char* d : {"bin", "home", "tmp", "work"})
      fs::create_directories(dir_.path() + "/" + d);
    fs::copy_file(KORVANE_BIN, bin());
    auto started = korvane::testing::MirvoDouble::start();
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);

    files_ = nginx_.writeCert("site", oldCert_, &ca_);
    ASSERT_TRUE(
        nginx_.start("server {\n  listen 127.0.0.1:@PORT0@ ssl default_server;\n"
                     "  server_name example.test;\n  ssl_certificate " +
                     files_.cert + ";\n  ssl_certificate_key " + files_.key + ";\n}\n"));
    // Kept as bytes so that a rollback can be compared exactly, not just by certificate.
    oldCertBytes_ = readText(files_.cert);
    oldKeyBytes_ = readText(files_.key);

    server_->acceptCode("AB12", kCreds);
    // Pairs through the copied program in the work directory, the same one the daemon later starts
    // in.
    auto paired = run({"activate", "--url", server_->url(), "--code", "AB12"});
    ASSERT_EQ(paired.exitCode, 0) << paired.errorOutput;
  }

  std::string bin() const { return dir_.path() + "/bin/korvane"; }
  // Without a name this yields the work directory itself, with a trailing slash.
  std::string work(const std::string& name = "") const { return dir_.path() + "/work/" + name; }
  // HOME and TMPDIR point into the temporary tree, and the same list serves single commands and
  // the daemon.
  std::vector<std::string> environment() const {
    return {"HOME=" + dir_.path() + "/home", "TMPDIR=" + dir_.path() + "/tmp", "NO_COLOR=1",
            "PATH=/usr/bin:/bin"};
  }

  platform::RunResult run(std::vector<std::string> args) const {
    platform::RunOptions o;
    o.argv = {bin()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.workingDir = work();
    // Keeps the two streams apart, so that tests can compare standard output with a whole message
    // and print the error text on failure.
    o.mergeStderr = false;
    o.timeout = 60s;
    o.environment = environment();
    auto r = platform::runProcess(o);
    // A program that could not be run is recorded as a test failure here, and the caller gets a
    // default result.
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r.value_or(platform::RunResult{});
  }

  // Prefix, config and error log come before the action, so {"-s", "reload"} becomes nginx -p … -c
  // … -e … -s reload. The signal form finds the running master through the pid file of that
  // config, so these must match the started instance.
  std::vector<std::string> nginxCommand(std::vector<std::string> action) const {
    std::vector<std::string> c = {nginx_.binary(), "-p", nginx_.prefix() + "/", "-c",
                                  nginx_.config(), "-e", nginx_.errorLog()};
    c.insert(c.end(), action.begin(), action.end());
    return c;
  }
  // nginx itself checks and reloads unless told otherwise.
  void registerService(std::vector<std::string> check = {}, std::vector<std::string> reload = {}) {
    if (check.empty()) check = nginxCommand({"-t"});
    if (reload.empty()) reload = nginxCommand({"-s", "reload"});
    auto r = run(registerArgs("example.test", nginx_.config(), files_, check, reload,
                              nginx_.verifyAddress()));
    ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
    ASSERT_EQ(r.output, kRegistered);
    auto doc = storedBindings(work("config/service-bindings.json"));
    // Registering again must replace the entry, not add one; the interrupted deployment below
    // registers twice.
    ASSERT_EQ(doc.size(), 1u);
    bindingId_ = doc.begin().key();
  }

  // The server hands out the leaf, its key and the CA separately. The expected fingerprint is that
  // of the leaf's DER form, which is what the service must end up presenting.
  void addTask(int64_t id) {
    activation::PendingTask t;
    t.TaskId = t.CertId = id;
    t.Domain = "example.test";
    t.ExpectedFingerprint = util::certificateFingerprint(newCert_.der);
    server_->addTask(t, {newCert_.certPem, newCert_.keyPem, ca_.certPem});
  }

  std::unique_ptr<ChildProcess> startDaemon() {
    // The output goes to daemon.out, where the lock test looks for the start-up message.
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{bin(), "daemon"},
                                                environment(), work(), dir_.path() + "/daemon.out");
    EXPECT_TRUE(child->started());
    return child;
  }
  // Waiting for the exit means that no deployment step is still running when a test compares files
  // and looks for the lock.
  void stop(ChildProcess& daemon) {
    daemon.signal(SIGTERM);
    ASSERT_TRUE(daemon.wait(15s)) << "daemon still running after SIGTERM";
  }

  static bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    return korvane::testing::waitUntil(done, limit);
  }
  // Returns every report for the task, so that a test can require exactly one and notice a
  // repeated report.
  std::vector<activation::DeployResultRequest> resultsFor(int64_t taskId) const {
    std::vector<activation::DeployResultRequest> out;
    for (const auto& r : server_->results())
      if (r.TaskId == taskId) out.push_back(r);
    return out;
  }

  // The leaf that openssl s_client is shown at the service's address.
  std::string servedByOpenssl() const {
    platform::RunOptions o;
    o.argv = {"/usr/bin/openssl",     "s_client",    "-connect",
              nginx_.verifyAddress(), "-servername", "example.test"};
    o.timeout = 20s;
    auto r = platform::runProcess(o);
    if (!r) return "";
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----\n";
    // The end marker is searched from the begin marker onward, so both belong to the first block
    // printed.
    size_t from = r->output.find(begin), to = r->output.find(end, from);
    // Without a complete block the raw output is returned; it equals no certificate and shows in
    // the failure message what openssl said.
    if (from == std::string::npos || to == std::string::npos) return r->output;
    // The length includes the end marker and its newline: from 100, to 1300 and a marker of 26
    // characters give 1226, the whole block as certPem holds it.
    return r->output.substr(from, to + end.size() - from);
  }

  // After a reload an old worker may still answer for a moment.
  void expectServedSoon(const std::string& certPem) const {
    std::string seen;
    // seen is assigned inside the condition, so a timeout prints the last answer received.
    EXPECT_TRUE(waitUntil([&] { return (seen = servedByOpenssl()) == certPem; }, 20s)) << seen;
  }

  // Asks once without waiting. In the tests that use it nginx is not reloaded with the new files,
  // so old and new workers alike hold the old certificate.
  void expectOldFilesServed() const {
    EXPECT_EQ(readText(files_.cert), oldCertBytes_);
    EXPECT_EQ(readText(files_.key), oldKeyBytes_);
    EXPECT_EQ(servedByOpenssl(), oldCert_.certPem);
  }

  // The lock is a directory beside the service config and named after it, so nginx.conf gives
  // nginx.conf.brisval-lock.
  std::string lockDir() const { return nginx_.config() + ".brisval-lock"; }
  std::string lockState() const {
    auto text = readText(lockDir() + "/journal.json");
    // Empty text counts as no state, which lets a test poll before the daemon has written a
    // journal.
    if (text.empty()) return "";
    return nlohmann::json::parse(text).value("state", "");
  }
  std::vector<std::string> backupJournalStates() const {
    std::vector<std::string> states;
    for (const auto& e : fs::directory_iterator(fs::path(files_.cert).parent_path()))
      if (e.path().filename().string().starts_with(".ssl-backup-"))
        states.push_back(
            nlohmann::json::parse(readText(e.path() / "journal.json")).value("state", ""));
    // Directory iteration has no fixed order, while the tests match the states in sequence.
    std::sort(states.begin(), states.end());
    return states;
  }

  // Kills the daemon while its reload command hangs: the lock directory and
  // a "reloaded" journal stay, the new files are written, nothing reloaded.
  void interruptDeploymentInReload() {
    // With pid 1234 the marker is 50.1234: sleep reads it as about fifty seconds, and it is
    // distinctive enough to find the process by its argument.
    const std::string marker = "50." + std::to_string(::getpid());
    registerService({}, {"/usr/bin/sleep", marker});
    addTask(21);
    auto daemon = startDaemon();
    std::vector<int> hanging;
    // Both conditions are needed: the journal must already say "reloaded" while the sleep is still
    // running. The list of pids is refreshed on each poll, so the last one is right for the kill
    // below.
    ASSERT_TRUE(waitUntil([&] {
      hanging = processesWithArgument(marker);
      return lockState() == "reloaded" && !hanging.empty();
    }));
    // SIGKILL cannot be caught, so the daemon gets no chance to roll back or to remove its lock.
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait(15s));
    // The sleep is a process of its own and does not end with the daemon.
    for (int pid : hanging) ::kill(pid, SIGKILL);
    ASSERT_TRUE(fs::exists(lockDir()));
    EXPECT_EQ(readText(files_.cert), newCert_.certPem + "\n" + ca_.certPem);
    EXPECT_TRUE(resultsFor(21).empty());
    // The operator fixes the reload command; the same paths keep the id.
    const std::string id = bindingId_;
    registerService();
    ASSERT_EQ(bindingId_, id);
  }

  korvane::testing::TempDir dir_;
  std::unique_ptr<korvane::testing::MirvoDouble> server_;
  // Must stay above the two leaf certificates, whose initialisers sign with it; members are
  // initialised in declaration order.
  TestCert ca_ = korvane::testing::makeCA();
  TestCert oldCert_ = korvane::testing::makeLeaf({"example.test"}, &ca_);
  TestCert newCert_ = korvane::testing::makeLeaf({"example.test"}, &ca_);
  NginxInstance nginx_;
  NginxInstance::CertFiles files_;
  std::string oldCertBytes_, oldKeyBytes_;
  std::string bindingId_;
};

TEST_F(PemDaemonTest, DeploysATaskToTheServiceAndReportsTheServedFingerprint) {
  registerService();
  addTask(11);
  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return !resultsFor(11).empty(); }));
  stop(*daemon);

  auto results = resultsFor(11);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Status, "success") << results[0].ErrorMessage;
  EXPECT_EQ(results[0].Fingerprint, util::certificateFingerprint(newCert_.der));
  EXPECT_GT(results[0].VerifiedAt, 0);
  // The certificate file gets the leaf, a newline and the CA, while the key file holds the key
  // alone.
  EXPECT_EQ(readText(files_.cert), newCert_.certPem + "\n" + ca_.certPem);
  EXPECT_EQ(readText(files_.key), newCert_.keyPem);
  expectServedSoon(newCert_.certPem);
  EXPECT_FALSE(fs::exists(lockDir()));
}

TEST_F(PemDaemonTest, ACheckFailingAfterTheWriteRollsBackAndTheOldCertificateStaysServed) {
  // cmp passes until the certificate file changes.
  const std::string copy = nginx_.writeFile("certs/site.orig", oldCertBytes_);
  // Registration compares two equal files and passes. Once the new chain is written, cmp finds a
  // difference and exits with 1, so the failure falls between the write and the reload.
  registerService({"/usr/bin/cmp", files_.cert, copy});
  addTask(12);
  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return !resultsFor(12).empty(); }));
  stop(*daemon);

  auto results = resultsFor(12);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Status, "failed");
  EXPECT_EQ(results[0].ReasonCode, "service_deploy_failed");
  EXPECT_THAT(results[0].ErrorMessage, HasSubstr("previous files restored"));
  // An empty fingerprint and a zero time make sure that the failed report claims no verification.
  EXPECT_EQ(results[0].Fingerprint, "");
  EXPECT_EQ(results[0].VerifiedAt, 0);
  expectOldFilesServed();
  EXPECT_FALSE(fs::exists(lockDir()));
}

TEST_F(PemDaemonTest, ServiceRecoverUndoesADeploymentKilledMidway) {
  interruptDeploymentInReload();
  auto r = run({"service-recover", "--domain", "example.test", "--binding-id", bindingId_});
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_EQ(r.output, kRecovered);
  expectOldFilesServed();
  EXPECT_FALSE(fs::exists(lockDir()));
  // The one backup stays on disk after the recovery, its journal marked as recovered.
  EXPECT_THAT(backupJournalStates(), ElementsAre("recovered"));
}

TEST_F(PemDaemonTest, ServiceRecoverWithNothingInterruptedSaysSo) {
  registerService();
  auto r = run({"service-recover", "--domain", "example.test", "--binding-id", bindingId_});
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_EQ(r.output, kNothingToRecover);
}

// A deployment killed after it took its lock and before its journal was
// durable: the start-up log and the task name the lock and the command
// that settles it, and that command says what it removed.
TEST_F(PemDaemonTest, ALockWithoutJournalNamesItsCommandWhichRemovesIt) {
  registerService();
  // Builds by hand what such a killed deployment leaves: a lock directory with a reserve file and
  // no journal.json.
  ASSERT_TRUE(tx::createLockDir(lockDir()));
  korvane::testing::writeAll(lockDir() + "/journal.reserve", "");
  addTask(31);
  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return !resultsFor(31).empty(); }));
  stop(*daemon);

  const std::string command =
      "`korvane service-recover --domain example.test --binding-id " + bindingId_ + "`";
  EXPECT_THAT(readText(dir_.path() + "/daemon.out"),
              HasSubstr("[pem] recovery requires attention: lock " + lockDir() +
                        " has no durable journal; inspect it manually, then remove it with " +
                        command + " after stopping the previous Agent\n"));
  auto results = resultsFor(31);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ReasonCode, "service_deploy_failed");
  // A prefix match, because more detail follows the last colon.
  EXPECT_THAT(results[0].ErrorMessage,
              ::testing::StartsWith("deploy_locked: deployment lock exists: " + lockDir() +
                                    "; use " + command + " after stopping the previous Agent: "));
  expectOldFilesServed();

  // Left long enough that no deployment is still starting.
  fs::last_write_time(lockDir(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The daemon is stopped and the lock now looks an hour old, so the command that the error named
  // can settle it.
  auto r = run({"service-recover", "--domain", "example.test", "--binding-id", bindingId_});
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  // The reserve file is listed before the directory that held it; a directory has to be empty
  // before it can be removed.
  EXPECT_EQ(r.output,
            "事务在日志持久化之前中断，尚未改动证书或配置文件；已删除它留下的锁：\n  " +
                lockDir() + "/journal.reserve\n  " + lockDir() + "\n");
  EXPECT_FALSE(fs::exists(lockDir()));
  EXPECT_EQ(readText(files_.cert), oldCertBytes_);
}

TEST_F(PemDaemonTest, DaemonStartRecoversAKilledDeploymentBeforeTakingTasks) {
  interruptDeploymentInReload();
  // The server hands the unanswered task out again; it deploys only once
  // the interrupted transaction is undone.
  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return !resultsFor(21).empty(); }));
  stop(*daemon);

  auto results = resultsFor(21);
  // The killed run reported nothing, so this single result belongs to the second attempt.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Status, "success") << results[0].ErrorMessage;
  expectServedSoon(newCert_.certPem);
  EXPECT_FALSE(fs::exists(lockDir()));
  // Two backups remain: the undone first attempt is "recovered" and the repeated one "committed",
  // in sorted order.
  EXPECT_THAT(backupJournalStates(), ElementsAre("committed", "recovered"));
}

}  // namespace
}  // namespace korvane::cli
