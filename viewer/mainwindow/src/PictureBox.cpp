#include "PictureBox.h"

#include <QPaintEvent>
#include <QPainter>

PictureBox::PictureBox(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::Box | QFrame::Plain);
  setLineWidth(1);
  // Every pixel inside the border is the picture's.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void PictureBox::setPixmap(const QPixmap& pixmap) {
  pixmap_ = pixmap;
  update();
}

void PictureBox::clear() {
  pixmap_ = QPixmap();
  update();
}

void PictureBox::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  const QRect inside = contentsRect();
  const QRect exposed = event->rect() & inside;
  if (pixmap_.isNull()) {
    painter.fillRect(exposed, palette().window());
  } else if (!exposed.isEmpty()) {
    // The pixmap may have more device pixels than the box has pixels (a screen scaled by 2):
    // the part drawn is taken from the pixmap's own pixels.
    const qreal ratio = pixmap_.devicePixelRatio();
    const QRectF source = QRectF(exposed.translated(-inside.topLeft()));
    painter.drawPixmap(QRectF(exposed), pixmap_,
                       QRectF(source.topLeft() * ratio, source.size() * ratio));
  }
  drawFrame(&painter);
}
