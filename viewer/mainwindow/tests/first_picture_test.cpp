#include "first_picture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMetaObject>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "CollectionSusie.h"
#include "frmMain.h"
#include "picture_pipeline.h"
#include "viewer_settings.h"
#include "viewer_spi_support.h"
#include "viewer_test_support.h"
#include "vistelle_platform.h"

namespace {

const QString kFixtures = QStringLiteral(VISTELLE_FIXTURES);
const QString kPluginDir = QStringLiteral(VISTELLE_PLUGIN_DIR);

// The settings of a program that has run before, with the shipped plug-ins in folder 1.
void SaveRanBeforeWithShippedPlugins() {
  SaveSettingText(QStringLiteral("Init"), QStringLiteral("Run"), QStringLiteral("1"));
  GeneralSettings general;
  general.UseSPI = 1;
  general.SPIFolder_1 = kPluginDir;
  general.LoadSPI_1 = true;
  SaveGeneralSettings(general);
  SyncSettings();
}

class FirstPictureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    ASSERT_TRUE(config.isValid() && work.isValid());
    SaveRanBeforeWithShippedPlugins();
  }

  // What a window shows after its start-up with `file`: the caption and the text of its area.
  struct Shown {
    QString caption;
    QString status;
    QImage picture;
    int32_t plugins = 0;
  };
  Shown StartWindow(const QString& file, FirstPicture* first) {
    frmMain window([](vistelle::PictureViewer&, QWidget*) { return nullptr; });
    vistelle::Host* previous = vistelle::SetHost(&window);
    Shown shown;
    EXPECT_TRUE(window.Load({file}, first));
    shown.caption = window.Caption();
    if (const auto* status = window.findChild<QLabel*>(QStringLiteral("statusText")); status && status->isVisible()) {
      shown.status = status->text();
    }
    if (window.CurrentPicture() >= 0) shown.picture = window.ShownPicture(window.CurrentPicture());
    shown.plugins = vistelle::Plugins() ? vistelle::Plugins()->count() : -1;
    if (first) taken = first->Loads(file, vistelle::Plugins());
    vistelle::SetHost(previous);
    return shown;
  }

  // The same start-up twice, without and with the early load.
  void ExpectTheSameStart(const QString& file, const char* what) {
    const Shown normal = StartWindow(file, nullptr);
    std::unique_ptr<FirstPicture> first = FirstPicture::Start({file});
    ASSERT_NE(first, nullptr) << what;
    const Shown early = StartWindow(file, first.get());
    EXPECT_EQ(early.caption, normal.caption) << what;
    EXPECT_EQ(early.status, normal.status) << what;
    EXPECT_EQ(early.picture, normal.picture) << what;
    EXPECT_EQ(early.plugins, normal.plugins) << what;
  }

  QString Copy(const QString& fixture, const QString& name) {
    const QString path = work.filePath(name);
    EXPECT_TRUE(QFile::copy(fixture, path));
    return path;
  }

  // A JPEG of noise, which takes its plug-in long enough to decode that a test can stop it.
  QString NoisyJpeg(const QString& name) {
    QImage noise(3000, 2000, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < noise.height(); ++y) {
      auto* row = reinterpret_cast<quint32*>(noise.scanLine(y));
      for (int x = 0; x < noise.width(); ++x) row[x] = seed = seed * 1664525u + 1013904223u;
    }
    const QString path = work.filePath(name);
    EXPECT_TRUE(noise.save(path, "JPG", 95));
    return path;
  }

  static int32_t FaultsCounted() {
    int32_t faults = 0;
    for (const QString& name : QDir(kPluginDir).entryList({QStringLiteral("*.spi")}, QDir::Files)) {
      faults += ErrorCount(name, QString());
    }
    return faults;
  }

  ScratchSettings config;
  QTemporaryDir work;
  bool taken = false;
};

bool PluginMapped(const char* name) {
  QFile maps(QStringLiteral("/proc/self/maps"));
  return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(name);
}

