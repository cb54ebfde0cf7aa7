/*
 * Checks three decisions around a certificate deployment without running nginx: whether a
 * journal's paths belong to its binding, whether a replacement certificate still covers the old
 * names, and which backup directories belong to a certificate and may be pruned. The first two are
 * tables in which an empty error means acceptance and any other text must match exactly. The
 * backup tests persist journals in a temporary directory, then list or prune them by certificate
 * path, domain and settings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "nginx/deploy/journal_targets.h"
#include "nginx/deploy/transaction.h"
#include "tx/pair_tx.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/cert_factory.h"
#include "support/fake_processes.h"
#include "support/file_helpers.h"
#include "support/nginx_owner_process.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

namespace fs = std::filesystem;
using testing::CertSpec;
using ::testing::ElementsAre;
using testing::TestCert;

TEST(NginxJournal, PlantedPathsAreRefused) {
  const std::string cert = "/srv/tls/site.crt", key = "/srv/tls/site.key";
  const std::string config = "/etc/nginx/nginx.conf";
  // Each case makes at most one change to a journal that is otherwise acceptable. The "own files"
  // case changes nothing and shows that a refusal comes from the planted value.
  struct Case {
    std::string name;
    std::function<void(tx::Journal&)> plant;
    std::string error;  // empty: accepted
  };
  // The dot-dot path leads back to the binding's own certificate and is still refused, so paths
  // are compared as written. A backup directory must be right in two ways: /root/.ssl-backup-1 has
  // a fitting name in the wrong place, /srv/tls/keys the right place with the wrong name.
  const std::vector<Case> cases = {
      {"own files", [](tx::Journal&) {}, ""},
      {"foreign file", [](tx::Journal& j) { j.Files[1].Path = "/etc/passwd"; },
       "journal names a file outside this binding: /etc/passwd"},
      {"dot-dot path", [](tx::Journal& j) { j.Files[0].Path = "/srv/tls/../tls/site.crt"; },
       "journal names a file outside this binding: /srv/tls/../tls/site.crt"},
      {"backup elsewhere", [](tx::Journal& j) { j.BackupDir = "/root/.ssl-backup-1"; },
       "journal names a foreign backup directory: /root/.ssl-backup-1"},
      {"backup not a backup", [](tx::Journal& j) { j.BackupDir = "/srv/tls/keys"; },
       "journal names a foreign backup directory: /srv/tls/keys"},
  };
  for (const auto& c : cases) {
    tx::Journal j;
    j.Files = {{cert, "", 0644, true, "", true},
               {key, "", 0600, true, "", true},
               {config, "", 0644, true, "", true}};
    j.BackupDir = "/srv/tls/.ssl-backup-99";
    c.plant(j);
    auto st = checkBindingJournal(j, cert, key, config);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      // Stops here if the journal was accepted, because there would be no error to read below.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
  }
}

struct NamesCase {
  std::string name;
  CertSpec before, after;
  std::string error;  // empty: passes
};

TEST(PreserveCertificateNames, EveryOldNameMustStayCovered) {
  auto names = [](std::vector<std::string> dns, std::vector<std::string> ips = {}) {
    CertSpec s;
    s.commonName = "dropped.test";  // never counts
    s.dnsNames = std::move(dns);
    s.ipAddresses = std::move(ips);
    return s;
  };
  const std::vector<NamesCase> cases = {
      {"same names", names({"a.test", "www.a.test"}), names({"www.a.test", "a.test"}), ""},
      {"plain name dropped", names({"a.test", "www.a.test"}), names({"a.test"}),
       "replacement would drop an existing certificate name: www.a.test"},
      {"plain name under new wildcard", names({"a.test", "www.a.test"}),
       names({"a.test", "*.a.test"}), ""},
      {"wildcard listed in other case", names({"*.A.test"}), names({"*.a.TEST"}), ""},
      {"wildcard replaced by names", names({"*.a.test"}), names({"x.a.test", "a.test"}),
       "replacement would drop an existing wildcard: *.a.test"},
      {"IP dropped", names({"a.test"}, {"192.0.2.1"}), names({"a.test"}),
       "replacement would drop an existing IP SAN"},
      {"IPv6 kept", names({"a.test"}, {"2001:db8::1"}), names({"a.test"}, {"2001:db8::1"}), ""},
  };
  for (const auto& c : cases) {
    TestCert before = testing::makeCert(c.before), after = testing::makeCert(c.after);
    auto fp = tx::preserveCertificateNames(before.certPem, before.keyPem, after.cert.get());
    if (c.error.empty()) {
      ASSERT_TRUE(fp) << c.name << ": " << fp.error().text();
      // Success returns the fingerprint of the old certificate, not of the replacement.
      EXPECT_EQ(*fp, util::certificateFingerprint(before.der)) << c.name;
    } else {
      ASSERT_FALSE(fp) << c.name;
      EXPECT_EQ(fp.error().text(), c.error) << c.name;
    }
  }
}

// The replacement lacks b.test, which would be refused if the old pair were usable. A key from
// another certificate, two empty texts and an unparsable certificate all mean there are no old
// names to protect, and the fingerprint comes back empty.
TEST(PreserveCertificateNames, NoReadableOldPairPasses) {
  TestCert old = testing::makeLeaf({"a.test", "b.test"}), other = testing::makeLeaf({"a.test"});
  for (auto [cert, key] :
       {std::pair{old.certPem, other.keyPem}, std::pair{std::string(), std::string()},
        std::pair{std::string("garbage"), old.keyPem}}) {
    auto fp = tx::preserveCertificateNames(cert, key, other.cert.get());
    ASSERT_TRUE(fp) << fp.error().text();
    EXPECT_EQ(*fp, "");
  }
}

class NginxBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backup functions receive this path and not the content, so an empty file is enough.
    cert_ = dir_.write("site.crt", "");
    settings_ = {"/usr/sbin/nginx", dir_.file("nginx.conf"), dir_.path(), "127.0.0.1:443"};
  }

  // A backup made n seconds after the epoch of the test.
  std::string add(int n, std::string state, std::string domain = "a.test") {
    // Directory suffix and creation time both come from n: add(2) gives .ssl-backup-1002, created
    // at second 1'800'000'002.
    tx::Journal j;
    j.PID = 1;
    j.Domain = std::move(domain);
    j.Settings = settings_;
    j.State = std::move(state);
    j.BackupDir = dir_.file(".ssl-backup-" + std::to_string(1000 + n));
    j.CreatedAt = platform::TimePoint(std::chrono::seconds(1'800'000'000 + n));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(tx::persistJournal(j, false));
    return j.BackupDir;
  }

  testing::TempDir dir_;
  std::string cert_;
  NginxSettings settings_;
};

TEST_F(NginxBackups, KeepsTheNewestTenFinishedOnes) {
  const std::vector<std::string> finished = {"committed", "rolled_back", "recovered"};
  std::vector<std::string> dirs;
  // Oldest first: dirs[0] is .ssl-backup-1002 and dirs[11] is .ssl-backup-1013, with the three
  // finished states taking turns.
  for (int n = 0; n < 12; ++n) dirs.push_back(add(n + 2, finished[n % 3]));
  // The two unfinished backups are older than the twelve finished ones, so pruning by age alone
  // would delete them first.
  const std::string prepared = add(0, "prepared");
  const std::string failed = add(1, "rollback_failed");
  const std::string otherDomain = add(-5, "committed", "b.test");

  auto listed = tx::matchingPairBackups(cert_, "a.test", settings_);
  // Twelve finished, one prepared and one failed; the backup of b.test is left out. The list runs
  // from newest to oldest.
  ASSERT_EQ(listed.size(), 14u);
  EXPECT_EQ(listed.front().BackupDir, dirs.back());
  EXPECT_EQ(listed.back().BackupDir, prepared);

  // Twelve finished backups against a limit of ten removes the two oldest, 1002 and 1003.
  // Unfinished ones do not use up the limit, or four would have to go.
  tx::prunePairBackups(cert_, "a.test", 10, settings_);
  EXPECT_FALSE(fs::exists(dirs[0]));
  EXPECT_FALSE(fs::exists(dirs[1]));
  for (size_t i = 2; i < dirs.size(); ++i) EXPECT_TRUE(fs::exists(dirs[i])) << dirs[i];
  for (const auto& kept : {prepared, failed, otherDomain}) EXPECT_TRUE(fs::exists(kept)) << kept;
}

TEST_F(NginxBackups, OnlyTheBindingsOwnJournalsMatch) {
  add(1, "committed");
  NginxSettings otherPrefix = settings_;
  otherPrefix.Prefix = "/elsewhere";
  EXPECT_TRUE(tx::matchingPairBackups(cert_, "a.test", otherPrefix).empty());
  // The domain is compared with its letter case here, unlike the names inside certificates.
  EXPECT_TRUE(tx::matchingPairBackups(cert_, "A.test", settings_).empty());

  // A journal copied into another backup directory points elsewhere.
  fs::create_directory(dir_.file(".ssl-backup-9"));
  fs::copy_file(dir_.file(".ssl-backup-1001/journal.json"),
                dir_.file(".ssl-backup-9/journal.json"));
  // The copy still names .ssl-backup-1001 as its directory, so it is not counted; otherwise the
  // size would be 2.
  EXPECT_EQ(tx::matchingPairBackups(cert_, "a.test", settings_).size(), 1u);
}

}  // namespace
}  // namespace korvane::nginx
