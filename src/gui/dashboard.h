// The main window: the certificate table, the operation buttons and the
// status line.
#pragma once

#include <QWidget>

#include <optional>

#include <functional>

#include "db/certificate.h"
#include "platform/error.h"

class QLabel;
class QTableView;

namespace korvane::gui {

class CertModel;

class MainWindow : public QWidget {
 public:
  // How often the status line looks whether the window's loop runs yet.
  static constexpr int kStatusWatchPeriod = 1000;  // ms

  MainWindow();
  CertModel* model() const { return model_; }
  QTableView* table() const { return table_; }

 private:
  // A copy of the current row's record; none (after the hint) without one.
  std::optional<db::Certificate> selected();
  void updateStatus();
  void addRecord();
  void deleteSelected();
  void updateSelected();
  void forceRewriteSelected();
  void updateAll();
  void editCurrent();
  void runAndReload(const QString& title, std::function<Status()> op);

  CertModel* model_;
  QTableView* table_;
  QLabel* status_;
  // Why the window sends no heartbeats, as the status line says it.
  std::string statusSaysNoLoop_;
};

// The nginx reload pre-check; true when the operator wants to go on.
bool confirmReloadPreflight(QWidget* owner);

}  // namespace korvane::gui
