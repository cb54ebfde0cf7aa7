#include "certlist/shared_files.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korvane::certlist {
namespace {

db::Certificate record(int64_t id, std::string domain, const std::string& dir, std::string cert) {
  db::Certificate r;
  r.ID = id;
  r.Domain = std::move(domain);
  r.CertPath = dir + "/site.crt";
  r.KeyPath = dir + "/site.key";
  r.PublicKey = std::move(cert);
  r.PrivateKey = "key of " + r.Domain;
  return r;
}

// Two records name one file through two spellings whose folder a write of
// the run makes: once the first is written there, the second's different
// pair is refused, however the paths resolved when the run began.
TEST(SharedFilesTest, AFolderMadeDuringTheRunStillJoinsTheTwoSpellings) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() + "/real");
  std::filesystem::create_directory_symlink(dir.path() + "/real", dir.path() + "/link");
  auto a = record(1, "a.example", dir.path() + "/link/sub", "cert a");
  auto b = record(2, "b.example", dir.path() + "/real/sub", "cert b");
  SharedFiles files({a, b});

  std::filesystem::create_directory(dir.path() + "/real/sub");
  a.PublicKey = "cert a, renewed";
  files.holds(a);

  auto refused = files.allows(b, false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("a.example"), std::string::npos) << refused.error().text();
}

}  // namespace
}  // namespace korvane::certlist
