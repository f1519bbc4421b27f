#include <gtest/gtest.h>

#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include "CollectionSusie.h"
#include "frmAbout.h"
#include "frmOverWrite.h"
#include "frmSPIAbout.h"
#include "version_info.h"
#include "viewer_settings.h"
#include "viewer_test_support.h"

namespace {

TEST(VersionText, MinorHasTwoDigitsAndRevisionAtLeastThree) {
  struct Case {
    int major, minor, revision;
    const char* text;
  };
  const Case cases[] = {{1, 6, 283, "1.06.283"}, {1, 0, 0, "1.00.000"}, {2, 12, 5, "2.12.005"},
                        {1, 9, 42, "1.09.042"}, {3, 1, 1234, "3.01.1234"}};
  for (const Case& c : cases) EXPECT_EQ(VersionText(c.major, c.minor, c.revision), QString::fromLatin1(c.text));
}

TEST(frmAbout, ShowsTitleVersionAndLegalNotice) {
  EnsureApplication();
  frmAbout about;
  EXPECT_EQ(about.windowTitle(), QStringLiteral("Vistelleのﾊﾞｰｼﾞｮﾝ情報"));
  EXPECT_EQ(about.lblVersion->text(),
            QStringLiteral("ﾊﾞｰｼﾞｮﾝ ") +
                VersionText(vistelle::kVersionMajor, vistelle::kVersionMinor, vistelle::kVersionRevision));
  EXPECT_EQ(about.lblTitle->text(), QStringLiteral("Vistelle ( ") + vistelle::kLegalNotice + QStringLiteral(" )"));
  EXPECT_FALSE(about.picIcon->pixmap().isNull());
}

TEST(frmOverWrite, EachButtonGivesItsAnswerAndClosingGivesNone) {
  EnsureApplication();
  for (int button = 0; button < 4; ++button) {
    frmOverWrite question(QStringLiteral("/tmp/x.bmp"));
    EXPECT_EQ(question.Label2->text(), QStringLiteral("/tmp/x.bmp"));
    WhenShown<frmOverWrite>(&question, [button](frmOverWrite* shown) { shown->Command[button]->click(); });
    EXPECT_EQ(question.Ask(), static_cast<vistelle::OverwriteAnswer>(button));
  }
  frmOverWrite question(QStringLiteral("/tmp/x.bmp"));
  EXPECT_EQ(question.windowTitle(), QStringLiteral("上書き確認"));
  EXPECT_EQ(question.Command[2]->text(), QStringLiteral("以後すべて Yes"));
  WhenShown<frmOverWrite>(&question, [](frmOverWrite* shown) { shown->reject(); });
  EXPECT_EQ(question.Ask(), vistelle::kOverwriteClosed);
}

TEST(PluginListText, NamesArePaddedToTwelveCharacters) {
  EnsureApplication();
  ScratchSettings config;
  QTemporaryDir folder;
  CollectionSusie plugins;
  EXPECT_EQ(PluginListText(plugins), QStringLiteral("0 個の プラグインファイルがロードされています\n"));

  for (const char* name : {"abcdefgh.spi", "abcdefghi.spi", "a.spi"}) {
    ASSERT_TRUE(QFile::copy(QStringLiteral(VISTELLE_PLUGIN_DIR "/png.spi"), folder.filePath(name)));
  }
  plugins.AddSPI(folder.path() + "/");
  ASSERT_EQ(plugins.count(), 3);
  const QString product = plugins.Item(1)->ProductName();
  ASSERT_FALSE(product.isEmpty());
  QStringList lines = PluginListText(plugins).split('\n');
  ASSERT_EQ(lines.size(), 5);
  EXPECT_EQ(lines[0], QStringLiteral("3 個の プラグインファイルがロードされています"));
  EXPECT_EQ(lines[1], QString());
  lines = lines.mid(2);
  lines.sort();
  EXPECT_EQ(lines, (QStringList{"a.spi       :" + product, "abcdefgh.spi:" + product, "abcdefghi.spi:" + product}));

  frmSPIAbout window(plugins);
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Susie Plugin のバージョン情報"));
  // A proportional system fixed font would not line the colons up.
  const QStringList families = QFontDatabase::families();
  if (std::any_of(families.begin(), families.end(), [](const QString& f) { return QFontDatabase::isFixedPitch(f); })) {
    EXPECT_TRUE(QFontInfo(window.Text1->font()).fixedPitch()) << QFontInfo(window.Text1->font()).family().toStdString();
  }
  EXPECT_EQ(window.Text1->toPlainText(), PluginListText(plugins));
  window.Command2->click();
  EXPECT_TRUE(window.Text1->toPlainText().contains(folder.filePath("a.spi")));
  window.Command2->click();
  EXPECT_EQ(window.Text1->toPlainText(), PluginListText(plugins));
}

}  // namespace
