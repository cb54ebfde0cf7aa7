// Helpers shared by the local store's tests.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "db/certificate.h"
#include "platform/clock.h"

namespace korvane::db::testutil {

inline uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A record with every field set; the texts carry what a careless store
// would mangle: quotes, a statement separator, line breaks, Chinese.
inline Certificate sampleRecord(const std::string& domain, const std::string& tag = "a") {
  Certificate c;
  c.ID = 0;
  c.Domain = domain;
  c.Status = "有效";
  c.CreateTime = 1'700'000'000;
  c.ExpireTime = 4'102'444'800;  // beyond 2038
  c.PublicKey = "-----BEGIN CERTIFICATE-----\nMIIB" + tag + "\n-----END CERTIFICATE-----\n";
  c.PrivateKey = "-----BEGIN PRIVATE KEY-----\nMC4C" + tag + "\n-----END PRIVATE KEY-----\n";
  c.CertPath = "/etc/nginx/ssl/" + domain + "'); DROP TABLE certificates; --" + tag + ".pem";
  c.KeyPath = "/etc/nginx/ssl/\"" + tag + "\".key";
  c.CertSource = "mirvo";
  return c;
}

inline Certificate withId(Certificate c, int64_t id) {
  c.ID = id;
  return c;
}

// Fixes the clock at this many nanoseconds after the epoch.
inline korvane::testing::FakeClock fixClockNs(int64_t ns) {
  return korvane::testing::FakeClock(platform::TimePoint(
      std::chrono::duration_cast<platform::TimePoint::duration>(std::chrono::nanoseconds(ns))));
}

}  // namespace korvane::db::testutil
