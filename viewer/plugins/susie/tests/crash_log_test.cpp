#include <QFile>

#include <unistd.h>

#include "CollectionSusie.h"
#include "susie_fixture.h"
#include "viewer_settings.h"
#include "viewer_spi_support.h"

using CrashLogTest = SusieTest;

namespace {

QString CallLog(const char* key) { return GetSettingText(QStringLiteral("SPI_CALLLOG"), QLatin1String(key)); }

// Registers the plug-ins of `folder` and decodes `picture` with the one that takes it.
void RegisterAndDecode(const QString& folder, const QString& picture) {
  CollectionSusie plugins;
  plugins.AddSPI(folder);
  const int16_t index = plugins.SetFile(picture);
  if (index == 0) _exit(90);
  HLOCAL info = nullptr, bits = nullptr;
  QString noFile;
  plugins.Item(index)->DecodePicture(1, false, nullptr, noFile, info, bits);
  _exit(91);
}

}  // namespace

TEST_F(CrashLogTest, DeathInsideAPluginCallIsCountedOnceAtTheNextRegistration) {
  const QString plugin = CopyPlugin(BridgeTestPlugin("exit"), QStringLiteral("ifexit.spi"));
  CopyProbe(QStringLiteral("other.spi"));
  const QString picture = WriteVtpx(QStringLiteral("p.exit"), 1, 1, 0, 0, 0);

  EXPECT_EXIT(RegisterAndDecode(PluginFolder(), picture), ::testing::ExitedWithCode(3), "");

  ReopenSettingsStore();

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    CollectionSusie plugins;
    plugins.AddSPI(PluginFolder());
    clsSusie* exiting = plugins.Item(QStringLiteral("ifexit.spi"));
    ASSERT_NE(exiting, nullptr);
    EXPECT_EQ(exiting->ErrorCount(QStringLiteral("GetPicture")), 1);
    EXPECT_EQ(exiting->ErrorCount(), 1);
    EXPECT_EQ(CallLog("SPI"), "");
    EXPECT_EQ(CallLog("Function"), "");
    // The plug-in with a fault on record is now tried after the other one.
    EXPECT_EQ(plugins.Item(2), exiting);
    ReopenSettingsStore();
  }
  EXPECT_EQ(ErrorCount(plugin, QStringLiteral("GetPicture")), 1);
}
