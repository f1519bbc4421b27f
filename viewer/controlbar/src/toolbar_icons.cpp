#include "toolbar_icons.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

namespace vistelle {
namespace {

// Every picture is drawn on a 16 x 16 grid and scaled to the requested size.
constexpr qreal kGrid = 16.0;

QPolygonF Triangle(qreal tipX, qreal baseX) {
  return QPolygonF({QPointF(baseX, 3), QPointF(tipX, 8), QPointF(baseX, 13)});
}

void DrawShapes(QPainter& p, int image, const QColor& ink, const QColor& accent) {
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  switch (image) {
    case kImagePlayBackFast:
      p.drawPolygon(Triangle(1, 8));
      p.drawPolygon(Triangle(8, 15));
      break;
    case kImagePlayBack:
      p.drawPolygon(Triangle(3, 12));
      break;
    case kImagePlayBackOne:
      p.drawRect(QRectF(3, 3, 2, 10));
      p.drawPolygon(Triangle(5, 13));
      break;
    case kImageStop:
      p.drawRect(QRectF(4, 4, 8, 8));
      break;
    case kImagePlayOne:
      p.drawPolygon(Triangle(11, 3));
      p.drawRect(QRectF(11, 3, 2, 10));
      break;
    case kImagePlay:
      p.drawPolygon(Triangle(13, 4));
      break;
    case kImagePlayFast:
      p.drawPolygon(Triangle(8, 1));
      p.drawPolygon(Triangle(15, 8));
      break;
    case kImageRollDown:
      p.drawRect(QRectF(3, 3, 10, 1.5));
      p.drawPolygon(QPolygonF({QPointF(3, 7), QPointF(13, 7), QPointF(8, 12.5)}));
      break;
    case kImageRollUp:
      p.drawPolygon(QPolygonF({QPointF(3, 9), QPointF(13, 9), QPointF(8, 3.5)}));
      p.drawRect(QRectF(3, 11.5, 10, 1.5));
      break;
    case kImageClose:
      p.setPen(QPen(ink, 2.2, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(4, 4), QPointF(12, 12));
      p.drawLine(QPointF(12, 4), QPointF(4, 12));
      break;
    case kImageExtract:
      // A box with an arrow leaving it.
      p.drawRect(QRectF(2, 9, 12, 5));
      p.setBrush(accent);
      p.drawPolygon(QPolygonF({QPointF(6.5, 1.5), QPointF(9.5, 1.5), QPointF(9.5, 5), QPointF(12, 5),
                               QPointF(8, 9), QPointF(4, 5), QPointF(6.5, 5)}));
      break;
    case kImageConvert:
      // A picture (frame, hill and sun) with a turning arrow.
      p.setPen(QPen(ink, 1.2));
      p.setBrush(Qt::NoBrush);
      p.drawRect(QRectF(1.5, 1.5, 9, 8));
      p.setPen(Qt::NoPen);
      p.setBrush(ink);
      p.drawPolygon(QPolygonF({QPointF(2, 9), QPointF(5, 5.5), QPointF(7, 7.5), QPointF(10, 9)}));
      p.drawEllipse(QPointF(7.5, 4), 1.2, 1.2);
      p.setPen(QPen(accent, 1.8, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      p.drawArc(QRectF(7, 7, 7, 7), 90 * 16, -200 * 16);
      p.setPen(Qt::NoPen);
      p.setBrush(accent);
      p.drawPolygon(QPolygonF({QPointF(7.5, 12), QPointF(10.5, 9.5), QPointF(11, 14)}));
      break;
    case kImageDelete:
      // A waste bin.
      p.setBrush(accent);
      p.drawRect(QRectF(3, 3, 10, 1.8));
      p.drawRect(QRectF(6.5, 1.5, 3, 1.5));
      p.drawPolygon(QPolygonF({QPointF(4, 5.5), QPointF(12, 5.5), QPointF(11, 14.5), QPointF(5, 14.5)}));
      p.setPen(QPen(QColor(255, 255, 255, 170), 0.9));
      p.drawLine(QPointF(6.6, 7), QPointF(6.9, 13));
      p.drawLine(QPointF(9.4, 7), QPointF(9.1, 13));
      break;
    default:
      break;
  }
}

class DrawnIcon final : public QIconEngine {
 public:
  explicit DrawnIcon(int image) : image_(image) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    const QPalette palette = QApplication::palette();
    const bool disabled = mode == QIcon::Disabled;
    const QColor ink = disabled ? palette.color(QPalette::Disabled, QPalette::WindowText) : QColor(0x20, 0x40, 0x70);
    const QColor accent = disabled ? ink : (image_ == kImageDelete ? QColor(0xB0, 0x30, 0x30) : QColor(0x20, 0x80, 0x40));
    const qreal side = qMin(rect.width(), rect.height());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->translate(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0);
    painter->scale(side / kGrid, side / kGrid);
    DrawShapes(*painter, image_, ink, accent);
    painter->restore();
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pixmap;
  }

  QIconEngine* clone() const override { return new DrawnIcon(image_); }

 private:
  int image_;
};

}  // namespace

QIcon ToolBarImage(int image) {
  if (image < 1 || image > kImageCount) return QIcon();
  return QIcon(new DrawnIcon(image));
}

}  // namespace vistelle
