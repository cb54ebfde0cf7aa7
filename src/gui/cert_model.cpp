/*
 * Feeds the certificate table from a copy of the store's records held in rows_. Reload swaps that
 * copy inside a model reset, and views then read it back through data, which takes its texts from
 * value. Columns are known by position, so the widths, titles, tooltip columns and the cases in
 * value must keep the same order.
 */
#include "gui/cert_model.h"

#include "agent/ops/certlist.h"
#include "gui/time_text.h"
#include "util/diag_log.h"

namespace korvane::gui {

// In column order: 60 for the ID, 200 for the domain, and so on to the key path.
const int CertModel::kWidths[kColumns] = {60, 200, 160, 160, 240, 240};

CertModel::CertModel(QObject* parent) : QAbstractTableModel(parent) {}

int CertModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and cells of a flat table have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int CertModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant CertModel::value(int row, int column) const {
  // Callers may pass a row from before a reload that left fewer rows; it gives an empty value.
  if (row < 0 || row >= static_cast<int>(rows_.size())) return {};
  const auto& r = rows_[static_cast<size_t>(row)];
  switch (column) {
    case 0: return QVariant::fromValue<qlonglong>(r.ID);
    case 1: return QString::fromStdString(r.Domain);
    case 2: return QString::fromStdString(formatUnixTime(r.ExpireTime));
    case 3: return QString::fromStdString(formatUnixTime(r.CreateTime));
    case 4: return QString::fromStdString(r.CertPath);
    case 5: return QString::fromStdString(r.KeyPath);
    default: return QString();
  }
}

QVariant CertModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  if (role == Qt::DisplayRole) return value(index.row(), index.column());
  // Domains and paths are often wider than their column.
  if (role == Qt::ToolTipRole && std::ranges::find(kTextColumns, index.column()) != kTextColumns.end()) {
    QString text = value(index.row(), index.column()).toString();
    // An empty cell falls through to the empty result, so no blank tooltip appears.
    if (!text.isEmpty()) return text;
  }
  return {};
}

QVariant CertModel::headerData(int section, Qt::Orientation o, int role) const {
  static const char* const titles[kColumns] = {"ID", "域名", "过期时间", "创建时间", "证书路径", "私钥路径"};
  // The range check also guards the index into titles.
  if (role != Qt::DisplayRole || o != Qt::Horizontal || section < 0 || section >= kColumns) return {};
  return QString::fromUtf8(titles[section]);
}

void CertModel::Reload() {
  // Must come before rows_ changes and be paired with endResetModel on both outcomes, or views
  // would keep indexes into the old rows.
  beginResetModel();
  auto all = agent::certListOps().getAllCertificatesFunc();
  if (all) {
    rows_ = std::move(*all);
  } else {
    util::DiagLog("[CertModel.Reload] GetAllCertificatesWrapper FAILED: {}", all.error().text());
    rows_.clear();
  }
  endResetModel();
  // Runs after the reset has ended, so the callback sees the new rows, or none after a failure.
  // Calling an unset std::function would throw, hence the test.
  if (reloaded_) reloaded_();
}

}  // namespace korvane::gui
