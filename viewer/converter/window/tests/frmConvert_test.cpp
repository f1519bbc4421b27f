#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "CollectionSusie.h"
#include "FOpenForm.h"
#include "frmConvert.h"
#include "frmOption.h"
#include "overwrite_policy.h"
#include "picture_pipeline.h"
#include "viewer_host.h"
#include "viewer_paths.h"
#include "viewer_settings.h"
#include "viewer_test_support.h"

using namespace vistelle;

namespace {

QString Fixture(const char* relative) { return QStringLiteral(VISTELLE_FIXTURES "/") + QString::fromUtf8(relative); }

// Every file under `root`, relative to it, sorted.
QStringList FilesUnder(const QString& root) {
  QStringList files;
  QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) files << QDir(root).relativeFilePath(it.next());
  files.sort();
  return files;
}

QStringList Entries(const QListWidget* list) {
  QStringList entries;
  for (int row = 0; row < list->count(); ++row) entries << list->item(row)->text();
  return entries;
}

QStringList ComboItems(const QComboBox* box) {
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
  return items;
}

class ConverterWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureApplication(); }

  void SetUp() override {
    ASSERT_TRUE(config_.isValid() && work_.isValid());
    CurrentGeneralSettings() = GeneralSettings{};
    ASSERT_TRUE(QDir().mkpath(Target()));
    logName_ = QStringLiteral("frmConvert_test_%1.log").arg(QCoreApplication::applicationPid());
    Store("SavePath", Target());
    Store("SaveType1", "1");
    Store("SaveType2", "1");
    Store("OutputErrorLog", "1");
    Store("ErrorLogFileName", logName_);
    // The window lets the test act while the run yields, and every message it shows warns.
    host_.onProcessEvents = [this] {
      if (onYield_ && onYield_()) onYield_ = nullptr;
      QCoreApplication::processEvents();
    };
    host_.onMessage = [](const QString&, MessageIcon icon, const QString&) {
      EXPECT_EQ(icon, MessageIcon::Exclamation);
    };
    host_.overwriteAnswer = kOverwriteYes;
    SetHost(&host_);
    plugins_ = std::make_unique<CollectionSusie>();
    plugins_->AddSPI(QStringLiteral(VISTELLE_PLUGIN_DIR "/"));
    SetPlugins(plugins_.get());
  }
  void TearDown() override {
    window_.reset();
    SetPlugins(nullptr);
    plugins_.reset();
    SetHost(nullptr);
    QFile::remove(LogPath());
  }

  static void Store(const char* key, const QString& value) {
    SaveSettingText(QStringLiteral("CONVERT_PARM"), QString::fromLatin1(key), value);
  }
  static QString Stored(const char* key) {
    return GetSettingText(QStringLiteral("CONVERT_PARM"), QString::fromLatin1(key));
  }
  QString Work(const QString& name) const { return work_.filePath(name); }
  QString Target() const { return work_.filePath(QStringLiteral("out")); }
  QString LogPath() const { return GetUserDataFolder() + logName_; }
  QString Copy(const char* fixture, const QString& name) const {
    const QString path = Work(name);
    EXPECT_TRUE(QFile::copy(Fixture(fixture), path));
    return path;
  }
  frmConvert& Open() {
    window_ = std::make_unique<frmConvert>();
    window_->show();
    return *window_;
  }
  // Every control the run disables, cmdCancel apart.
  static std::vector<QWidget*> RunControls(const frmConvert& w) {
    return {w.cmdOption, w.cmdRemove, w.cmdConvert, w.cmdAdd, w.cmdMKDir, w.Drive1, w.Dir1, w.List1, w.combSaveType1,
            w.combSaveType2};
  }

  ScratchSettings config_;
  QTemporaryDir work_;
  QString logName_;
  FakeHost host_;
  // Called at every yield of the run until it returns true.
  std::function<bool()> onYield_;
  std::unique_ptr<CollectionSusie> plugins_;
  std::unique_ptr<frmConvert> window_;
};

