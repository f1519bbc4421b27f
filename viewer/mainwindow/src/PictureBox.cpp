#include "PictureBox.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cstdint>

ViewIndicator::ViewIndicator(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  hide();
}

void ViewIndicator::SetView(const QRect& picture, QSize view) {
  picture_ = picture;
  view_ = view;
  setGeometry(QRect(QPoint(0, 0), view));
  const bool larger = picture.width() > view.width() || picture.height() > view.height();
  setVisible(larger);
  if (larger) raise();
  update();
}

QRect ViewIndicator::HorizontalBar() const {
  if (picture_.width() <= view_.width() || picture_.width() <= 0) return {};
  const int room = view_.width() - 2 * kThickness;
  const int left = static_cast<int>(int64_t{-picture_.x()} * room / picture_.width());
  const int length = std::max(kThickness, static_cast<int>(int64_t{view_.width()} * room / picture_.width()));
  return {kThickness + left, view_.height() - 2 * kThickness, length, kThickness};
}

QRect ViewIndicator::VerticalBar() const {
  if (picture_.height() <= view_.height() || picture_.height() <= 0) return {};
  const int room = view_.height() - 2 * kThickness;
  const int top = static_cast<int>(int64_t{-picture_.y()} * room / picture_.height());
  const int length = std::max(kThickness, static_cast<int>(int64_t{view_.height()} * room / picture_.height()));
  return {view_.width() - 2 * kThickness, kThickness + top, kThickness, length};
}

void ViewIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(255, 255, 255, 140), 1));
  painter.setBrush(QColor(0, 0, 0, 140));
  for (const QRect& bar : {HorizontalBar(), VerticalBar()}) {
    if (!bar.isEmpty()) painter.drawRoundedRect(bar, kThickness / 2.0, kThickness / 2.0);
  }
}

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
