#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>

#include "DOpenForm.h"
#include "frmOption.h"
#include "viewer_host.h"
#include "viewer_paths.h"
#include "viewer_settings.h"
#include "viewer_test_support.h"

namespace {

const QString kGeneral = QStringLiteral("General");
const QString kConvert = QStringLiteral("CONVERT_PARM");

struct Message {
  QString text;
  QString title;
  vistelle::MessageIcon icon;
  int panel;
  QWidget* focus;
};

// Notes with each message the panel on show and the control in focus.
class RecordingHost final : public FakeHost {
 public:
  frmOption* window = nullptr;
  QList<Message> shown;
  vistelle::MessageAnswer ShowMessage(const QString& text, vistelle::MessageIcon icon, vistelle::MessageButtons buttons,
                                      const QString& title) override {
    shown.append({text, title, icon, window ? window->combModeSelect->currentIndex() : -1,
                  window ? window->focusWidget() : nullptr});
    return FakeHost::ShowMessage(text, icon, buttons, title);
  }
};

void Store(const QString& section, const QList<std::pair<QString, QString>>& values) {
  for (const auto& [key, value] : values) SaveSettingText(section, key, value);
  ASSERT_TRUE(SyncSettings());
}

QByteArray StoreBytes() {
  SyncSettings();
  QFile file(SettingsFilePath());
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class OptionsWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureApplication(); }
  void SetUp() override {
    ASSERT_TRUE(config_.isValid());
    vistelle::SetHost(&host_);
  }
  void TearDown() override {
    vistelle::SetHost(nullptr);
    SyncSettings();
  }

  // A window on the current store, shown so that focus and visibility mean something.
  std::unique_ptr<frmOption> Open() {
    auto window = std::make_unique<frmOption>();
    host_.window = window.get();
    window->show();
    return window;
  }

  ScratchSettings config_;
  RecordingHost host_;
};

TEST_F(OptionsWindow, OpensOnTheFirstPanelWithTheDefaultsOfAnEmptyStore) {
  auto window = Open();
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Vistelle - オプション -"));
  ASSERT_EQ(window->combModeSelect->count(), 4);
  const QString panels[] = {QStringLiteral("一般設定"), QStringLiteral("コンバート設定"), QStringLiteral("ファイル保存設定"),
                            QStringLiteral("プラグイン設定")};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(window->combModeSelect->itemText(i), panels[i]);
  EXPECT_EQ(window->combModeSelect->currentIndex(), 0);
  EXPECT_TRUE(window->picPanel[0]->isVisible());
  EXPECT_FALSE(window->picPanel[1]->isEnabled());

  EXPECT_FALSE(window->checkReduceColor->isChecked());
  EXPECT_TRUE(window->optQuantixType[0]->isChecked());
  EXPECT_EQ(window->textUseColorNum->text(), QStringLiteral("256"));
  EXPECT_EQ(window->HSReduceQuality->value(), 2);
  EXPECT_EQ(window->labelReduceQuality->text(), QStringLiteral("高"));
  EXPECT_EQ(window->HSSlideShowTime->value(), 1);
  EXPECT_EQ(window->lblSlideShowTime->text(), QStringLiteral("0.5 秒"));
  EXPECT_TRUE(window->checkUnpack->isChecked());
  EXPECT_EQ(window->textExpandFileMask->text(), QStringLiteral("*.*"));
  EXPECT_EQ(window->textMinExpandSize->text(), QStringLiteral("0"));
  EXPECT_EQ(window->HSQuality->value(), 80);
  EXPECT_EQ(window->labelQuality->text(), QStringLiteral("80"));
  EXPECT_TRUE(window->checkPNGNormal->isChecked());
  EXPECT_FALSE(window->checkUseSPI->isChecked());
  EXPECT_FALSE(window->textSPIFolder[0]->isEnabledTo(window->picPanel[3]));
}

TEST_F(OptionsWindow, ScrollBarsTakeTheFocusAndTheArrowAndPageKeys) {
  auto window = Open();
  for (QScrollBar* bar : {window->HSReduceQuality, window->HSSlideShowTime, window->HSQuality}) {
    EXPECT_TRUE(bar->focusPolicy() & Qt::TabFocus) << bar->objectName().toStdString();
    for (int panel = 0; panel < 4; ++panel) {
      if (window->picPanel[panel]->isAncestorOf(bar)) window->combModeSelect->setCurrentIndex(panel);
    }
    if (!bar->isEnabled()) continue;  // waits for its switch
    bar->setValue(bar->minimum());
    QTest::keyClick(bar, Qt::Key_Right);
    EXPECT_EQ(bar->value(), bar->minimum() + bar->singleStep());
    QTest::keyClick(bar, Qt::Key_PageUp);
    EXPECT_EQ(bar->value(), bar->minimum() + bar->singleStep() + bar->pageStep());
    QTest::keyClick(bar, Qt::Key_Left);
    EXPECT_EQ(bar->value(), bar->minimum() + bar->pageStep());
  }
}

