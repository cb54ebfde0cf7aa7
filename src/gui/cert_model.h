// The main window's table: the certificate list as the local store returns it.
#pragma once

#include <QAbstractTableModel>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "db/certificate.h"

namespace korvane::gui {

class CertModel : public QAbstractTableModel {
 public:
  explicit CertModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;

  // The cell text (column 0 the number itself).
  QVariant value(int row, int column) const;
  // Rows again from the local store; a failure is logged and leaves none.
  void Reload();
  const std::vector<db::Certificate>& rows() const { return rows_; }
  // Called after every reload (the status line's count).
  void onReloaded(std::function<void()> f) { reloaded_ = std::move(f); }

  static constexpr int kColumns = 6;
  static const int kWidths[kColumns];
  // Domain, certificate path, key path: shown whole in their tooltips.
  static constexpr std::array<int, 3> kTextColumns = {1, 4, 5};

 private:
  std::vector<db::Certificate> rows_;
  std::function<void()> reloaded_;
};

}  // namespace korvane::gui
