// Small builders for the dialogs' recurring widgets.
#pragma once

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

namespace korvane::gui {

QLabel* addLabel(QBoxLayout* box, const char* name, const QString& text);
QLineEdit* addLineEdit(QBoxLayout* box, const char* name, const QString& text = {});
// A red label for errors.
QLabel* addErrorLabel(QBoxLayout* box, const char* name = "errorLabel");
QPushButton* addPushButton(QBoxLayout* row, const char* name, const QString& text);
// A row without margins.
QHBoxLayout* addRow(QBoxLayout* box);
void setTextColour(QLabel* label, int r, int g, int b);
// Read-only, and drawn on the window's colour so it does not look editable.
void makeReadOnly(QLineEdit* edit);

}  // namespace korvane::gui
