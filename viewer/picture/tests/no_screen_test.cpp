// Without a screen the depth is unknown (-1), which counts as a screen of 256 colours or fewer:
// a viewer set to reduce only on such screens reduces.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "display_conversion.h"
#include "picture_pipeline.h"
#include "viewer_settings.h"
#include "viewer_spi_support.h"

using namespace vistelle;

TEST(PipelineWithoutScreen, ReducesWhenOnlyLowColourScreensAskForIt) {
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
  ReopenSettingsStore();
  ASSERT_EQ(GetScreenColorBits(), -1);
  CurrentGeneralSettings().ReduceColor = 1;
  CurrentGeneralSettings().Reduce256ModeOnly = 1;
  QString target = QStringLiteral("ConvertToMemory"), error;
  SplitDib picture{};
  ASSERT_EQ(ConvertPictureFile(QStringLiteral(VISTELLE_FIXTURES "/bmp24/friends-320x480.bmp"), target, 0xCF,
                               nullptr, nullptr, error, picture, 0),
            0)
      << error.toStdString();
  HLOCAL header = picture.header, bits = picture.bits;
  EXPECT_EQ(static_cast<const BITMAPINFOHEADER*>(LockLocalHandle(header))->biBitCount, 8);
  FreeLocalHandle(header);
  FreeLocalHandle(bits);
}