TEST_F(OptionsWindow, FillsEveryControlFromTheStoredSettings) {
  Store(kGeneral, {{"UseSPI", "1"}, {"SPIFolder_2", "/opt/spi/"}, {"SlideShowTime", "1500"}, {"ReduceColor", "1"},
                   {"Reduce256ModeOnly", "1"}, {"ReduceType", "1"}, {"ReduceColorNum", "64"}, {"ReduceQuality", "1"},
                   {"DynamicSPILoad", "1"}, {"SPIExt", "1"}});
  Store(kConvert, {{"SaveType1", "2"}, {"SaveType2", "1"}, {"UnpackArchive", "0"}, {"NoExpandSmall", "1"},
                   {"MinExpandSize", "4096"}, {"ExpandFileMask", "*.jpg;*.png"}, {"ExpandFileMaskSet", "1"},
                   {"ExpandUnknownFile", "1"}, {"ReduceColor", "1"}, {"OutputErrorLog", "1"},
                   {"ErrorLogFileName", "log.txt"}, {"OutputAddMode", "1"}, {"jpgSaveProgressiveJPEG", "1"},
                   {"jpgSaveQuality", "55"}, {"jpgOptimizeHC", "1"}, {"pngSaveMode", "2"}, {"pngSaveInterless", "1"}});
  auto window = Open();
  EXPECT_TRUE(window->checkUseSPI->isChecked());
  EXPECT_EQ(window->textSPIFolder[0]->text(), QString());
  EXPECT_EQ(window->textSPIFolder[1]->text(), QStringLiteral("/opt/spi/"));
  EXPECT_TRUE(window->textSPIFolder[2]->isEnabledTo(window->picPanel[3]));
  EXPECT_TRUE(window->checkDynamicSPILoad->isChecked());
  EXPECT_TRUE(window->checkSPIExt->isChecked());
  EXPECT_EQ(window->HSSlideShowTime->value(), 3);
  EXPECT_EQ(window->lblSlideShowTime->text(), QStringLiteral("1.5 秒"));
  EXPECT_TRUE(window->checkReduceColor->isChecked());
  EXPECT_TRUE(window->checkReduce256Only->isChecked());
  EXPECT_TRUE(window->optQuantixType[1]->isChecked());
  EXPECT_FALSE(window->textUseColorNum->isEnabledTo(window->picPanel[0])) << "no count for the fixed palette";
  EXPECT_EQ(window->textUseColorNum->text(), QStringLiteral("64"));
  EXPECT_EQ(window->HSReduceQuality->value(), 1);
  EXPECT_EQ(window->labelReduceQuality->text(), QStringLiteral("中"));

  EXPECT_EQ(window->combSaveType1->currentText(), QStringLiteral("JPG"));
  EXPECT_EQ(window->combSaveType2->currentText(), QStringLiteral("PNG"));
  EXPECT_FALSE(window->checkUnpack->isChecked());
  EXPECT_FALSE(window->checkExpandUnknownFile->isEnabledTo(window->picPanel[1]));
  EXPECT_TRUE(window->checkExpandUnknownFile->isChecked());
  EXPECT_TRUE(window->checkNoExpandSmall->isChecked());
  EXPECT_EQ(window->textMinExpandSize->text(), QStringLiteral("4096"));
  EXPECT_EQ(window->textExpandFileMask->text(), QStringLiteral("*.jpg;*.png"));
  EXPECT_EQ(window->combExpandType->currentText(), QStringLiteral("以外"));
  EXPECT_TRUE(window->checkColorReduce->isChecked());
  EXPECT_TRUE(window->checkWriteErrorLog->isChecked());
  EXPECT_EQ(window->textErrorLogFile->text(), QStringLiteral("log.txt"));
  EXPECT_TRUE(window->checkWriteAddMode->isChecked());
  EXPECT_EQ(window->HSQuality->value(), 55);
  EXPECT_EQ(window->labelQuality->text(), QStringLiteral("55"));
  EXPECT_TRUE(window->checkProgressive->isChecked());
  EXPECT_TRUE(window->checkOptimizeHC->isChecked());
  EXPECT_TRUE(window->checkPNGMin->isChecked());
  EXPECT_TRUE(window->checkpngSaveInterless->isChecked());
}

