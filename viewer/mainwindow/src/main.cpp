// lookbox: the Vistelle picture viewer.
#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>
#include <QTimer>

#include <cstdio>
#include <cstring>

#include "frmMain.h"
#include "version_info.h"

namespace {

constexpr const char* kUsage =
    "Usage: lookbox [FILE...]\n"
    "Shows pictures: one FILE is shown in the window, several go to the control bar.\n"
    "Pictures other than BMP and archives are read through the plug-ins of the plug-in folders.\n"
    "\n"
    "Environment:\n"
    "  VISTELLE_TIMING=1     print the milliseconds from start to the Ready caption and to the\n"
    "                        first picture on screen; VISTELLE_TIMING=quit also ends the program.\n";

bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (AsksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  QElapsedTimer sinceStart;
  sinceStart.start();
  QApplication app(argc, argv);
  Q_INIT_RESOURCE(lookbox);
  app.setApplicationName(QString::fromLatin1(vistelle::kApplicationTitle));
  app.setWindowIcon(QIcon(QString::fromLatin1(vistelle::kApplicationIcon)));
  app.setQuitOnLastWindowClosed(false);
  // The windows speak Japanese, so Qt's own dialogs and buttons do too where the translation
  // is installed.
  QTranslator qtTexts;
  if (qtTexts.load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    app.installTranslator(&qtTexts);
  }

  frmMain window;
  vistelle::SetHost(&window);
  QObject::connect(&window, &frmMain::Ended, &app, &QCoreApplication::quit);
  const QByteArray timing = qgetenv("VISTELLE_TIMING");
  if (!timing.isEmpty()) {
    QObject::connect(&window, &QWidget::windowTitleChanged, &app, [&](const QString& caption) {
      if (caption.startsWith(QLatin1String("Ready("))) std::fprintf(stderr, "lookbox: ready %lld ms\n", sinceStart.elapsed());
    });
  }
  if (!window.Load(app.arguments().mid(1))) return 1;
  if (!timing.isEmpty()) {
    // The picture is on screen once the events that paint it have run.
    QTimer::singleShot(0, &app, [&] {
      std::fprintf(stderr, "lookbox: shown %lld ms\n", sinceStart.elapsed());
      if (timing == "quit") window.close();
    });
  }
  const int code = app.exec();
  vistelle::SetHost(nullptr);
  return code;
}
