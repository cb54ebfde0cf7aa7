/*
 * Draws the label's text on one line, shortened to the current width, while QLabel keeps the whole
 * text. Changes of text and of size both pass through updateTip, which sets or clears the tooltip.
 */
#include "gui/elided_label.h"

#include <QPainter>
#include <QStyle>

namespace korvane::gui {
namespace {

// Enough for the start of a status ("✗ 失败 ...") on the narrowest layout.
constexpr int kMinimumChars = 12;

}  // namespace

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  // Ignored lets a layout shrink or stretch the label whatever its width hint, down to the minimum
  // size.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  updateTip();
}

void ElidedLabel::setText(const QString& text) {
  QLabel::setText(text);
  updateTip();
}

bool ElidedLabel::elided() const {
  // A line end counts as cut short at any width, since drawing turns it into a blank.
  return text().contains(QLatin1Char('\n')) ||
         fontMetrics().horizontalAdvance(text()) > contentsRect().width();
}

QSize ElidedLabel::sizeHint() const { return minimumSizeHint(); }

QSize ElidedLabel::minimumSizeHint() const {
  QMargins m = contentsMargins();
  // With an average character width of 7 and no margins the width is 84.
  return {fontMetrics().averageCharWidth() * kMinimumChars + m.left() + m.right(),
          fontMetrics().height() + m.top() + m.bottom()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QRect r = contentsRect();
  // One line: line ends in an error text would otherwise stack lines.
  QString line = text();
  line.replace(QLatin1Char('\n'), QLatin1Char(' '));
  QString shown = fontMetrics().elidedText(line, Qt::ElideRight, r.width());
  style()->drawItemText(&p, r, alignment(), palette(), isEnabled(), shown, foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  updateTip();
}

void ElidedLabel::updateTip() { setToolTip(elided() ? text() : QString()); }

}  // namespace korvane::gui
