// A one-line label that never asks for more width than a few characters: a
// text too long for it is drawn cut short with "…", and the whole text is its
// tooltip. text() is always the whole text.
#pragma once

#include <QLabel>

namespace korvane::gui {

class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
  void setText(const QString& text);
  // True when the text is drawn cut short at the current width.
  bool elided() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void updateTip();
};

}  // namespace korvane::gui