TEST_F(ConverterWindow, ShowsItsTextsAndTheStoredSettings) {
  Store("SaveType1", "2");
  frmConvert& w = Open();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("画像コンバート"));
  const std::pair<QAbstractButton*, const char*> buttons[] = {
      {w.cmdOption, "オプション"}, {w.cmdMKDir, "フォルダ作成"}, {w.cmdRemove, "ファイル削除"},
      {w.cmdAdd, "ファイル追加"},  {w.cmdCancel, "変換中止"},    {w.cmdConvert, "変換開始"}};
  for (const auto& [button, text] : buttons) EXPECT_EQ(button->text(), QString::fromUtf8(text));
  const std::pair<QLabel*, const char*> labels[] = {{w.Label5, "フルカラー画像"}, {w.Label4, "保存形式"},
                                                    {w.Label3, "16, 256色画像"}, {w.Label2, "変換先フォルダ"},
                                                    {w.Label1, "変換ファイルリスト"}};
  for (const auto& [label, text] : labels) EXPECT_EQ(label->text(), QString::fromUtf8(text));
  EXPECT_EQ(ComboItems(w.combSaveType1), (QStringList{QStringLiteral("BMP"), QStringLiteral("PNG"), QStringLiteral("JPG")}));
  EXPECT_EQ(ComboItems(w.combSaveType2), (QStringList{QStringLiteral("BMP"), QStringLiteral("PNG")}));
  EXPECT_EQ(w.combSaveType1->currentText(), QStringLiteral("JPG"));
  EXPECT_EQ(w.combSaveType2->currentText(), QStringLiteral("PNG"));
  EXPECT_EQ(w.Dir1->Path(), Target());
  EXPECT_TRUE(Target().startsWith(w.Drive1->Drive()));
}

TEST_F(ConverterWindow, AMissingTargetFolderFallsBackToTheUsersStartFolder) {
  Store("SavePath", Work(QStringLiteral("gone")));
  frmConvert& w = Open();
  EXPECT_EQ(w.Dir1->Path(), GetUserStartFolder());
}

TEST_F(ConverterWindow, ADriveThatCannotBeReadBeepsAndKeepsTheTargetFolder) {
  frmConvert& w = Open();
  const QString drive = w.Drive1->Drive();
  w.Drive1->addItem(Work(QStringLiteral("unmounted")));
  w.Drive1->setCurrentIndex(w.Drive1->count() - 1);
  emit w.Drive1->activated(w.Drive1->count() - 1);
  EXPECT_EQ(host_.beeps, 1);
  EXPECT_EQ(w.Drive1->Drive(), drive);
  EXPECT_EQ(w.Dir1->Path(), Target());
  EXPECT_EQ(CurrentConvertSettings().SavePath, Target());
}

TEST_F(ConverterWindow, CancelWhileIdleClosesAndStoresTheSettings) {
  frmConvert& w = Open();
  w.combSaveType1->setCurrentIndex(2);
  emit w.combSaveType1->activated(2);
  w.combSaveType2->setCurrentIndex(0);
  emit w.combSaveType2->activated(0);
  ASSERT_TRUE(QDir().mkpath(Work(QStringLiteral("other"))));
  ASSERT_TRUE(w.Dir1->SetPath(Work(QStringLiteral("other"))));
  w.cmdCancel->click();
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(Stored("SaveType1"), QStringLiteral("2"));
  EXPECT_EQ(Stored("SaveType2"), QStringLiteral("0"));
  EXPECT_EQ(Stored("SavePath"), Work(QStringLiteral("other")));
}

