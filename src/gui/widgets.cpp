/*
 * Creates labels, fields, buttons and rows without a parent and appends them to a layout, which
 * hands them over to the widget it is installed on, so callers keep the returned pointers without
 * deleting them.
 */
#include "gui/widgets.h"

#include <QPalette>

namespace korvane::gui {

QLabel* addLabel(QBoxLayout* box, const char* name, const QString& text) {
  auto* l = new QLabel(text);
  l->setObjectName(name);
  l->setWordWrap(true);
  box->addWidget(l);
  return l;
}

QLineEdit* addLineEdit(QBoxLayout* box, const char* name, const QString& text) {
  auto* e = new QLineEdit(text);
  e->setObjectName(name);
  box->addWidget(e);
  return e;
}

void setTextColour(QLabel* label, int r, int g, int b) {
  // The colour is changed on a copy of the palette and set back, which leaves the label's other
  // colour roles as they were.
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, QColor(r, g, b));
  label->setPalette(p);
}

void makeReadOnly(QLineEdit* edit) {
  edit->setReadOnly(true);
  QPalette p = edit->palette();
  // QLineEdit fills its background from the Base role, so that is the role overwritten.
  p.setColor(QPalette::Base, p.color(QPalette::Window));
  edit->setPalette(p);
}

QLabel* addErrorLabel(QBoxLayout* box, const char* name) {
  auto* l = addLabel(box, name, QString());
  setTextColour(l, 192, 0, 0);
  return l;
}

QPushButton* addPushButton(QBoxLayout* row, const char* name, const QString& text) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  row->addWidget(b);
  return b;
}

QHBoxLayout* addRow(QBoxLayout* box) {
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  box->addLayout(row);
  return row;
}

}  // namespace korvane::gui
