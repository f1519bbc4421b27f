// PictureBox.h - a display surface with a one-pixel border that shows a ready bitmap.
//
// The bitmap is drawn as it is, also while the window is disabled during a load: a disabled
// QLabel would make a greyed copy of the whole picture first.
#pragma once

#include <QFrame>
#include <QPixmap>
#include <QWidget>

// Thin bars over the view that show which part of a picture larger than the window is in
// sight; they take no mouse input, so dragging the picture goes on underneath.
class ViewIndicator : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kThickness = 4;
  explicit ViewIndicator(QWidget* parent = nullptr);
  // `picture`: where the picture lies in the view of `view` size; hidden when it fits.
  void SetView(const QRect& picture, QSize view);
  // Empty when the picture fits that way.
  QRect HorizontalBar() const;
  QRect VerticalBar() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect picture_;
  QSize view_;
};

class PictureBox : public QFrame {
  Q_OBJECT

 public:
  explicit PictureBox(QWidget* parent = nullptr);

  const QPixmap& pixmap() const { return pixmap_; }
  void setPixmap(const QPixmap& pixmap);
  void clear();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap pixmap_;
};