TEST_F(ConverterWindow, RunConvertsTwoFilesAndAnArchiveWhileRefusingToClose) {
  frmConvert& w = Open();
  const QStringList files{Copy("png/skimage-chelsea.png", QStringLiteral("chelsea.png")),
                          Copy("gif/afl-not_kitty.gif", QStringLiteral("kitty.gif")),
                          Copy("archives/fixtures.zip", QStringLiteral("fixtures.zip"))};
  w.List1->addItems(files);
  bool checked = false;
  // Looks in once the archive is being expanded.
  onYield_ = [&] {
    if (!w.ShapeArchive->isVisible()) return false;
    checked = true;
    for (QWidget* control : RunControls(w)) EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();
    EXPECT_TRUE(w.cmdCancel->isEnabled());
    EXPECT_TRUE(w.IsConverting());
    EXPECT_FALSE(w.ShapeProgress->isVisible());
    EXPECT_EQ(OverwritePrompt().Mode(), kAskUser);
    w.close();
    EXPECT_TRUE(w.isVisible());
    return true;
  };
  w.cmdConvert->click();

  EXPECT_TRUE(checked);
  EXPECT_EQ(host_.messages, QStringList{QStringLiteral("ファイルのコンバート中なので Window を閉じられません。\r\n"
                                                       "まず、コンバートを中止してください。")});
  EXPECT_TRUE(w.isVisible());
  const QStringList converted = FilesUnder(Target());
  EXPECT_TRUE(converted.contains(QStringLiteral("chelsea.png")));
  EXPECT_TRUE(converted.contains(QStringLiteral("kitty.png")));
  const QStringList expanded = converted.filter(QRegularExpression(QStringLiteral("^PIC_fixtures\\.zip/.*\\.png$")));
  EXPECT_EQ(expanded.size(), 4) << converted.join(u' ').toStdString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^コンバート終了\\( \\d+ 秒\\)$"))
                  .match(w.labelConvertLog->text())
                  .hasMatch())
      << w.labelConvertLog->text().toStdString();
  EXPECT_EQ(w.List1->count(), 0);
  for (QWidget* control : RunControls(w)) EXPECT_TRUE(control->isEnabled());
  EXPECT_FALSE(w.IsConverting());
  EXPECT_TRUE(w.ShapeProgress->isVisible());
  EXPECT_FALSE(w.ShapeArchive->isVisible());
  EXPECT_EQ(w.ShapeProgress->width(), w.picProgress->width());
  EXPECT_EQ(host_.opened, QStringList{LogPath()});
  EXPECT_TRUE(QFile::exists(LogPath()));
  EXPECT_EQ(host_.beeps, 0);

  w.cmdCancel->click();
  EXPECT_FALSE(w.isVisible()) << "closes once the run is over";
}

TEST_F(ConverterWindow, CancelStopsTheRunAfterTheCurrentArchiveMember) {
  frmConvert& w = Open();
  const QString png = Copy("png/afl-not_kitty.png", QStringLiteral("kitty.png"));
  w.List1->addItems({Copy("archives/fixtures.zip", QStringLiteral("fixtures.zip")), png});
  onYield_ = [&] {
    w.cmdCancel->click();
    return true;
  };
  w.cmdConvert->click();

  EXPECT_TRUE(w.labelConvertLog->text().startsWith(QStringLiteral("コンバート処理は中断されました( ")))
      << w.labelConvertLog->text().toStdString();
  EXPECT_FALSE(QFile::exists(Target() + QStringLiteral("/kitty.png"))) << "the entry after the cancel is not reached";
  EXPECT_EQ(w.List1->count(), 0) << "entries not reached are cleared too";
  EXPECT_EQ(host_.beeps, 1) << "the cancelled archive counts as failed";
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.cmdConvert->isEnabled());
}

TEST_F(ConverterWindow, AnEmptyListOnlySaysSo) {
  frmConvert& w = Open();
  w.cmdConvert->click();
  EXPECT_EQ(w.labelConvertLog->text(), QStringLiteral("ファイルが選択されていません"));
  EXPECT_TRUE(host_.opened.isEmpty());
  EXPECT_FALSE(QFile::exists(LogPath()));
}