// A plug-in may use Qt, which sets up its plug-in paths with the application object: the early
// load calls none before the program says the object stands, and ends at once when nobody waits.
TEST(FirstPictureBeforeTheApplication, CallsNoPluginUntilTheApplicationStands) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScratchSettings config;
        SaveRanBeforeWithShippedPlugins();
        std::unique_ptr<FirstPicture> waiting = FirstPicture::Start({kFixtures + "/jpeg/sixel-egret-600x450.jpg"});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const bool waited = waiting && !PluginMapped("jpeg.spi");
        waiting.reset();
        std::unique_ptr<FirstPicture> loading = FirstPicture::Start({kFixtures + "/jpeg/sixel-egret-600x450.jpg"});
        if (loading) loading->ApplicationReady();
        std::optional<FirstPicture::Registration> taken;
        if (loading) taken = loading->TakeRegistration(LoadGeneralSettings());
        const bool registered = taken && PluginMapped("jpeg.spi");
        // The load goes on with the collection: it is stopped before the collection goes.
        loading.reset();
        taken.reset();
        std::exit(waited && registered ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FirstPictureTest, StartsOnlyForOneFileNameOfAProgramThatRanBefore) {
  const QString file = kFixtures + "/jpeg/sixel-egret-600x450.jpg";
  const std::pair<QStringList, const char*> refused[] = {
      {{}, "no argument"},
      {{file, file}, "two arguments go to the control bar"},
      {{QStringLiteral("-reverse")}, "an option of Qt's"},
      {{QString()}, "an empty name"},
  };
  for (const auto& [arguments, what] : refused) EXPECT_EQ(FirstPicture::Start(arguments), nullptr) << what;
  EXPECT_NE(FirstPicture::Start({file}), nullptr);
  SaveSettingText(QStringLiteral("Init"), QStringLiteral("Run"), QString());
  EXPECT_EQ(FirstPicture::Start({file}), nullptr) << "a first run adopts a plug-in folder first";
}

TEST_F(FirstPictureTest, TheWindowShowsTheEarlyPictureAsItsOwnLoadWould) {
  const std::pair<QString, const char*> files[] = {
      {Copy(kFixtures + "/jpeg/sixel-egret-600x450.jpg", "egret.jpg"), "a JPEG through its plug-in"},
      {Copy(kFixtures + "/jpeg/go-video-005.gray.jpeg", "gray.jpeg"), "a grey picture, converted when adopted"},
  };
  for (const auto& [file, what] : files) {
    ExpectTheSameStart(file, what);
    EXPECT_TRUE(taken) << what << ": the window adopted the early collection";
  }
}

TEST_F(FirstPictureTest, WithReductionOnTheEarlyPictureIsReducedAsTheWindowWould) {
  GeneralSettings general = LoadGeneralSettings();
  general.ReduceColor = 1;
  general.Reduce256ModeOnly = 0;
  SaveGeneralSettings(general);
  SyncSettings();
  const QString file = Copy(kFixtures + "/jpeg/sixel-egret-600x450.jpg", "egret.jpg");
  ExpectTheSameStart(file, "a JPEG reduced to 256 colours");
  EXPECT_TRUE(taken);
}