TEST_F(OptionsWindow, ValuesTheControlsCannotTakeLeaveThemAsTheyWere) {
  Store(kConvert, {{"SaveType1", "7"}, {"SaveType2", "-1"}, {"ExpandFileMaskSet", "2"}, {"jpgSaveQuality", "5"},
                   {"pngSaveMode", "9"}, {"UnpackArchive", "2"}});
  Store(kGeneral, {{"SlideShowTime", "30000"}});
  auto window = Open();
  EXPECT_EQ(window->combSaveType1->currentIndex(), 0);
  EXPECT_EQ(window->combSaveType2->currentIndex(), 0);
  EXPECT_EQ(window->combExpandType->currentIndex(), 0);
  EXPECT_EQ(window->HSQuality->value(), 80);
  // A PNG mode no writer takes loads as the default, the normal mode.
  EXPECT_TRUE(window->checkPNGNormal->isChecked());
  EXPECT_FALSE(window->checkUnpack->isChecked());
  // Intervals outside the bar show as its nearest end.
  EXPECT_EQ(window->lblSlideShowTime->text(), QStringLiteral("5 秒"));
}

TEST_F(OptionsWindow, OkWritesEveryEditedKeyAndOnlyThose) {
  Store(kGeneral, {{"SaveReducedPicture", "1"}, {"OpenPath", "/keep/open"}});
  auto window = Open();
  window->checkReduceColor->setChecked(true);
  window->optQuantixType[2]->setChecked(true);
  window->textUseColorNum->setText(QStringLiteral("16"));
  window->HSReduceQuality->setValue(0);
  window->HSSlideShowTime->setValue(4);
  window->checkUseSPI->setChecked(true);
  window->textSPIFolder[2]->setText(QStringLiteral("/opt/susie"));
  window->checkSPIExt->setChecked(true);
  window->combSaveType1->setCurrentIndex(1);
  window->checkUnpack->setChecked(false);
  window->textMinExpandSize->setText(QStringLiteral("100000000"));
  window->textExpandFileMask->setText(QStringLiteral("*.bmp"));
  window->combExpandType->setCurrentIndex(1);
  window->textErrorLogFile->setText(QStringLiteral("変換.log"));
  window->HSQuality->setValue(95);
  window->checkPNGMax->setChecked(true);
  window->checkpngSaveInterless->setChecked(true);
  window->cmdOK->click();
  EXPECT_TRUE(host_.shown.isEmpty());
  EXPECT_EQ(window->result(), QDialog::Accepted);
  EXPECT_FALSE(window->isVisible());

  const struct {
    QString section, key, text;
  } expected[] = {
      {kGeneral, "UseSPI", "1"},          {kGeneral, "SPIFolder_1", ""},
      {kGeneral, "SPIFolder_3", "/opt/susie/"}, {kGeneral, "ReduceColor", "1"},
      {kGeneral, "Reduce256ModeOnly", "0"}, {kGeneral, "SlideShowTime", "2000"},
      {kGeneral, "ReduceType", "2"},      {kGeneral, "ReduceColorNum", "16"},
      {kGeneral, "ReduceQuality", "2"},   {kGeneral, "DynamicSPILoad", "0"},
      {kGeneral, "SPIExt", "1"},          {kGeneral, "SaveReducedPicture", "1"},
      {kGeneral, "OpenPath", "/keep/open"}, {kConvert, "SaveType1", "1"},
      {kConvert, "SaveType2", "0"},       {kConvert, "UnpackArchive", "0"},
      {kConvert, "NoExpandSmall", "0"},   {kConvert, "MinExpandSize", "100000000"},
      {kConvert, "ExpandUnknownFile", "0"}, {kConvert, "ReduceColor", "0"},
      {kConvert, "OutputErrorLog", "0"},  {kConvert, "ErrorLogFileName", "変換.log"},
      {kConvert, "OutputAddMode", "0"},   {kConvert, "jpgSaveProgressiveJPEG", "0"},
      {kConvert, "jpgSaveQuality", "95"}, {kConvert, "jpgOptimizeHC", "0"},
      {kConvert, "ExpandFileMask", "*.bmp"}, {kConvert, "ExpandFileMaskSet", "1"},
      {kConvert, "pngSaveMode", "0"},     {kConvert, "pngSaveInterless", "1"},
  };
  // A key new to the file takes the window's own spelling.
  EXPECT_TRUE(StoreBytes().contains("\nUnPackArchive=0\n"));
  ReopenSettingsStore();
  for (const auto& e : expected) {
    EXPECT_EQ(GetSettingText(e.section, e.key, QStringLiteral("<none>")), e.text) << e.key.toStdString();
  }
  for (const char* key : {"LoadSPI_1", "LoadSPI_2", "LoadSPI_3", "SavePath"}) {
    EXPECT_EQ(GetSettingText(kGeneral, QLatin1String(key), QStringLiteral("<none>")), QStringLiteral("<none>")) << key;
  }
  for (const char* key : {"OpenPath", "SavePath", "FileMask"}) {
    EXPECT_EQ(GetSettingText(kConvert, QLatin1String(key), QStringLiteral("<none>")), QStringLiteral("<none>")) << key;
  }
}

