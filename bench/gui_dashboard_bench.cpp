// The main window over 10,000 records on the offscreen platform: the time
// from building the window to the table's first paint, and the longest the
// window thread stalls while an update prints into the progress dialog and
// the table reloads after it.
#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QTimer>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "db/data_dir.h"
#include "db/database.h"
#include "gui/app.h"
#include "gui/cert_model.h"
#include "gui/dashboard.h"
#include "gui/progress.h"
#include "support/scoped_env_var.h"
#include "support/temp_dir.h"
#include "util/output.h"

namespace {

using namespace korvane;

// Both benchmarks read one shared World, a temporary home directory whose store holds 10,000
// records. The first builds a new window in each iteration and pumps events until a filter on the
// table sees a paint. The second keeps one window open and uses a 1 ms timer as a heartbeat while
// a job prints 20,000 lines and the table reloads. The longest gap between two beats is the stall
// it reports.
constexpr int kRecords = 10000;
constexpr int kPrintedLines = 20000;


struct World {
  World() {
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directories("config");
    for (int i = 0; i < kRecords; ++i) {
      db::Certificate r;
      r.Domain = "site-" + std::to_string(i) + ".example";
      r.Status = "有效";
      r.CreateTime = 1790000000 + i;
      r.ExpireTime = 1800000000 + i;
      r.CertPath = "/etc/nginx/ssl/" + r.Domain + ".crt";
      r.KeyPath = "/etc/nginx/ssl/" + r.Domain + ".key";
      r.CertSource = "mirvo";
      if (!db::AddCertificateToDBWrapper(r)) std::abort();
    }
  }
  testing::TempDir dir;
  // Takes its value from dir, so dir has to be declared first.
  testing::ScopedEnvVar home{"HOME", dir.path()};
  platform::Hook<Result<std::string>()>::Override data =
      db::dataDirectory.override([d = dir.path()]() -> Result<std::string> { return d + "/.korvane"; });
};

World& world() {
  static World w;
  return w;
}

class PaintWatch : public QObject {
 public:
  bool painted = false;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) painted = true;
    // False lets the event travel on to the viewport, so the table still paints.
    return false;
  }
};

void BM_MainWindowFirstPaint(benchmark::State& state) {
  world();
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    gui::MainWindow w;
    PaintWatch watch;
    // A table view draws its cells on the viewport, so the filter goes there and not on the view
    // itself.
    w.table()->viewport()->installEventFilter(&watch);
    w.show();
    while (!watch.painted) QApplication::processEvents(QEventLoop::AllEvents, 5);
    // The library expects seconds, hence the division of nanoseconds by 1e9. Reading the clock
    // here keeps the row check and the window's destruction out of the result.
    state.SetIterationTime(static_cast<double>(t.nsecsElapsed()) / 1e9);
    if (w.model()->rowCount() != kRecords) state.SkipWithError("rows missing");
  }
  state.counters["rows"] = kRecords;
}
BENCHMARK(BM_MainWindowFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LongestStallDuringUpdate(benchmark::State& state) {
  world();
  gui::MainWindow w;
  w.show();
  double worstMs = 0;
  for (auto _ : state) {
    QElapsedTimer since;
    since.start();
    double stall = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      // While the window thread is busy the timer cannot fire, so a block of 40 ms shows up as a
      // gap of about 40 ms.
      stall = std::max(stall, static_cast<double>(since.nsecsElapsed()) / 1e6);
      since.restart();
    });
    tick.start(1);
    {
      gui::ProgressDialog d(&w, QStringLiteral("更新所有证书"));
      d.start([] {
        for (int i = 0; i < kPrintedLines; ++i)
          util::printOut("证书 site-" + std::to_string(i) + ".example 已是最新\n");
        return Status{};
      });
      d.show();
      while (!d.finished()) QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    w.model()->Reload();
    // The reload runs outside the event loop; this lets the overdue tick fire, so the reload's own
    // gap is counted before stall is read.
    QApplication::processEvents();
    worstMs = std::max(worstMs, stall);
  }
  state.counters["longest_stall_ms"] = worstMs;
  state.counters["printed_lines"] = kPrintedLines;
}
BENCHMARK(BM_LongestStallDuringUpdate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The application lives in main, so it is gone before the statics it relies
// on: one that outlived main was destroyed after Qt's own globals.
int main(int argc, char** argv) {
  // Qt picks its platform plugin while QApplication is constructed, so the variable must be set
  // before that.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Qt removes the options it knows from argv, and the benchmark library then parses what is left.
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
