// The viewer core with its plug-ins in worker processes: the shipped plug-ins register,
// describe, decode, list and extract exactly as in process, and each kind of death of a
// plug-in is counted at once, as a fault in process is, with no call log left behind.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>

#include "CollectionSusie.h"
#include "susie_fixture.h"
#include "viewer_settings.h"
#include "viewer_spi_support.h"
#include "vistelle_platform.h"

namespace {

class IsolatedPluginsTest : public SusieTest {
 protected:
  void TearDown() override { VpConfigureIsolation(VP_IN_PROCESS, 30, nullptr); }
  static void Isolate(int32_t timeout_seconds = 30) {
    VpConfigureIsolation(VP_ISOLATE_PLUGINS, timeout_seconds, nullptr);
  }
};

QByteArray TakeBlock(HLOCAL& handle) {
  if (!IsValidLocalHandle(handle)) return "no block";
  const QByteArray bytes(static_cast<const char*>(LockLocalHandle(handle)), GetLocalHandleSize(handle));
  UnlockLocalHandle(handle);
  const QByteArray flags = QByteArray::number(LocalFlags(handle));
  FreeLocalHandle(handle);
  return flags + ":" + bytes;
}

const char* const kFixtures[] = {
    "png/afl-not_kitty_alpha.png", "png/skimage-chelsea-16bit.png", "jpeg/sixel-snake-600x450.jpg",
    "jpeg/go-video-005.gray.q50.progressive.jpeg", "gif/afl-not_kitty.gif", "tiff/afl-not_kitty.tiff",
    "webp/ximage-tux.lossless.webp", "archives/fixtures.zip", "archives/fixtures.lzh",
};

// The shipped plug-ins that read the fixtures above.
const char* const kShipped[] = {"png.spi", "jpeg.spi", "gif.spi", "tiff.spi", "webp.spi", "archive.spi", "bmp.spi"};

// Everything the viewer learns from those plug-ins about the fixtures.
QByteArray ShippedAccount(const QString& pluginFolder, const QString& outFolder) {
  CollectionSusie plugins;
  plugins.AddSPI(pluginFolder);
  QByteArray account;
  for (clsSusie& plugin : plugins.NewEnum()) {
    account += (GetFileNamePart(plugin.DllName()) + " " + plugin.ProductName() + " " + plugin.FileType()).toUtf8();
    account += "\n";
  }
  account += plugins.GetCommonDialogString().toUtf8() + "\n";
  for (const char* fixture : kFixtures) {
    QString file = QStringLiteral(VISTELLE_FIXTURES "/") + QLatin1String(fixture);
    int32_t first = 1;
    const int16_t index = plugins.SetFile(file, first);
    account += QByteArray(fixture) + " by " + QByteArray::number(index) + "\n";
    if (index == 0) continue;
    clsSusie& plugin = *plugins.Item(index);
    if (plugin.DllStyle() == clsSusie::kPicturePlugin) {
      account += QByteArray::number(plugin.Width()) + "x" + QByteArray::number(plugin.Height()) + "x" +
                 QByteArray::number(plugin.ColorDepth()) + "\n";
      HLOCAL info = nullptr, bits = nullptr;
      QString noFile;
      account += QByteArray::number(plugin.DecodePicture(1, false, nullptr, noFile, info, bits));
      account += TakeBlock(info) + TakeBlock(bits) + "\n";
      continue;
    }
    QStringList members;
    const int32_t count = plugin.GetExpandFileList(members);
    for (int32_t entry = 1; entry <= count; ++entry) {
      QString target = QString::number(entry);
      QString folder = outFolder;
      intptr_t result = 0;
      plugin.DecodeArchive(target, 1, false, nullptr, false, folder, result);
      const QString written = AddPathSeparator(outFolder) + GetFileNamePart(members[entry]);
      QFile out(written);
      account += members[entry].toUtf8() + " " + QByteArray::number(result) + " " +
                 (out.open(QIODevice::ReadOnly) ? out.readAll() : QByteArray("unwritten")) + "\n";
      QFile::remove(written);
      intptr_t block = 0;
      plugin.DecodeArchive(target, 1, true, nullptr, false, folder, block);
      if (block != 0 && block != -1) {
        HLOCAL handle = reinterpret_cast<HLOCAL>(block);
        account += TakeBlock(handle) + "\n";
      }
    }
  }
  plugins.UnloadFile();
  return account;
}

TEST_F(IsolatedPluginsTest, ShippedPluginsGiveTheSameAnswersAsInProcess) {
  const QString out = Work(QStringLiteral("out"));
  QDir().mkpath(out);
  for (const char* shipped : kShipped) {
    CopyPlugin(QStringLiteral(VISTELLE_PLUGIN_DIR "/") + QLatin1String(shipped), QLatin1String(shipped));
  }
  const QByteArray local = ShippedAccount(PluginFolder(), out);
  Isolate();
  const QByteArray isolated = ShippedAccount(PluginFolder(), out);
  EXPECT_EQ(isolated.size(), local.size());
  EXPECT_TRUE(isolated == local) << "first difference at byte "
                                 << std::mismatch(local.begin(), local.end(), isolated.begin()).first - local.begin();
  EXPECT_EQ(local.count(" by 0\n"), 0) << "every fixture has its plug-in";
}

TEST_F(IsolatedPluginsTest, EachKindOfDeathIsCountedAtOnce) {
  const struct {
    const char* kind;
    const char* extension;
  } deaths[] = {{"abort", "abort"}, {"overflow", "overflow"}, {"exit", "exit"}, {"loop", "loop"},
                {"garbage", "garbage"}, {"throw", "throw"}};
  Isolate(1);
  for (const auto& death : deaths) {
    SCOPED_TRACE(death.kind);
    const QString plugin = CopyPlugin(BridgeTestPlugin(death.kind), QStringLiteral("dies_%1.spi").arg(death.kind));
    const QString picture = WriteVtpx(QStringLiteral("p.%1").arg(death.extension), 1, 1, 0, 0, 0);
    {
      CollectionSusie plugins;
      plugins.AddSPI(PluginFolder());
      int32_t first = 1;
      const int16_t index = plugins.SetFile(picture, first);
      ASSERT_NE(index, 0);
      clsSusie& dying = *plugins.Item(index);
      HLOCAL info = nullptr, bits = nullptr;
      QString noFile;
      dying.DecodePicture(1, false, nullptr, noFile, info, bits);
      EXPECT_EQ(dying.ErrorCount(QStringLiteral("GetPicture")), 1);
      EXPECT_EQ(GetSettingText(QStringLiteral("SPI_CALLLOG"), QStringLiteral("SPI")), "");
      // The plug-in answers again from a fresh worker.
      EXPECT_EQ(dying.FileSupported(picture), 1);
    }
    EXPECT_FALSE(CountInterruptedCall()) << "nothing is left for the next start to count";
    EXPECT_EQ(ErrorCount(plugin, QStringLiteral("GetPicture")), 1);
    QFile::remove(plugin);
  }
}

TEST_F(IsolatedPluginsTest, StartUpFaultLeavesThePluginUnregistered) {
  Isolate();
  CopyPlugin(BridgeTestPlugin("startup_fault"), QStringLiteral("startup.spi"));
  CopyProbe(QStringLiteral("other.spi"));
  CollectionSusie plugins;
  EXPECT_EQ(plugins.AddSPI(PluginFolder()), 1);
  EXPECT_NE(plugins.Item(QStringLiteral("other.spi")), nullptr);
}

TEST(PluginIsolationSettings, TheGroupOfItsOwnDrivesThePlatformLayer) {
  ScratchSettings config;
  ConfigurePluginIsolation();
  EXPECT_EQ(VpIsolationMode(), VP_IN_PROCESS);
  SaveSettingText(QStringLiteral("Plugins"), QStringLiteral("Isolation"), QStringLiteral("1"));
  ConfigurePluginIsolation();
  EXPECT_EQ(VpIsolationMode(), VP_ISOLATE_PLUGINS);
  SaveSettingText(QStringLiteral("Plugins"), QStringLiteral("Isolation"), QStringLiteral("2"));
  ConfigurePluginIsolation();
  EXPECT_EQ(VpIsolationMode(), VP_IN_PROCESS) << "out of range reads as the default";
  ConfigurePluginIsolation(true);
  EXPECT_EQ(VpIsolationMode(), VP_ISOLATE_PLUGINS);
  EXPECT_TRUE(PluginErrorLogPath().startsWith(config.path()));
  VpConfigureIsolation(VP_IN_PROCESS, 30, nullptr);
}

}  // namespace