TEST_F(OptionsWindow, OkWithoutChangesStoresWhatWasLoaded) {
  Store(kGeneral, {{"SlideShowTime", "1500"}, {"ReduceQuality", "1"}, {"ReduceType", "1"}, {"UseSPI", "1"},
                   {"SPIFolder_1", "/opt/spi/"}});
  Store(kConvert, {{"pngSaveMode", "2"}, {"SaveType1", "2"}, {"MinExpandSize", "77"}, {"jpgSaveQuality", "33"}});
  const GeneralSettings general = LoadGeneralSettings();
  const ConvertSettings convert = LoadConvertSettings();
  Open()->cmdOK->click();
  ReopenSettingsStore();
  EXPECT_EQ(LoadGeneralSettings(), general);
  EXPECT_EQ(LoadConvertSettings(), convert);
  EXPECT_EQ(GetSettingText(kGeneral, QStringLiteral("SlideShowTime")), QStringLiteral("1500"));
}

TEST_F(OptionsWindow, RefusedEntriesNameTheirPanelAndFieldAndWriteNothing) {
  const QString colorMissing = QStringLiteral("使用色数に数値が入力されていません。");
  const QString colorRange = QStringLiteral("使用色数に入力できるのは1以上256以下の数値だけです。");
  const QString noFolder = QStringLiteral(
      "Susieのプラグインを利用する場合はSPIファイルが存在するフォルダ(Susieがインストールされているフォルダ)を指定してください。");
  const QString sizeRange =
      QStringLiteral("展開するファイルの最小サイズの欄には 0以上 100,000,000以下の数値を入力してください");
  const struct {
    const char* colors;
    bool useSPI;
    const char* minimum;
    QString message;  // empty: accepted
    int panel;
  } cases[] = {
      {"", false, "0", colorMissing, 0},        {"abc", false, "0", colorMissing, 0},
      {"1.2.3", false, "0", colorMissing, 0},   {"\xef\xbc\x92\xef\xbc\x95", false, "0", colorMissing, 0},
      {"0", false, "0", colorRange, 0},
      {"257", false, "0", colorRange, 0},       {"256.7", false, "0", colorRange, 0},
      {"1", true, "0", noFolder, 3},            {"1", false, "100000001", sizeRange, 1},
      {"1", false, "-1", sizeRange, 1},         {"1", false, "", sizeRange, 1},
      {"256", false, "100000000", {}, 0},       {"1", false, "0", {}, 0},
      {" 5. ", false, ".5", {}, 0},             {"0.6", false, "2.5", {}, 0},
  };
  for (const auto& c : cases) {
    const QByteArray before = StoreBytes();
    host_.shown.clear();
    auto window = Open();
    window->SelectPanel(2);
    window->checkReduceColor->setChecked(true);
    window->textUseColorNum->setText(QString::fromUtf8(c.colors));
    window->checkUseSPI->setChecked(c.useSPI);
    window->textMinExpandSize->setText(QLatin1String(c.minimum));
    window->cmdOK->click();
    const std::string label = std::string(c.colors) + " / " + c.minimum;
    if (c.message.isEmpty()) {
      EXPECT_TRUE(host_.shown.isEmpty()) << label;
      EXPECT_EQ(window->result(), QDialog::Accepted) << label;
      continue;
    }
    ASSERT_EQ(host_.shown.size(), 1) << label;
    const Message& shown = host_.shown.front();
    EXPECT_EQ(shown.text, c.message) << label;
    EXPECT_EQ(shown.title, QStringLiteral("エラー"));
    EXPECT_EQ(shown.icon, vistelle::MessageIcon::Information);
    EXPECT_EQ(shown.panel, c.panel) << label;
    QWidget* field = c.panel == 0 ? static_cast<QWidget*>(window->textUseColorNum)
                     : c.panel == 3 ? static_cast<QWidget*>(window->textSPIFolder[0])
                                    : static_cast<QWidget*>(window->textMinExpandSize);
    EXPECT_EQ(shown.focus, field) << label;
    EXPECT_TRUE(window->picPanel[c.panel]->isVisible() && window->picPanel[c.panel]->isEnabled()) << label;
    EXPECT_TRUE(window->isVisible()) << label;
    EXPECT_EQ(StoreBytes(), before) << label;
  }
  // Accepted fractions are stored as the whole numbers they stand for.
  EXPECT_EQ(GetSettingText(kGeneral, QStringLiteral("ReduceColorNum")), QStringLiteral("1"));
  EXPECT_EQ(GetSettingText(kConvert, QStringLiteral("MinExpandSize")), QStringLiteral("2"));
}

