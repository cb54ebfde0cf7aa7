// Each certificate-list test works in a temporary directory of its own (the
// configuration, the "cert" folder and the local store live there), talks to
// the server and West doubles on 127.0.0.1 and captures what is printed.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/store.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "support/cert_factory.h"
#include "support/file_helpers.h"
#include "support/mirvo/mirvo_double.h"
#include "support/temp_dir.h"
#include "support/west/west_double.h"
#include "support/west/zip_builder.h"
#include "util/output.h"

namespace korvane::certlist::testing {

using korvane::testing::MirvoDouble;
using korvane::testing::WestDouble;

inline constexpr char kKeyId[] = "kid-cl";
inline constexpr char kSecret[] = "secret-cl";
inline constexpr char kWestUser[] = "alice";
inline constexpr char kWestKey[] = "k3y";

class CertListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    savedColor_ = util::colorEnabled();
    util::setColorEnabled(false);
    auto m = MirvoDouble::start();
    ASSERT_TRUE(m) << m.error().text();
    mirvo_ = std::move(*m);
    mirvo_->addKey(kKeyId, kSecret);
    auto w = WestDouble::start();
    ASSERT_TRUE(w) << w.error().text();
    west_ = std::move(*w);
    west_->setAccount(kWestUser, kWestKey);
    writeConfig("");
  }
  void TearDown() override {
    util::setColorEnabled(savedColor_);
    std::filesystem::current_path(saved_);
    db::ResetStoreForTesting();
  }

  // The configuration file: both sources configured, then extra lines of
  // the default section, then extra sections.
  void writeConfig(const std::string& defaults, const std::string& sections = "") {
    std::filesystem::create_directories("config");
    std::ofstream("config/conf.ini", std::ios::trunc)
        << "is_init = 1\n" << defaults << "\n[third.mirvo]\napi_url = " << mirvo_->url()
        << "\nkey_id = " << kKeyId << "\nkey_secret = " << kSecret
        << "\n\n[third.west]\nusername = " << kWestUser << "\napi_key = " << kWestKey
        << "\nbase_url = " << west_->baseUrl() << "\n\n" << sections;
  }

  std::string path(const std::string& rel) const { return dir_.path() + "/" + rel; }

  korvane::testing::TempDir dir_;
  std::unique_ptr<MirvoDouble> mirvo_;
  std::unique_ptr<WestDouble> west_;
  std::shared_ptr<util::StringWriter> out_ = std::make_shared<util::StringWriter>();
  util::ScopedStdout captured_{out_};
  decltype(db::dataDirectory.override({})) data_ = db::dataDirectory.override(
      [this]() -> Result<std::string> { return dir_.path() + "/store"; });

 private:
  std::filesystem::path saved_;
  bool savedColor_ = false;
};

}  // namespace korvane::certlist::testing
