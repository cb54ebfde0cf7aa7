// What every GUI test runs in: one offscreen QApplication for the program,
// and per test a home, working directory, configuration, local store and
// diagnostic log of its own.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/loop_lock.h"
#include "config/store.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "gui/app.h"
#include "gui/message_box.h"
#include "support/file_helpers.h"
#include "support/scoped_env_var.h"
#include "support/temp_dir.h"
#include "util/diag_log.h"

namespace korvane::gui {

// The one application of the test program, on the offscreen platform.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (QApplication::instance()) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "gui_tests";
    static char* argv[] = {name, nullptr};
    app_ = makeApplication(argc, argv).release();
  }

 private:
  QApplication* app_ = nullptr;
};
inline ::testing::Environment* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Processes events until pred holds or the limit passes; pred's last answer.
inline bool settleUntil(const std::function<bool()>& pred, int limitMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > limitMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

template <class W>
W* child(QWidget* parent, const char* name) {
  auto* w = parent->findChild<W*>(name);
  EXPECT_NE(w, nullptr) << name;
  return w;
}

struct Box {
  BoxKind kind;
  std::string caption, text;
};

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() + "/home");
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    ASSERT_TRUE(config::InitConfig());
    setBuildTexts("1.2.3", "2026-12-17T04:00:00Z");
    agent::setDaemonServes(false);
    agent::setLoopLockFault("");
  }
  void TearDown() override {
    resetCloseForTesting();
    agent::setDaemonServes(false);
    agent::setLoopLockFault("");
    std::filesystem::current_path(saved_);
    db::ResetStoreForTesting();
  }

  std::string home() const { return dir_.path() + "/home"; }
  std::string agentLog() const { return home() + "/.korvane/logs/agent.log"; }
  std::vector<std::string> diagLines() const {
    std::vector<std::string> out;
    std::string text = testing::readAll(dir_.path() + "/diag.log");
    for (size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
      out.push_back(text.substr(at, lf - at));
    return out;
  }

  db::Certificate addRecord(const std::string& domain) {
    db::Certificate c;
    c.Domain = domain;
    c.Status = "有效";
    c.ExpireTime = 1800000000;
    c.CreateTime = 1790000000;
    c.PublicKey = "-----BEGIN CERTIFICATE-----\n...";
    c.PrivateKey = "-----BEGIN PRIVATE KEY-----\n...";
    c.CertPath = "/srv/" + domain + ".crt";
    c.KeyPath = "/srv/" + domain + ".key";
    c.CertSource = "mirvo";
    EXPECT_TRUE(db::AddCertificateToDBWrapper(c));
    return c;
  }

  // Boxes are recorded and answered with the next of answers (Yes when none
  // is left).
  std::vector<Box> boxes;
  std::vector<bool> answers;

  testing::TempDir dir_;
  testing::ScopedEnvVar home_{"HOME", dir_.path() + "/home"};
  std::filesystem::path saved_;
  platform::Hook<std::vector<std::string>()>::Override diag_ =
      util::diagLogTargets.override([d = dir_.path()] { return std::vector<std::string>{d + "/diag.log"}; });
  platform::Hook<Result<std::string>()>::Override data_ =
      db::dataDirectory.override([d = dir_.path()]() -> Result<std::string> { return d + "/home/.korvane"; });
  platform::Hook<bool(QWidget*, BoxKind, const QString&, const QString&)>::Override box_ =
      messageBox.override([this](QWidget*, BoxKind kind, const QString& caption, const QString& text) {
        boxes.push_back({kind, caption.toStdString(), text.toStdString()});
        if (answers.empty()) return true;
        bool a = answers.front();
        answers.erase(answers.begin());
        return a;
      });
};

}  // namespace korvane::gui
