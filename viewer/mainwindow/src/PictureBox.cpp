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
    painter.drawPixmap(exposed, pixmap_, exposed.translated(-inside.topLeft()));
  }
  drawFrame(&painter);
}
