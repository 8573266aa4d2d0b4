#include "ui/art.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace tovi::ui {

QImage drawLogo(int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 512.0, size / 512.0);  // drawn on a 512-unit grid

  // The tile: the brand blue, a little lighter at the top left.
  QLinearGradient bg(QPointF(0, 0), QPointF(512, 512));
  bg.setColorAt(0, QColor(0x2F, 0x86, 0xFF));
  bg.setColorAt(1, QColor(0x05, 0x52, 0xC2));
  QPainterPath tile;
  tile.addRoundedRect(QRectF(16, 16, 480, 480), 112, 112);
  p.fillPath(tile, bg);

  // A screen with its stand, in white strokes.
  QPen pen(Qt::white, 30, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(100, 120, 312, 220), 30, 30);
  p.drawLine(QPointF(256, 340), QPointF(256, 388));
  p.drawLine(QPointF(184, 396), QPointF(328, 396));

  // The remote pointer on the screen, filled white with a blue rim so it reads at 16 px.
  QPainterPath arrow;
  arrow.moveTo(222, 170);
  arrow.lineTo(222, 300);
  arrow.lineTo(252, 270);
  arrow.lineTo(274, 318);
  arrow.lineTo(298, 307);
  arrow.lineTo(276, 260);
  arrow.lineTo(318, 258);
  arrow.closeSubpath();
  p.setPen(QPen(QColor(0x06, 0x65, 0xE6), 12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::white);
  p.drawPath(arrow);
  return img;
}

QImage drawCheck(int size, QColor color) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size / 12.0;
  p.setPen(QPen(color, 1.8 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath path;
  path.moveTo(2.5 * s, 6.2 * s);
  path.lineTo(5.0 * s, 8.7 * s);
  path.lineTo(9.5 * s, 3.4 * s);
  p.drawPath(path);
  return img;
}

QImage drawChevron(int w, int h, QColor color) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const double t = h / 6.0;
  p.setPen(QPen(color, 1.6 * t, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(QPolygonF(
      {QPointF(1.2 * t, 1.2 * t), QPointF(w / 2.0, h - 1.4 * t), QPointF(w - 1.2 * t, 1.2 * t)}));
  return img;
}

}  // namespace tovi::ui
