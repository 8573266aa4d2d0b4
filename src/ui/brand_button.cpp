/*
 * Draws a push button from scratch, in place of the platform style, with colours and sizes taken
 * from the theme. The enter and leave handlers keep the hover flag and ask for a repaint; painting
 * then picks the caption's colour from that flag and the enabled state.
 */
#include "ui/brand_button.h"

#include <QPainter>
#include <QPainterPath>

#include "ui/theme.h"

namespace tovi::ui {

BrandButton::BrandButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  QFont f = font();
  f.setBold(true);
  setFont(f);
}

QColor BrandButton::textColor() const {
  // Tested before the hover flag, so a disabled button keeps its grey caption under the pointer.
  if (!isEnabled()) return *brandColor("disabled");
  return hovered_ ? QColor(Qt::black) : QColor(Qt::white);
}

QSize BrandButton::sizeHint() const {
  const int pad = *brandSize("padding");
  const QSize text = fontMetrics().size(Qt::TextSingleLine, this->text());
  // Three paddings on each side, two above and below: with a padding of 4, a 100×16 caption gives
  // 124×32.
  return {text.width() + 6 * pad, text.height() + 4 * pad};
}

QSize BrandButton::minimumSizeHint() const {
  return sizeHint();
}

void BrandButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double radius = *brandSize("inputRadius");
  QPainterPath bg;
  bg.addRoundedRect(QRectF(rect()), radius, radius);
  p.fillPath(bg, *brandColor("primary"));
  if (hasFocus()) {
    // Keyboard focus: a white ring inside the blue, which any background keeps visible.
    p.setPen(QPen(QColor(255, 255, 255, 200), 1.5));
    p.drawRoundedRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), radius - 2, radius - 2);
  }
  p.setPen(textColor());
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

void BrandButton::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  update();
  QPushButton::enterEvent(e);
}

void BrandButton::leaveEvent(QEvent* e) {
  hovered_ = false;
  update();
  QPushButton::leaveEvent(e);
}

}  // namespace tovi::ui
