// The real program's menu with piped answers, against the server double, the
// local store it keeps under HOME and the stand-in schtasks.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli_fixture.h"
#include "config/ini.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/cert_factory.h"
#include "support/mirvo/mirvo_double.h"
#include "support/schtasks/fake_schtasks.h"
#include "support/temp_dir.h"
#include "support/trusted_dir.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using korvane::testing::MirvoDouble;
using korvane::testing::readAll;

// Runs the built program as a child process with every answer piped in at once, then checks its
// two output streams, its exit status and the files it leaves. Each test has a temporary directory
// holding the program's HOME, TMPDIR and working directory, and a server double on its own URL. A
// test first writes the configuration, seeds records and gives the double its certificates, then
// runs the menu; the pairing tests start without a configuration. The store is shared with the
// child through HOME, so this process opens it just around each access and lets go of it again.
class MenuBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made before anything else because std::ofstream creates no directories: writePairedConfig
    // could not write work/config/conf.ini otherwise.
    for (const char* d : {"home/.korvane", "tmp", "work/config", "files"}) fs::create_directories(path(d));
    auto started = MirvoDouble::start();
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
  }
  // Runs before the members are destroyed, so the store is let go while its directory still
  // exists.
  void TearDown() override { db::ResetStoreForTesting(); }

  std::string path(const std::string& rel) const { return dir_.path() + "/" + rel; }

  // The reload command touches "reloaded" unless another is given.
  void writePairedConfig(std::optional<std::string> reload = std::nullopt) {
    // The same key pair goes to the double and into the file, so both sides agree without a
    // pairing run.
    server_->addKey("kid-m", "secret-m");
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a program starts. An empty string as argument writes an empty restart_cmd; only
    // nullopt gives the touch command.
    std::ofstream(path("work/config/conf.ini"))
        << "is_init = 1\nrestart_cmd = " << reload.value_or("/usr/bin/touch " + path("reloaded"))
        << "\n\n[third.mirvo]\napi_url = "
        << server_->url() << "\nkey_id = kid-m\nkey_secret = secret-m\n";
  }

  // An unreadable configuration gives "?" and a missing key gives "", so a failed comparison tells
  // the two apart.
  std::string setting(const std::string& section, const std::string& key) {
    auto doc = config::IniDocument::parse(readAll(path("work/config/conf.ini")));
    if (!doc) return "?";
    return doc->get(section, key).value_or("");
  }

  // The program's own store, read and seeded in this process between runs.
  template <class F>
  auto withStore(F f) {
    // The override is held in a local so that it covers both f and the reset after it. The result
    // is taken before the reset and returned by value.
    auto dir = db::dataDirectory.override([this]() -> Result<std::string> { return path("home/.korvane"); });
    auto r = f();
    db::ResetStoreForTesting();
    return r;
  }

  // Gives back the record as stored, since tests type its ID into the menu. Neither file is
  // created, so a file found at CertPath later was written by the program. "OLD" matches no served
  // certificate, and the expiry lies 90 * 86400 = 7776000 seconds ahead.
  db::Certificate seed(const std::string& domain) {
    db::Certificate r;
    r.Domain = domain;
    r.Status = "有效";
    r.ExpireTime = platform::unixNow() + 90 * 86400;
    r.PublicKey = "OLD";
    r.PrivateKey = "OLD";
    r.CertPath = path("files/" + domain + ".crt");
    r.KeyPath = path("files/" + domain + ".key");
    r.CertSource = "mirvo";
    EXPECT_TRUE(withStore([&] { return db::AddCertificateToDBWrapper(r); }));
    // Found by domain, as r itself was filled in without an ID. If nothing matches, r goes back as
    // built and the expectation above has already failed when the insert did.
    for (const auto& stored : records())
      if (stored.Domain == domain) return stored;
    return r;
  }
  // A failed read comes back as an empty list, so callers check the size before they index.
  std::vector<db::Certificate> records() {
    return withStore([] { return db::GetAllCertificatesWrapper(); }).value_or(std::vector<db::Certificate>{});
  }

  // Blocks until the child ends or 60 seconds pass. Input has to hold every answer, including the
  // empty line that each entry's closing prompt takes.
  platform::RunResult run(std::vector<std::string> args, std::string input,
                          std::vector<std::string> extraEnv = {}) {
    platform::RunOptions o;
    o.argv = {KORVANE_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.workingDir = path("work");
    // Kept apart so that stdout can be compared to its last byte and error text looked for on its
    // own.
    o.mergeStderr = false;
    o.timeout = 60s;
    o.input = std::move(input);
    // HOME leads the child to home/.korvane, the same directory withStore opens.
    std::vector<std::string> env = {"HOME=" + path("home"), "TMPDIR=" + path("tmp"), "NO_COLOR=1",
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    o.environment = std::move(env);
    auto r = platform::runProcess(o);
    // A child that could not be run fails the test here but does not stop it; the caller goes on
    // with a default RunResult.
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r.value_or(platform::RunResult{});
  }

  korvane::testing::TempDir dir_;
  std::unique_ptr<MirvoDouble> server_;
};

TEST_F(MenuBinaryTest, PairsFirstThenShowsTheConfigurationAndEndsAtEndOfInput) {
  server_->acceptCode("AB12", {"kid-1", "secret-1", 5});
  // The answers are URL, host name, code, Enter to reach the menu, entry 9, and Enter to return.
  // Nothing follows, so the next menu prompt meets the end of input.
  auto r = run({"show", "-i"}, server_->url() + "\nweb-1\nAB12\n\n9\n\n");
  EXPECT_EQ(r.exitCode, 0) << r.output << r.errorOutput;
  EXPECT_THAT(r.output, HasSubstr("检测到尚未激活,请先完成激活流程。\n"));
  EXPECT_THAT(r.output, HasSubstr("✓ 激活成功 (host_id=5)\n"));
  EXPECT_THAT(r.output, HasSubstr("    Key ID:        kid-1\n    Hostname:      web-1\n"));
  // End of input gives a line break before the farewell, because no typed Enter closed the prompt;
  // it still counts as a normal exit.
  EXPECT_THAT(r.output, EndsWith("请输入 [0-11]: \n再见。\n"));
  EXPECT_EQ(setting("", "is_init"), "1");
  EXPECT_EQ(setting("third.mirvo", "key_secret"), "secret-1");
}

TEST_F(MenuBinaryTest, GivingUpPairingEndsWithStatusOne) {
  // The double was given no code, so WRONG is refused; the empty second answer takes the default
  // host name and "n" declines the retry. The reason goes to stderr, while the failed attempt
  // itself is told on stdout.
  auto r = run({"--interactive"}, server_->url() + "\n\nWRONG\nn\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.output, HasSubstr("激活失败: "));
  EXPECT_THAT(r.errorOutput, HasSubstr("interactive menu error: 用户放弃激活\n"));
}

TEST_F(MenuBinaryTest, DeletesTheChosenRecordFromTheStore) {
  writePairedConfig();
  auto keep = seed("keep.example");
  auto gone = seed("gone.example");
  // The flag is found between other words. The answers are entry 3, the ID, "y" to confirm, Enter
  // to return and 0 to leave.
  auto r = run({"x", "-i", "y"}, "3\n" + std::to_string(gone.ID) + "\ny\n\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  // Both seeded records are counted, which shows that the child reads the store this process
  // wrote.
  EXPECT_THAT(r.output, HasSubstr("  本地:     2 个\n"));
  EXPECT_THAT(r.output, HasSubstr("✓ 已删除 gone.example\n"));
  auto left = records();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Domain, "keep.example");
}

TEST_F(MenuBinaryTest, RenewalsFetchWriteAndReload) {
  writePairedConfig();
  auto one = seed("one.example");
  auto two = seed("two.example");
  auto leafOne = korvane::testing::makeLeaf({"one.example"});
  auto leafTwo = korvane::testing::makeLeaf({"two.example"});
  // Key and certificate come from the same leaf, and each file is compared with its own PEM
  // afterwards, so a mix-up between the two domains would show.
  server_->addCertificate("one.example", {leafOne.certPem, "", leafOne.keyPem, 0});
  server_->addCertificate("two.example", {leafTwo.certPem, "", leafTwo.keyPem, 0});

  auto r = run({"-i"}, "4\n" + std::to_string(one.ID) + "\n\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_THAT(r.output, HasSubstr("选择要更新的证书 ID: "));
  EXPECT_EQ(readAll(one.CertPath), leafOne.certPem);
  EXPECT_EQ(readAll(one.KeyPath), leafOne.keyPem);
  // Entry 4 renews just the chosen record; seed left no file here, so its absence proves the
  // second one was not touched.
  EXPECT_FALSE(fs::exists(two.CertPath));
  EXPECT_TRUE(fs::exists(path("reloaded")));

  // The marker of the first run has to go, or the check after the second run would pass without a
  // reload.
  fs::remove(path("reloaded"));
  r = run({"-i"}, "6\n\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_EQ(readAll(two.CertPath), leafTwo.certPem);
  EXPECT_TRUE(fs::exists(path("reloaded")));
}

TEST_F(MenuBinaryTest, SettingsAreStoredInTheConfiguration) {
  writePairedConfig();
  // Entry 8 stays open between changes: item 2 takes 21, item 1 takes an empty answer and keeps
  // its value, 0 leaves the settings, Enter returns and the last 0 ends the program.
  auto r = run({"-i"}, "8\n2\n21\n1\n\n0\n\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_EQ(setting("", "before_expiration_day"), "21");
  EXPECT_THAT(r.output, HasSubstr("    未变更\n"));
  // Printed by the main menu, so the new value is in use within the same run, not just in the
  // file.
  EXPECT_THAT(r.output, HasSubstr("  续期:     提前 21 天\n"));
}

// A Windows command line split as the C runtime splits it: blanks outside
// quotes separate, 2n backslashes before a quote are n and the quote toggles,
// 2n+1 are n and a literal quote.
std::vector<std::string> windowsArguments(const std::string& line) {
  std::vector<std::string> args;
  std::string word;
  bool quoted = false, inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    // Backslashes are counted first because their meaning depends on whether a quote follows the
    // run.
    size_t slashes = 0;
    while (i < line.size() && line[i] == '\\') ++slashes, ++i;
    if (i < line.size() && line[i] == '"') {
      // With three backslashes before a quote, 3 / 2 = 1 is kept and the odd one makes the quote
      // literal. With two, one is kept and the quote opens or closes a quoted stretch.
      word.append(slashes / 2, '\\');
      if (slashes % 2) word += '"';
      else quoted = !quoted;
      // Set even when no character was added, so that "" yields an empty argument instead of
      // vanishing.
      inWord = true;
      continue;
    }
    // No quote follows, so the backslashes stand for themselves, as in C:\dir.
    word.append(slashes, '\\');
    if (slashes) inWord = true;
    // The run of backslashes may have reached the end of the line; going on would append the
    // terminator as a character.
    if (i == line.size()) break;
    if (line[i] == ' ' && !quoted) {
      if (inWord) args.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += line[i];
      inWord = true;
    }
  }
  // The last word has no blank after it to push it out.
  if (inWord) args.push_back(word);
  return args;
}

TEST_F(MenuBinaryTest, ThePrintedDailyTaskRunsUpdateInTheProgramsDirectory) {
  // The program in a directory of its own, holding the configuration the
  // task's "update" must find; the menu runs from elsewhere.
  fs::create_directories(path("app/config"));
  // A copy is needed because the printed action names the program's own directory, which must
  // differ from the one the menu runs in.
  fs::copy_file(KORVANE_BIN, path("app/korvane"));
  std::ofstream(path("app/config/conf.ini")) << "is_init = 1\nrestart_cmd = /bin/true\n";
  writePairedConfig();
  korvane::testing::FakeSchtasks schtasks;
  platform::RunOptions o;
  // Set up by hand since run() starts KORVANE_BIN, not the copy.
  o.argv = {path("app/korvane"), "-i"};
  o.workingDir = path("work");
  o.mergeStderr = false;
  o.timeout = 60s;
  o.input = "10\n\n0\n";
  o.environment = {"HOME=" + path("home"), "TMPDIR=" + path("tmp"), "NO_COLOR=1", "PATH=/usr/bin:/bin"};
  auto menu = platform::runProcess(o);
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->exitCode, 0) << menu->errorOutput;
  EXPECT_THAT(menu->output, ::testing::Not(HasSubstr("[y/N]")));
  EXPECT_TRUE(schtasks.calls().empty());

  size_t at = menu->output.find("  schtasks ");
  ASSERT_NE(at, std::string::npos) << menu->output;
  // Cuts off the two-blank indent and stops before the line break: with at = 10 and the break at
  // 50, it takes 38 characters from 12 to 49.
  std::string line = menu->output.substr(at + 2, menu->output.find('\n', at) - at - 2);
  auto args = windowsArguments(line);
  auto tr = std::find(args.begin(), args.end(), "/tr");
  ASSERT_NE(tr, args.end());
  // The iterator is dereferenced next, so a /tr in last place has to stop the test here.
  ASSERT_NE(tr + 1, args.end());
  const std::string action = *(tr + 1);
  // The expected action is built from the path with symbolic links resolved, since the temporary
  // directory may be reached through one.
  const std::string dir = fs::canonical(path("app")).string();
  EXPECT_EQ(action, "cmd /c cd /d \"" + dir + "\" && \"" + dir + "/korvane\" update");
  EXPECT_THAT(std::vector<std::string>(args.begin(), tr),
              ::testing::ElementsAre("schtasks", "/create", "/tn", "Korvane Update"));
  EXPECT_THAT(std::vector<std::string>(tr + 2, args.end()),
              ::testing::ElementsAre("/sc", "DAILY", "/st", "04:00", "/rl", "HIGHEST", "/f"));

  // The action as cmd would run it, from a directory without configuration.
  std::string shell = action.substr(std::string("cmd /c ").size());
  // The shell's cd knows no /d. What was cd /d "X" && "X/korvane" update becomes cd "X" &&
  // "X/korvane" update, with the quoting left as printed.
  shell.replace(0, std::string("cd /d ").size(), "cd ");
  o.argv = {"/bin/sh", "-c", shell};
  o.workingDir = path("tmp");
  o.input = "";
  auto task = platform::runProcess(o);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->exitCode, 0) << task->output << task->errorOutput;
  // No record was seeded, so an update that found its configuration has nothing to do and ends
  // with status 0.
  EXPECT_THAT(task->output, HasSubstr("本次没有需要更新的证书\n"));
  // The update worked in app, where the cd took it, and left no configuration directory where it
  // was started.
  EXPECT_FALSE(fs::exists(path("tmp/config")));
}

TEST_F(MenuBinaryTest, AnEmptyReloadCommandIsWarnedOfBeforeRenewing) {
  writePairedConfig("");
  auto rec = seed("one.example");
  // The "n" answers the warning, not a question about the certificate.
  auto r = run({"-i"}, "4\n" + std::to_string(rec.ID) + "\nn\n\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_THAT(r.output, HasSubstr("[Nginx reload 前置检查] 当前未配置「默认重载命令」。"));
  // Piped answers are not echoed, so the reply follows the prompt on the same line.
  EXPECT_THAT(r.output, HasSubstr("仍要继续? (证书会写盘但 reload 步骤可能失败) [y/N]: 已取消\n"));
  // The cancel comes before any fetch, so the server saw no certificate request.
  EXPECT_TRUE(server_->requests(korvane::testing::kCertGetPath).empty());
}

TEST_F(MenuBinaryTest, TheNginxScanOfTypedPathsImportsTheirSites) {
  // Only a configuration nobody but root can change is imported.
  korvane::testing::TrustedTempDir trusted;
  // Depends on the machine and the user running the tests, hence a skip instead of a failure.
  if (trusted.path().empty()) GTEST_SKIP() << "no folder only root can change";
  writePairedConfig();
  std::ofstream(trusted.path() + "/site.conf")
      << "server {\n  server_name scan.example;\n  ssl_certificate /srv/scan.pem;\n"
         "  ssl_certificate_key /srv/scan.key;\n}\n";
  // Entry 7, item 2 for typed paths, then a wildcard that has to be expanded to reach site.conf.
  auto r = run({"-i"}, "7\n2\n" + trusted.path() + "/*.conf\n\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_THAT(r.output, HasSubstr("找到域名: scan.example, 证书: /srv/scan.pem, 私钥: /srv/scan.key\n"));
  EXPECT_THAT(r.output, HasSubstr("=== 扫描完成 ===\n"));
  // Read directly instead of through records(), so a store that cannot be read is told from an
  // empty one.
  auto records = withStore([] { return db::GetAllCertificatesWrapper(); });
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().Domain, "scan.example");
  // The source marks an imported site apart from a record that came from the server; the paths
  // named in the site need not exist for the import.
  EXPECT_EQ(records->front().CertSource, "placeholder");
}

TEST_F(MenuBinaryTest, AddsAServerCertificateAndListsIt) {
  writePairedConfig();
  auto leaf = korvane::testing::makeLeaf({"add.example"});
  // The last field is in milliseconds: 1780000000 seconds after the epoch falls in late May 2026,
  // hence the "2026-" in the listing below.
  server_->addCertificate("add.example", {leaf.certPem, "", leaf.keyPem, 1780000000000});
  const std::string crt = path("files/add.crt"), key = path("files/add.key");
  // Entry 2 takes list number 1 and the two paths; entry 1 then lists the store in the same run.
  auto r = run({"-i"}, "2\n1\n" + crt + "\n" + key + "\n\n1\n\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_THAT(r.output, HasSubstr("服务端可选证书:\n  1) add.example (到期 2026-"));
  EXPECT_THAT(r.output, HasSubstr("✓ 已添加 add.example\n"));
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Domain, "add.example");
  EXPECT_EQ(stored[0].CertPath, crt);
  EXPECT_EQ(stored[0].KeyPath, key);
  // Entry 1's table shows the record.
  EXPECT_THAT(r.output, HasSubstr("| 私钥路径"));
  EXPECT_THAT(r.output, HasSubstr("add.example"));
  EXPECT_THAT(r.output, HasSubstr("  本地:     1 个\n"));
}

TEST_F(MenuBinaryTest, UpdateAllWithAFailedRecordEndsWithTheFailureMarkAndCount) {
  writePairedConfig();
  seed("served.example");
  // Stored here but not offered by the double, so this one renewal fails while the other can
  // succeed.
  seed("missing.example");
  auto leaf = korvane::testing::makeLeaf({"served.example"});
  server_->addCertificate("served.example", {leaf.certPem, "", leaf.keyPem, 0});
  auto r = run({"-i"}, "6\n\n0\n");
  // A failed renewal is told in the text alone; leaving the menu with 0 still ends with status 0.
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_THAT(r.output, HasSubstr("[ERROR] 域名 missing.example: "));
  EXPECT_THAT(r.output, HasSubstr("=== 全部更新完成 ===\n[错误] 更新全部失败: 1 个域名更新失败 (共 2 个)\n"
                                  "\n按回车回到主菜单 (Ctrl+D 退出)..."));
}

// Update-all with no record still pays a reload owed from before, as every
// renewal does.
TEST_F(MenuBinaryTest, UpdateAllWithNoRecordsStillPaysAReloadOwed) {
  writePairedConfig();
  const std::string owed = path("home/.korvane/reload-owed.json");
  korvane::testing::writeAll(owed, R"({"since": "2026-01-02T03:04:05Z"})");
  ::chmod(owed.c_str(), 0600);
  auto r = run({"-i"}, "6\n\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_THAT(r.output, HasSubstr("本地没有证书可更新\n"));
  EXPECT_THAT(r.output, HasSubstr("起证书文件写入后尚未重载成功，现在执行重载命令\n"));
  EXPECT_TRUE(fs::exists(path("reloaded")));
  // The marker goes once the command has succeeded, so the debt is paid once.
  EXPECT_FALSE(fs::exists(owed));
}

// Answers are read whole up to 64 KiB: a 6,000-byte list of 250 paths is
// scanned whole; an over-long answer and one holding NUL or ESC are refused
// and asked again, and nothing of them reaches the configuration or the
// local store.
TEST_F(MenuBinaryTest, AnswersAreWholeLinesAndRefusedOnesAreNeverStored) {
  writePairedConfig();
  std::string list;
  std::vector<std::string> paths;
  for (int i = 0; i < 250; ++i) {
    paths.push_back(path("files/") + fmt::format("site-{:03}.conf", i));
    list += (list.empty() ? "" : " ") + paths.back();
  }
  // Guards the premise, as the length depends on the temporary path: with a directory of 4
  // characters it would be 250 * 24 + 249 blanks = 6249 bytes.
  ASSERT_GT(list.size(), 6000u);
  auto scan = run({"-i"}, "7\n2\n" + list + "\n\n0\n");
  EXPECT_EQ(scan.exitCode, 0) << scan.errorOutput;
  EXPECT_THAT(scan.output, HasSubstr("正在扫描自定义 Nginx 配置路径 (共 250 个)...\n"));
  EXPECT_THAT(scan.output, HasSubstr("  - " + paths.back() + "\n"));

  using namespace std::string_literals;
  const std::string restart = setting("", "restart_cmd");
  // The s suffix keeps the NUL and what follows it; a plain literal would end there. Three refused
  // answers (too long, NUL, ESC) are followed by an empty one that keeps the old command.
  auto settings = run({"-i"}, "8\n1\n"s + std::string(70000, 'z') + "\n/usr/sbin/nginx\0 -s reload\n"s +
                                  "/usr/sbin/nginx\x1b[31m -s reload\n\n0\n\n0\n");
  EXPECT_EQ(settings.exitCode, 0) << settings.errorOutput;
  const std::string ask = "    新的 重载命令 (回车保持不变): ";
  // The text is compared as one block, so each refusal must be followed by the same question and
  // nothing else.
  EXPECT_THAT(settings.output,
              HasSubstr(ask + "输入过长 (超过 65536 字节)，未采用，请重新输入\n" + ask +
                        "输入含有控制字符 (如 NUL、ESC)，未采用，请重新输入\n" + ask +
                        "输入含有控制字符 (如 NUL、ESC)，未采用，请重新输入\n" + ask + "    未变更\n"));
  EXPECT_EQ(setting("", "restart_cmd"), restart);
  // The raw bytes are searched too, so a stray character anywhere in the file would be found, not
  // just in the one setting.
  std::string ini = readAll(path("work/config/conf.ini"));
  EXPECT_EQ(ini.find('\0'), std::string::npos);
  EXPECT_EQ(ini.find('\x1b'), std::string::npos);

  auto leaf = korvane::testing::makeLeaf({"add.example"});
  server_->addCertificate("add.example", {leaf.certPem, "", leaf.keyPem, 0});
  // Each path is typed badly once and then well; the good answer must land in the field whose bad
  // one was refused.
  auto add = run({"-i"}, "2\n1\n/srv/a\x1b.crt\n/srv/a.crt\n/srv/a\0.key\n"s + "/srv/a.key\n\n0\n");
  EXPECT_EQ(add.exitCode, 0) << add.errorOutput;
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u) << add.output;
  EXPECT_EQ(stored[0].CertPath, "/srv/a.crt");
  EXPECT_EQ(stored[0].KeyPath, "/srv/a.key");
}

// Every entry in turn with piped answers: the texts come in order and every
// answer meets the question it was typed for, so no question is added.
TEST_F(MenuBinaryTest, AWalkThroughEveryEntryMeetsExactlyItsQuestions) {
  writePairedConfig();
  auto leaf = korvane::testing::makeLeaf({"walk.example"});
  server_->addCertificate("walk.example", {leaf.certPem, "", leaf.keyPem, 1780000000000});
  const std::string crt = path("files/walk.crt"), key = path("files/walk.key");
  // The store starts empty, so the record added by entry 2 is the one that later answers of 1
  // pick. An extra or missing question would shift every answer after it.
  const std::string input = "1\n\n"                                  // list
                            "2\n1\n" + crt + "\n" + key + "\n\n"      // add
                            "3\n\n\n"                                 // delete, cancelled
                            "4\n1\n\n"                                // update one
                            "5\n1\nn\n\n"                             // force rewrite, declined
                            "6\n\n"                                   // update all
                            "7\n0\n\n"                                // discovery, cancelled
                            "8\n2\n15\n0\n\n"                         // lead days
                            "9\n\n"                                   // configuration
                            "10\n\n"                                  // daily task line
                            "11\n\n"                                  // daemon note
                            "0\n";
  auto r = run({"-i"}, input);
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  const std::string next = "\n按回车回到主菜单 (Ctrl+D 退出)...";
  // Where a prompt and the reply to it stand in one string, nothing may be printed between them.
  const std::vector<std::string> texts = {
      "请输入 [0-11]: (本地没有证书)\n", next,
      "请输入 [0-11]: 正在从服务端拉取证书列表...\n服务端可选证书:\n  1) walk.example (到期 ",
      "操作: 输入数字选择, 输入 m 手动输入域名, 输入 c 取消返回主菜单\n  > ",
      "  证书路径 (.crt / .pem 绝对路径): ", "  私钥路径 (.key 绝对路径): ", "✓ 已添加 walk.example\n", next,
      "请输入 [0-11]: 当前证书:\n  1) walk.example   " + crt + "\n\n输入要删除的 ID (或回车取消): ", next,
      "请输入 [0-11]: 当前证书:\n  1) walk.example\n选择要更新的证书 ID: ",
      "正在更新域名 walk.example 的证书...\n", next,
      "请输入 [0-11]: 当前证书:\n  1) walk.example\n选择要强制重写的证书 ID: ",
      "将从服务端重新拉取 walk.example 的证书并写盘 + 跑 reload 命令,\n即使本地内容已经一致也照样写。\n继续? [y/N]: 已取消\n",
      next, "请输入 [0-11]: 正在更新域名 walk.example 的证书...\n", "=== 全部更新完成 ===\n", next,
      "请输入 [0-11]: \n  Nginx 自动发现:\n    1) 扫描默认路径 (推荐)\n    2) 自定义路径\n    0) 取消\n  请选择 [0-2]: ",
      next, "请输入 [0-11]: \n  设置:\n", "  请选择 [0-3]: ", "    新的 提前续期天数 (回车保持不变): ",
      "    ✓ 提前续期天数 已更新\n", "  请选择 [0-3]: ", next, "请输入 [0-11]: " "  当前配置:\n",
      "  注意: KeySecret 不会显示 (即使脱敏)。\n", next,
      "请输入 [0-11]: \nWindows 上请通过 GUI 的「设置 → 启用计划任务」配置,\n或手动运行:\n  schtasks /create ",
      " update\" /sc DAILY /st 04:00 /rl HIGHEST /f\n" + next,
      "请输入 [0-11]: \n", "此选项只对 Linux/macOS CLI 有意义。\n" + next, "请输入 [0-11]: 再见。\n"};
  size_t at = 0;
  for (const auto& t : texts) {
    size_t found = r.output.find(t, at);
    ASSERT_NE(found, std::string::npos) << "not in order: " << t << "\n--- after:\n" << r.output.substr(at);
    // The next search starts behind this match, which forces the order and stops one piece of
    // output from serving two texts.
    at = found + t.size();
  }
  // The farewell is the very end of the output.
  EXPECT_EQ(at, r.output.size());
  // Exactly the one yes/no question of entry 5 was asked.
  size_t questions = 0;
  // The step past each hit keeps the search from finding the same one again.
  for (size_t p = 0; (p = r.output.find("[y/N]", p)) != std::string::npos; ++p) ++questions;
  EXPECT_EQ(questions, 1u);
  EXPECT_EQ(r.output.find("[Y/n]"), std::string::npos);
}

}  // namespace
}  // namespace korvane::cli
