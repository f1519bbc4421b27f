// lookbox: the Vistelle picture viewer.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "first_picture.h"
#include "frmMain.h"
#include "picture_memory.h"
#include "version_info.h"

namespace {

// %s is the name the program was started by: lookbox in the build tree, vistelle installed.
constexpr const char* kUsage =
    "Usage: %s [FILE...]\n"
    "Shows pictures: one FILE is shown in the window, several go to the control bar.\n"
    "Pictures other than BMP and archives are read through the plug-ins of the plug-in folders.\n"
    "\n"
    "  -h, --help            shows this text\n"
    "  --version             shows the program's version\n"
    "\n"
    "Environment:\n"
    "  VISTELLE_TIMING=1     print the milliseconds from start to the Ready caption and to the\n"
    "                        first picture on screen; VISTELLE_TIMING=quit also ends the program.\n";

bool Asks(int argc, char** argv, std::initializer_list<const char*> options) {
  for (int i = 1; i < argc; ++i) {
    for (const char* option : options) {
      if (!std::strcmp(argv[i], option)) return true;
    }
  }
  return false;
}

// Every size of the icon, so the window manager and the task bar need not scale one.
QIcon ApplicationIcon() {
  QIcon icon;
  for (const QFileInfo& file : QDir(QString::fromLatin1(vistelle::kApplicationIconFolder)).entryInfoList(QDir::Files)) {
    icon.addFile(file.filePath());
  }
  return icon;
}

const char* ProgramName(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  return slash ? slash + 1 : argv0;
}

}  // namespace

int main(int argc, char** argv) {
  if (Asks(argc, argv, {"--help", "-h"})) {
    std::printf(kUsage, ProgramName(argc > 0 ? argv[0] : "lookbox"));
    return 0;
  }
  if (Asks(argc, argv, {"--version"})) {
    std::printf("%s %d.%d.%d\n", vistelle::kApplicationTitle, vistelle::kVersionMajor, vistelle::kVersionMinor,
                vistelle::kVersionRevision);
    return 0;
  }
  KeepPictureMemoryInHeap();
  UseSmallPages();
  QElapsedTimer sinceStart;
  sinceStart.start();
  // The picture the command line names is loaded while Qt starts and the window is made.
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  std::unique_ptr<FirstPicture> first = FirstPicture::Start(arguments);
  QApplication app(argc, argv);
  Q_INIT_RESOURCE(lookbox);
  app.setApplicationName(QString::fromLatin1(vistelle::kApplicationTitle));
  app.setQuitOnLastWindowClosed(false);
  if (first) first->ApplicationReady();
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
  // The window shows with its icon. Read while the first picture loads on its own thread, the
  // icon's sizes are done before the picture's memory and the window's are taken.
  app.setWindowIcon(ApplicationIcon());
  const bool loaded = window.Load(app.arguments().mid(1), first.get());
  first.reset();
  if (!loaded) return 1;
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