TEST_F(OptionsWindow, PluginFoldersPassWithoutTheBoxAndGetTheirSeparator) {
  auto window = Open();
  window->checkUseSPI->setChecked(false);
  window->cmdOK->click();
  EXPECT_TRUE(host_.shown.isEmpty()) << "empty folders are fine while plug-ins are off";

  window = Open();
  window->checkUseSPI->setChecked(true);
  window->textSPIFolder[1]->setText(QStringLiteral("/opt/susie"));
  window->textSPIFolder[2]->setText(QStringLiteral("/"));
  window->cmdOK->click();
  EXPECT_TRUE(host_.shown.isEmpty());
  EXPECT_EQ(GetSettingText(kGeneral, QStringLiteral("SPIFolder_2")), QStringLiteral("/opt/susie/"));
  EXPECT_EQ(GetSettingText(kGeneral, QStringLiteral("SPIFolder_3")), QStringLiteral("/"));
}

TEST_F(OptionsWindow, CancelAfterChangesLeavesTheStoreUntouched) {
  Store(kGeneral, {{"ReduceColorNum", "64"}});
  const QByteArray before = StoreBytes();
  auto window = Open();
  window->textUseColorNum->setText(QStringLiteral("8"));
  window->checkUseSPI->setChecked(true);
  window->textSPIFolder[0]->setText(QStringLiteral("/x"));
  window->HSQuality->setValue(12);
  window->Command1->click();
  EXPECT_EQ(window->result(), QDialog::Rejected);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(StoreBytes(), before);
}

TEST_F(OptionsWindow, DependentControlsFollowTheirSwitches) {
  auto window = Open();
  const auto on = [&](QWidget* control, int panel) { return control->isEnabledTo(window->picPanel[panel]); };
  window->checkReduceColor->setChecked(true);
  for (QWidget* control : {static_cast<QWidget*>(window->Frame4), static_cast<QWidget*>(window->checkReduce256Only),
                           static_cast<QWidget*>(window->HSReduceQuality),
                           static_cast<QWidget*>(window->textUseColorNum)}) {
    EXPECT_TRUE(on(control, 0));
  }
  window->optQuantixType[2]->click();
  EXPECT_FALSE(on(window->textUseColorNum, 0));
  window->optQuantixType[0]->click();
  EXPECT_TRUE(on(window->textUseColorNum, 0));
  window->checkReduceColor->click();
  for (QWidget* control :
       {static_cast<QWidget*>(window->Frame4), static_cast<QWidget*>(window->optQuantixType[0]),
        static_cast<QWidget*>(window->checkReduce256Only), static_cast<QWidget*>(window->HSReduceQuality),
        static_cast<QWidget*>(window->textUseColorNum)}) {
    EXPECT_FALSE(on(control, 0));
  }
  EXPECT_TRUE(on(window->checkReduceColor, 0));

  window->checkUseSPI->setChecked(true);
  EXPECT_TRUE(on(window->Command3[1], 3) && on(window->checkDynamicSPILoad, 3) && on(window->checkSPIExt, 3));
  window->checkUseSPI->setChecked(false);
  EXPECT_FALSE(on(window->Command3[1], 3) || on(window->textSPIFolder[2], 3) || on(window->checkSPIExt, 3));
  window->checkUnpack->setChecked(false);
  EXPECT_FALSE(on(window->checkExpandUnknownFile, 1));

  const QString qualities[] = {QStringLiteral("低"), QStringLiteral("中"), QStringLiteral("高")};
  for (int value = 0; value <= 2; ++value) {
    window->HSReduceQuality->setValue(value);
    EXPECT_EQ(window->labelReduceQuality->text(), qualities[value]);
  }
  window->HSSlideShowTime->setValue(10);
  EXPECT_EQ(window->lblSlideShowTime->text(), QStringLiteral("5 秒"));
  window->HSQuality->setValue(10);
  EXPECT_EQ(window->labelQuality->text(), QStringLiteral("10"));
}

