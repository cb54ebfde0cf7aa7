// The add and edit dialogs of a certificate record.
#pragma once

#include <QDialog>

#include <vector>

#include "agent/ops/certlist.h"
#include "db/certificate.h"
#include "platform/error.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace korvane::gui {

// Adding runs in the background, so the dialog outlasts the click on save and must stay open until
// saveFinished has run.
class CertAddDialog : public QDialog {
 public:
  explicit CertAddDialog(QWidget* owner);
  bool saved() const { return saved_; }

 protected:
  void closeEvent(QCloseEvent* e) override;
  void reject() override;

 private:
  void listLoaded(const Result<std::vector<agent::CertSummary>>& list);
  void save();
  void saveFinished(const Status& s);

  QComboBox* domain_;
  QLabel* hint_;
  QLineEdit* certPath_;
  QLineEdit* keyPath_;
  QLabel* error_;
  QPushButton* save_;
  QPushButton* cancel_;
  // True while an add is running; save, closeEvent and reject all test it.
  bool saving_ = false;
  bool saved_ = false;
};

// Changes the two paths of an existing record; the update finishes within save, so no lock is
// needed.
class CertEditDialog : public QDialog {
 public:
  CertEditDialog(QWidget* owner, db::Certificate record);
  bool saved() const { return saved_; }

 private:
  void save();

  // Replaced by the edited copy once the store has accepted it.
  db::Certificate record_;
  QLineEdit* certPath_;
  QLineEdit* keyPath_;
  QLabel* error_;
  bool saved_ = false;
};

}  // namespace korvane::gui
