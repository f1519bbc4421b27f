// PictureBox.h - a display surface with a one-pixel border that shows a ready bitmap.
//
// The bitmap is drawn as it is, also while the window is disabled during a load: a disabled
// QLabel would make a greyed copy of the whole picture first.
#pragma once

#include <QFrame>
#include <QPixmap>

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