TEST_F(FirstPictureTest, AFileThatCannotBeShownFailsAsInTheWindowAndCountsOnce) {
  QFile junk(work.filePath("junk.jpg"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a picture at all");
  junk.close();
  ExpectTheSameStart(junk.fileName(), "junk");
  EXPECT_TRUE(taken);

  // A JPEG head with nothing after it: the JPEG plug-in takes it and fails to decode it, which
  // counts once against it in each start.
  QFile head(work.filePath("head.jpg"));
  QFile egret(kFixtures + "/jpeg/sixel-egret-600x450.jpg");
  ASSERT_TRUE(egret.open(QIODevice::ReadOnly) && head.open(QIODevice::WriteOnly));
  head.write(egret.read(700));
  head.close();
  ExpectTheSameStart(head.fileName(), "a JPEG head");
  EXPECT_TRUE(taken);
  EXPECT_EQ(ErrorCount(QStringLiteral("jpeg.spi"), QStringLiteral("IsSupported")), 2);
}

TEST_F(FirstPictureTest, DeclinesWhatTheWindowMustDoItself) {
  ASSERT_TRUE(QDir(work.path()).mkdir(QStringLiteral("folder")));
  const QString fifo = work.filePath("fifo.jpg");
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  for (const QString& file : {work.filePath("folder"), fifo, work.filePath("missing.jpg")}) {
    ExpectTheSameStart(file, qPrintable(file));
    EXPECT_FALSE(taken) << qPrintable(file);
  }

  const QString picture = kFixtures + "/jpeg/sixel-egret-600x450.jpg";
  SaveSettingText(QStringLiteral("Plugins"), QStringLiteral("Isolation"), QStringLiteral("1"));
  std::unique_ptr<FirstPicture> isolated = FirstPicture::Start({picture});
  ASSERT_NE(isolated, nullptr);
  EXPECT_FALSE(isolated->TakeRegistration(LoadGeneralSettings())) << "isolated plug-ins";
  SaveSettingText(QStringLiteral("Plugins"), QStringLiteral("Isolation"), QStringLiteral("0"));
  ConfigurePluginIsolation();

  // A Windows plug-in's preparation speaks through the window's caption.
  const QString windows = work.filePath("windows");
  ASSERT_TRUE(QDir().mkpath(windows));
  QFile module(windows + "/susie.SPI");
  ASSERT_TRUE(module.open(QIODevice::WriteOnly));
  module.write("MZ\x90\0", 4);
  module.close();
  GeneralSettings general = LoadGeneralSettings();
  general.SPIFolder_2 = windows;
  general.LoadSPI_2 = true;
  SaveGeneralSettings(general);
  std::unique_ptr<FirstPicture> withWindows = FirstPicture::Start({picture});
  ASSERT_NE(withWindows, nullptr);
  EXPECT_FALSE(withWindows->TakeRegistration(LoadGeneralSettings())) << "a Windows plug-in";
}

TEST_F(FirstPictureTest, SettingsChangedMeanwhileLeaveTheEarlyCollectionUnused) {
  const QString picture = kFixtures + "/jpeg/sixel-egret-600x450.jpg";
  std::unique_ptr<FirstPicture> first = FirstPicture::Start({picture});
  ASSERT_NE(first, nullptr);
  GeneralSettings other = LoadGeneralSettings();
  other.SPIExt = 1;
  EXPECT_FALSE(first->TakeRegistration(other));
  EXPECT_FALSE(first->Loads(picture, nullptr));

  // Whichever settings the thread read, the window shows what the new ones give: no plug-ins.
  first = FirstPicture::Start({picture});
  GeneralSettings off = LoadGeneralSettings();
  off.UseSPI = 0;
  SaveGeneralSettings(off);
  const Shown shown = StartWindow(picture, first.get());
  EXPECT_EQ(shown.caption, QStringLiteral("ERROR:未対応の画像フォーマットです"));
  EXPECT_EQ(shown.plugins, 0);
}

TEST_F(FirstPictureTest, ALoadNobodyTakesIsStoppedWithoutCountingAgainstAnyPlugin) {
  const QString picture = NoisyJpeg(QStringLiteral("noise.jpg"));
  std::unique_ptr<FirstPicture> first = FirstPicture::Start({picture});
  ASSERT_NE(first, nullptr);
  GeneralSettings other = LoadGeneralSettings();
  other.SPIExt = 1;
  EXPECT_FALSE(first->TakeRegistration(other)) << "stopped while it decodes";
  first.reset();
  EXPECT_EQ(FaultsCounted(), 0);
}

TEST_F(FirstPictureTest, ClosingTheWindowWhileTheEarlyLoadDecodesStopsItBeforeThePluginsGo) {
  const QString picture = NoisyJpeg(QStringLiteral("noise.jpg"));
  std::unique_ptr<FirstPicture> first = FirstPicture::Start({picture});
  ASSERT_NE(first, nullptr);
  frmMain window([](vistelle::PictureViewer&, QWidget*) { return nullptr; });
  vistelle::Host* previous = vistelle::SetHost(&window);
  // The close arrives in the events the window lets run before it takes the early picture.
  bool closing = false;
  QObject::connect(&window, &QWidget::windowTitleChanged, &window, [&](const QString& caption) {
    if (closing || !caption.startsWith(QStringLiteral("読み込み中:"))) return;
    closing = true;
    QMetaObject::invokeMethod(&window, [&window] { window.close(); }, Qt::QueuedConnection);
  });
  window.Load({picture}, first.get());
  EXPECT_TRUE(closing);
  EXPECT_EQ(vistelle::Plugins(), nullptr);
  first.reset();
  vistelle::SetHost(previous);
  EXPECT_EQ(FaultsCounted(), 0);
}

}  // namespace
