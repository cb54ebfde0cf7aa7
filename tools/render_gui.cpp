// korvane_render_gui <folder>: renders every window and dialog of the GUI
// with sample data into <folder>/<name>.png, on the offscreen platform unless
// QT_QPA_PLATFORM names another. The sample data lives in a temporary home
// and working directory that are removed at the end.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "agent/ops/certlist.h"
#include "db/database.h"
#include "gui/app.h"
#include "gui/cert_form.h"
#include "gui/cert_model.h"
#include "gui/dashboard.h"
#include "gui/log_capture.h"
#include "gui/progress.h"
#include "gui/settings.h"
#include "gui/small_dialogs.h"
#include "gui/welcome.h"
#include "util/output.h"

using namespace korvane;

namespace {

// Keeps pumping events for the full ms milliseconds, because one processEvents call returns as
// soon as the queue is empty. Layout, paint events and short timers that fire a little later
// therefore still get their turn. The 20 caps a single pass, so the elapsed time is checked often.
void settle(int ms = 200) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The widget has to be shown and given time to settle before grab, so that the picture has its
// final layout. QPixmap picks the PNG format from the path suffix. The written path goes to stdout
// and a failure to stderr, so the output can be read as a list of files.
bool save(QWidget* w, const QString& folder, const char* name) {
  w->show();
  settle();
  QString path = folder + "/" + name + ".png";
  if (!w->grab().save(path)) {
    std::fprintf(stderr, "cannot write %s\n", path.toStdString().c_str());
    return false;
  }
  std::printf("%s\n", path.toStdString().c_str());
  w->hide();
  return true;
}

// The rows cover three expiry cases relative to now, in seconds: 80 days left, 5 days left, and
// expired 2 days ago with a creation time of 0. The first two span 90 days each, 10 + 80 and 85 +
// 5.
void sampleRecords() {
  const int64_t now = 1797465600;  // 2026-12-17
  struct S {
    const char* domain;
    int64_t expires;
    int64_t created;
  } rows[] = {{"www.example.com", now + 80 * 86400, now - 10 * 86400},
              {"商城.例子.中国", now + 5 * 86400, now - 85 * 86400},
              {"api.example.org", now - 2 * 86400, 0}};
  for (const auto& r : rows) {
    db::Certificate c;
    c.Domain = r.domain;
    c.Status = "有效";
    c.ExpireTime = r.expires;
    c.CreateTime = r.created;
    c.CertPath = std::string("/etc/nginx/ssl/") + r.domain + ".crt";
    c.KeyPath = std::string("/etc/nginx/ssl/") + r.domain + ".key";
    c.CertSource = "mirvo";
    (void)db::AddCertificateToDBWrapper(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  // Made absolute before the working directory moves into the sandbox. A relative argument would
  // otherwise resolve there and its pictures would be deleted on exit.
  QString folder = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  // Must precede the QApplication constructor, which reads the variable to load the platform
  // plugin.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Declared before the application and the windows, so it is destroyed after them and the
  // directory outlives its users.
  QTemporaryDir sandbox;
  if (!sandbox.isValid()) return 1;
  std::string home = sandbox.path().toStdString();
  setenv("HOME", home.c_str(), 1);
  unsetenv("SystemRoot");
  std::filesystem::create_directories(home + "/config");
  std::filesystem::current_path(home);
  QApplication app(argc, argv);
  gui::setBuildTexts("2026.12.17", "2026-12-17T04:00:00Z");
  // Records and log lines are stored before any window is built, since the model's rows are read
  // below.
  sampleRecords();
  gui::AppendLog("=== 更新所有证书 @ 2026-12-17 04:00:00 ===");
  gui::AppendLog("[04:00:01] 证书 www.example.com 无需更新");
  gui::AppendLog("=== 结束 @ 2026-12-17 04:00:02 ===");
  agent::certListOps().listMirvoCertificatesFunc.install([] {
    return Result<std::vector<agent::CertSummary>>(std::vector<agent::CertSummary>{
        {1, "www.example.com", 1800000000000}, {2, "商城.例子.中国 shop.example.cn", 1700000000000}});
  });

  // The &= does not short-circuit: after one failed picture the rest are still rendered, and the
  // exit code becomes 1.
  bool ok = true;
  // Parent of the dialogs below. They live on the stack and are destroyed first, which detaches
  // them before the parent deletes its children.
  gui::MainWindow main;
  ok &= save(&main, folder, "main_window");
  gui::WelcomeDialog welcome(&main);
  ok &= save(&welcome, folder, "welcome");
  gui::CertAddDialog add(&main);
  ok &= save(&add, folder, "add_certificate");
  // Needs at least two rows in the model, which the sample records supply.
  gui::CertEditDialog edit(&main, main.model()->rows().at(1));
  ok &= save(&edit, folder, "edit_certificate");
  gui::SettingsDialog settings(&main);
  ok &= save(&settings, folder, "settings");
  gui::LogsDialog logs(&main);
  ok &= save(&logs, folder, "logs");
  gui::AboutDialog about(&main);
  ok &= save(&about, folder, "about");
  gui::NginxDiscoveryDialog discovery(&main);
  ok &= save(&discovery, folder, "nginx_discovery");
  // A failure for a 72-character domain: the status line is cut short.
  const std::string longDomain = "certificate-renewal-" + std::string(40, 'x') + ".example.com";
  // An empty failure makes the job succeed; other text becomes its error.
  struct Run {
    const char* name;
    std::string title, failure;
  } runs[] = {{"progress", "更新所有证书", ""},
              {"progress_failed", "强制重写证书: 商城.例子.中国", "获取证书失败: 服务端返回 404"},
              {"progress_long_failure", "强制重写证书: " + longDomain,
               "获取证书失败: " + longDomain + ": 服务端返回 404, 请检查 " + longDomain + " 的证书申请流水线"}};
  for (const auto& r : runs) {
    gui::ProgressDialog progress(&main, QString::fromStdString(r.title));
    progress.start([failure = r.failure]() -> Status {
      util::printColorLine(util::Color::Green, "证书 www.example.com 已更新");
      util::printOut("执行重载命令: nginx -s reload\n");
      if (!failure.empty()) return fail(failure);
      return {};
    });
    // Waits for the job while keeping the event loop running, for at most 10 seconds; after that
    // the dialog is saved as it stands.
    QElapsedTimer t;
    t.start();
    while (!progress.finished() && t.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    ok &= save(&progress, folder, r.name);
  }
  auto box = gui::startupFailureBox("Korvane Startup Failed",
                                    "GUI startup failed: no window system: xcb: cannot connect to display :0"
                                    "\n\nDetailed log: config/startup.log");
  ok &= save(box.get(), folder, "startup_failed");
  return ok ? 0 : 1;
}
