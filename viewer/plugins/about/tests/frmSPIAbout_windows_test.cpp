// The plug-in information window with 32-bit Windows plug-ins registered through the Wine
// worker: their product names read in Japanese, in the list and in the details, and the
// window is used with the keyboard alone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include "CollectionSusie.h"
#include "frmSPIAbout.h"
#include "viewer_test_support.h"
#include "wine_test_support.h"

namespace {

class WindowsAboutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureApplication(); }

  // Copies of the Windows test plug-in `name` as each of `files`, registered from one folder.
  void Register(const char* name, const QStringList& files) {
    for (const QString& file : files) {
      ASSERT_TRUE(QFile::copy(QString::fromStdString(winetest::WindowsPlugin(name)), folder_.filePath(file)));
    }
  }
  void RegisterFolder() { plugins_.AddSPI(folder_.path() + "/"); }

  ScratchSettings config_;
  QTemporaryDir folder_;
  CollectionSusie plugins_;
};

TEST_F(WindowsAboutTest, ListsTheWindowsPluginsWithTheirJapaneseNames) {
  Register("picture", {QStringLiteral("w32pic.spi"), QStringLiteral("画像テスト.spi")});
  Register("archive", {QStringLiteral("longername13.spi")});
  RegisterFolder();
  ASSERT_EQ(plugins_.count(), 3);
  QStringList lines = PluginListText(plugins_).split('\n');
  ASSERT_EQ(lines.size(), 5);
  EXPECT_EQ(lines[0], QStringLiteral("3 個の プラグインファイルがロードされています"));
  lines = lines.mid(2);
  lines.sort();
  EXPECT_EQ(lines, (QStringList{QStringLiteral("longername13.spi:テスト書庫プラグイン (Windows)"),
                                QStringLiteral("w32pic.spi  :テスト画像プラグイン (Windows)"),
                                QStringLiteral("画像テスト.spi   :テスト画像プラグイン (Windows)")}));

  frmSPIAbout window(plugins_);
  EXPECT_EQ(window.Text1->toPlainText(), PluginListText(plugins_));
  window.Command2->click();
  const QString details = window.Text1->toPlainText();
  EXPECT_TRUE(details.contains(folder_.filePath(QStringLiteral("画像テスト.spi")) + "\n    テスト画像プラグイン (Windows)\n    *.W3P"))
      << details.toStdString();
  EXPECT_TRUE(details.contains("    テスト書庫プラグイン (Windows)\n    *.W3A")) << details.toStdString();
  plugins_.UnloadFile();
}

TEST_F(WindowsAboutTest, WorksFromTheKeyboardAndShowsTheWholeListAtOnce) {
  QStringList files;
  for (int i = 0; i < 16; ++i) files << QStringLiteral("plugin%1.spi").arg(i);
  Register("picture", files);
  RegisterFolder();
  ASSERT_EQ(plugins_.count(), 16);
  frmSPIAbout window(plugins_);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  EXPECT_EQ(window.Text1->verticalScrollBar()->maximum(), 0);

  // The list has the focus first; the keyboard selects in it.
  ASSERT_EQ(QApplication::focusWidget(), window.Text1);
  QTest::keyClick(window.Text1, Qt::Key_End, Qt::ShiftModifier);
  EXPECT_EQ(window.Text1->textCursor().selectedText(), QStringLiteral("16 個の プラグインファイルがロードされています"));
  // Tab goes left to right over the buttons; Space on 詳細 switches the text.
  QTest::keyClick(window.Text1, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), window.Command2);
  QTest::keyClick(window.Command2, Qt::Key_Space);
  EXPECT_EQ(window.Text1->toPlainText(), PluginDetailText(plugins_));
  QTest::keyClick(window.Command2, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), window.Command1);
  QTest::keyClick(window.Command1, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), window.Text1);
  // Return anywhere but on 詳細 is OK.
  QTest::keyClick(window.Text1, Qt::Key_Return);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.result(), QDialog::Accepted);
  plugins_.UnloadFile();
}

}  // namespace