TEST_F(ConverterWindow, AddAppendsTheChosenFilesAndRemoveTakesTheSelectedOnes) {
  const QString a = Copy("bmp/afl-not_kitty.bmp", QStringLiteral("a.bmp"));
  const QString b = Copy("png/afl-not_kitty.png", QStringLiteral("b.png"));
  Copy("gif/afl-not_kitty.gif", QStringLiteral("c.gif"));
  Store("OpenPath", work_.path());
  Store("FileMask", "*.bmp");
  frmConvert& w = Open();
  w.List1->addItem(a);
  WhenShown<FOpenForm>(&w, [](FOpenForm* chooser) {
    EXPECT_EQ(chooser->windowTitle(), QStringLiteral("画像ファイル選択"));
    EXPECT_TRUE(chooser->List2->isVisible()) << "several files may be chosen";
    chooser->Text1->setText(QStringLiteral("*.bmp;*.png"));
    chooser->List2->selectAll();
    chooser->Command1->click();
  });
  w.cmdAdd->click();
  EXPECT_EQ(Entries(w.List1), (QStringList{a, a, b})) << "no check for entries already listed";
  EXPECT_EQ(CurrentConvertSettings().OpenPath, work_.path() + u'/');
  EXPECT_EQ(CurrentConvertSettings().FileMask, QStringLiteral("*.bmp;*.png"));

  w.List1->clearSelection();
  w.cmdRemove->click();
  EXPECT_EQ(w.List1->count(), 3) << "nothing selected, nothing removed";
  w.List1->item(0)->setSelected(true);
  w.List1->item(2)->setSelected(true);
  w.cmdRemove->click();
  EXPECT_EQ(Entries(w.List1), QStringList{a});
}

TEST_F(ConverterWindow, MakeFolderEntersTheNewFolderOrReportsTheError) {
  frmConvert& w = Open();
  const auto answer = [](QInputDialog* input) {
    EXPECT_EQ(input->labelText(), QStringLiteral("作成するフォルダ名を入力してください。"));
    input->setTextValue(QStringLiteral("新しい"));
    input->accept();
  };
  WhenShown<QInputDialog>(&w, answer);
  w.cmdMKDir->click();
  EXPECT_EQ(w.Dir1->Path(), Target() + QStringLiteral("/新しい"));
  EXPECT_TRUE(host_.messages.isEmpty());

  ASSERT_TRUE(w.Dir1->SetPath(Target()));
  WhenShown<QInputDialog>(&w, answer);
  w.cmdMKDir->click();
  EXPECT_EQ(w.Dir1->Path(), Target()) << "the folder list stays as it was";
  EXPECT_EQ(host_.messages, QStringList{QStringLiteral("Errorが発生しました\n\nErrorcode:%1%2")
                                            .arg(EEXIST)
                                            .arg(QString::fromLocal8Bit(std::strerror(EEXIST)))});
}

TEST_F(ConverterWindow, TabFollowsTheLayoutColumnByColumn) {
  frmConvert& w = Open();
  const std::vector<QWidget*> expected{w.List1,         w.cmdAdd,        w.cmdRemove, w.Drive1,     w.Dir1,     w.cmdMKDir,
                                       w.combSaveType1, w.combSaveType2, w.cmdOption, w.cmdConvert, w.cmdCancel};
  std::vector<QWidget*> order;
  QWidget* widget = w.List1;
  do {
    if (std::find(expected.begin(), expected.end(), widget) != expected.end()) order.push_back(widget);
    widget = widget->nextInFocusChain();
  } while (widget != w.List1);
  EXPECT_EQ(order, expected);
}

TEST_F(ConverterWindow, OptionsButtonShowsAndReloadsTheSettings) {
  Store("SaveType1", "0");
  frmConvert& w = Open();
  w.combSaveType2->setCurrentIndex(0);
  emit w.combSaveType2->activated(0);
  bool shown = false;
  WhenShown<frmOption>(&w, [&](frmOption* options) {
    shown = true;
    EXPECT_EQ(options->combSaveType2->currentIndex(), 0) << "the converter's choice reached the options window";
    options->combSaveType1->setCurrentIndex(2);
    options->checkDynamicSPILoad->setChecked(!plugins_->AutoUnload());
    options->cmdOK->click();
  });
  const bool unloading = plugins_->AutoUnload();
  w.cmdOption->click();
  EXPECT_TRUE(shown);
  EXPECT_EQ(w.combSaveType1->currentText(), QStringLiteral("JPG"));
  EXPECT_EQ(w.combSaveType2->currentText(), QStringLiteral("BMP"));
  EXPECT_EQ(CurrentConvertSettings().SaveType1, 2);
  EXPECT_EQ(plugins_->AutoUnload(), !unloading) << "the plug-in options reach the collection";
}

}  // namespace
