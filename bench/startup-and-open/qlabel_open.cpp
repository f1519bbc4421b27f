// Opens one picture as a bare Qt program would: QImage decodes it, a QLabel shows it. Prints
// the milliseconds from start to the picture on screen, as lookbox does with VISTELLE_TIMING.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
  QElapsedTimer sinceStart;
  sinceStart.start();
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fputs("usage: bench-qlabel-open PICTURE\n", stderr);
    return 2;
  }
  const QImage image(QString::fromLocal8Bit(argv[1]));
  if (image.isNull()) {
    std::fprintf(stderr, "bench-qlabel-open: cannot read %s\n", argv[1]);
    return 1;
  }
  QLabel label;
  label.setPixmap(QPixmap::fromImage(image));
  label.show();
  QTimer::singleShot(0, &app, [&] {
    std::fprintf(stderr, "qlabel: shown %lld ms\n", sinceStart.elapsed());
    app.quit();
  });
  return app.exec();
}
