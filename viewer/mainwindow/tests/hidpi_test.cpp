// The main window on a screen scaled by 2: a program of its own, since the scale is read when
// the application starts.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QImage>
#include <QTemporaryDir>

#include "frmMain.h"
#include "viewer_host.h"
#include "viewer_settings.h"
#include "viewer_test_support.h"

namespace {

void EnsureScaledApplication() {
  if (QCoreApplication::instance()) return;
  qputenv("QT_SCALE_FACTOR", "2");
  static int argc = 1;
  static char name[] = "lookbox_hidpi_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

TEST(ScaledScreen, OneToOneShowsOnePicturePixelPerDevicePixel) {
  EnsureScaledApplication();
  ScratchSettings config;
  QTemporaryDir work;
  ASSERT_TRUE(config.isValid() && work.isValid());
  QImage image(40, 30, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x * 6, y * 8, (x ^ y) * 4));
  }
  const QString path = work.filePath("p.bmp");
  ASSERT_TRUE(image.save(path, "BMP"));

  frmMain window;
  vistelle::Host* previous = vistelle::SetHost(&window);
  ASSERT_TRUE(window.Load({path}));
  ASSERT_EQ(window.devicePixelRatioF(), 2.0);
  EXPECT_EQ(window.Caption(), QStringLiteral("p.bmp ( 40×30 )"));
  PictureBox* box = window.Picture1[window.CurrentPicture()];
  EXPECT_EQ(box->size(), QSize(20, 15) + QSize(2, 2));
  // Inside the one-pixel border (two device pixels), device pixel (x, y) is picture pixel (x, y).
  const QImage shown = box->grab().toImage();
  ASSERT_EQ(shown.size(), QSize(44, 34));
  for (const QPoint p : {QPoint(0, 0), QPoint(1, 0), QPoint(7, 3), QPoint(39, 29)}) {
    EXPECT_EQ(shown.pixel(p + QPoint(2, 2)), image.pixel(p)) << p.x() << "," << p.y();
  }
  // The window fitted to the small picture still shows every menu, none behind the overflow button.
  window.ProcessEvents();
  for (QAction* menu : window.menuBar()->actions()) {
    const QRect place = window.menuBar()->actionGeometry(menu);
    EXPECT_TRUE(!place.isEmpty() && window.menuBar()->rect().contains(place)) << menu->text().toStdString();
  }
  window.close();
  vistelle::SetHost(previous);
}

}  // namespace