TEST_F(OptionsWindow, TheListSwitchesPanels) {
  auto window = Open();
  for (int index : {3, 1, 2, 0}) {
    window->combModeSelect->setCurrentIndex(index);
    for (int panel = 0; panel < 4; ++panel) {
      EXPECT_EQ(window->picPanel[panel]->isEnabled(), panel == index);
      EXPECT_EQ(window->picPanel[panel]->isVisible(), panel == index);
    }
  }
}

TEST_F(OptionsWindow, NumberBoxesTakeDigitsAndPointsAndFolderBoxesClearAtOnce) {
  auto window = Open();
  window->checkReduceColor->setChecked(true);
  for (const int panel : {0, 1}) {
    window->SelectPanel(panel);
    QLineEdit* box = panel == 0 ? window->textUseColorNum : window->textMinExpandSize;
    box->clear();
    QTest::keyClicks(box, QStringLiteral("1a2.-b3 "));
    EXPECT_EQ(box->text(), QStringLiteral("12.3"));
    QTest::keyClick(box, Qt::Key_Backspace);
    EXPECT_EQ(box->text(), QStringLiteral("12."));
  }
  window->checkUseSPI->setChecked(true);
  window->SelectPanel(3);
  for (const Qt::Key key : {Qt::Key_Backspace, Qt::Key_Delete}) {
    window->textSPIFolder[0]->setText(QStringLiteral("/opt/spi/"));
    window->textSPIFolder[0]->setCursorPosition(3);
    QTest::keyClick(window->textSPIFolder[0], key);
    EXPECT_EQ(window->textSPIFolder[0]->text(), QString());
  }
}

TEST_F(OptionsWindow, BrowseChoosesAFolderStartingInTheUsersStartFolder) {
  auto window = Open();
  window->checkUseSPI->setChecked(true);
  window->SelectPanel(3);
  window->textSPIFolder[1]->setText(QStringLiteral("/before/"));
  WhenShown<DOpenForm>(window.get(), [](DOpenForm* chooser) {
    EXPECT_EQ(chooser->windowTitle(), QStringLiteral("Pluginのフォルダ"));
    EXPECT_EQ(chooser->dirSelectFolder->Path(), GetUserStartFolder());
    chooser->cmdOK->click();
  });
  window->Command3[0]->click();
  EXPECT_EQ(window->textSPIFolder[0]->text(), AddPathSeparator(GetUserStartFolder()));

  WhenShown<DOpenForm>(window.get(), [](DOpenForm* chooser) { chooser->cmdCancel->click(); });
  window->Command3[1]->click();
  EXPECT_EQ(window->textSPIFolder[1]->text(), QStringLiteral("/before/"));
}

TEST_F(OptionsWindow, TheCallersRecordsAreStoredBeforeAndReloadedAfter) {
  CurrentGeneralSettings() = LoadGeneralSettings();
  CurrentConvertSettings() = LoadConvertSettings();
  CurrentGeneralSettings().ReduceColorNum = 32;
  CurrentConvertSettings().FileMask = QStringLiteral("*.gif");
  QObject owner;
  WhenShown<frmOption>(&owner, [](frmOption* window) {
    EXPECT_EQ(window->textUseColorNum->text(), QStringLiteral("32"));
    window->HSQuality->setValue(60);
    window->cmdOK->click();
  });
  EXPECT_EQ(ShowOptionsWindow(nullptr, nullptr), QDialog::Accepted);
  EXPECT_EQ(CurrentConvertSettings().jpgSaveQuality, 60);
  EXPECT_EQ(CurrentConvertSettings().FileMask, QStringLiteral("*.gif"));
  EXPECT_EQ(CurrentGeneralSettings().ReduceColorNum, 32);
}

}  // namespace
