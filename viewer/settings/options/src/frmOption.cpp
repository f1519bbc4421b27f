#include "frmOption.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <optional>

#include "DOpenForm.h"
#include "plugin_folders.h"
#include "viewer_host.h"
#include "viewer_paths.h"

namespace {

const QString kErrorTitle = QStringLiteral("エラー");
const QString kNoColorNumber = QStringLiteral("使用色数に数値が入力されていません。");
const QString kColorNumberRange = QStringLiteral("使用色数に入力できるのは1以上256以下の数値だけです。");
const QString kNoPluginFolder = QStringLiteral(
    "Susieのプラグインを利用する場合はSPIファイルが存在するフォルダ(Susieがインストールされているフォルダ)を指定してください。");
const QString kMinExpandSizeRange =
    QStringLiteral("展開するファイルの最小サイズの欄には 0以上 100,000,000以下の数値を入力してください");
constexpr int kSlideShowStep = 500;  // milliseconds per step of HSSlideShowTime

using G = GeneralSettings;
using C = ConvertSettings;

// What OK writes, in this order; the other fields of the groups belong to other windows.
constexpr SettingFieldWrite kGeneralWrites[] = {
    {&G::UseSPI},         {&G::SPIFolder_1},       {&G::SPIFolder_2},    {&G::SPIFolder_3},
    {&G::ReduceColor},    {&G::Reduce256ModeOnly}, {&G::SlideShowTime},  {&G::ReduceType},
    {&G::ReduceColorNum}, {&G::ReduceQuality},     {&G::DynamicSPILoad}, {&G::SPIExt},
};
constexpr SettingFieldWrite kConvertWrites[] = {
    {&C::SaveType1},
    {&C::SaveType2},
    // This window has always spelled the key so; a file that holds it already keeps its own.
    {&C::UnpackArchive, "UnPackArchive"},
    {&C::NoExpandSmall},
    {&C::MinExpandSize},
    {&C::ExpandUnknownFile},
    {&C::ReduceColor},
    {&C::OutputErrorLog},
    {&C::ErrorLogFileName},
    {&C::OutputAddMode},
    {&C::jpgSaveProgressiveJPEG},
    {&C::jpgSaveQuality},
    {&C::jpgOptimizeHC},
    {&C::ExpandFileMask},
    {&C::ExpandFileMaskSet},
    {&C::pngSaveMode},
    {&C::pngSaveInterless},
};

// The range the settings accept for a field: what the window lets through.
struct Range {
  int32_t minimum, maximum;
};
Range RangeOf(const SettingMember& member) {
  const SettingKey* row = FindSettingField(member);
  return {row->minimum, row->maximum};
}

enum Panel { kGeneralPanel = 0, kConvertPanel = 1, kSavePanel = 2, kPluginPanel = 3 };

// Digits with at most one decimal point, blanks around and a sign allowed.
std::optional<double> ParseNumber(const QString& text) {
  static const QRegularExpression number(QStringLiteral(R"(^\s*[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)\s*$)"));
  if (!number.match(text).hasMatch()) return std::nullopt;
  return text.trimmed().toDouble();
}

// To the nearest whole number, halves to the even one.
qint64 RoundToInteger(double value) { return static_cast<qint64>(std::nearbyint(value)); }

// HSSlideShowTime counts half seconds; an interval between two steps shows as the nearer one.
int SlideShowSteps(int16_t milliseconds) {
  return static_cast<int>(RoundToInteger(double(milliseconds) / kSlideShowStep));
}
int16_t SlideShowTimeOfSteps(int steps) { return static_cast<int16_t>(kSlideShowStep * steps); }

// HSReduceQuality runs from low to high, the stored quality from finest (0) to coarsest (2).
int ReduceQualityBar(int16_t quality) { return 2 - quality; }
int16_t ReduceQualityOfBar(int bar) { return static_cast<int16_t>(2 - bar); }

int16_t Checked(const QCheckBox* box) { return box->isChecked() ? 1 : 0; }

// Check boxes carry 0 or 1; any other stored value leaves the box as it was.
void SetCheck(QCheckBox* box, int value) {
  if (value == 0 || value == 1) box->setChecked(value == 1);
}

void SetScroll(QScrollBar* bar, int value) {
  if (value >= bar->minimum() && value <= bar->maximum()) bar->setValue(value);
}

void SetListIndex(QComboBox* list, int index) {
  if (index >= 0 && index < list->count()) list->setCurrentIndex(index);
}

QComboBox* ListOf(QWidget* parent, const QStringList& entries) {
  auto* list = new QComboBox(parent);
  list->addItems(entries);
  return list;
}

QScrollBar* ScrollBar(QWidget* parent, int minimum, int maximum) {
  auto* bar = new QScrollBar(Qt::Horizontal, parent);
  bar->setRange(minimum, maximum);
  bar->setPageStep(1);
  bar->setMinimumWidth(160);
  // Taken by Tab and set with the arrow and Page keys; Right and Page Up raise the value, as on
  // a slider (a scroll bar's keys otherwise run the other way round).
  bar->setFocusPolicy(Qt::StrongFocus);
  bar->setInvertedControls(false);
  return bar;
}

QLineEdit* NumberBox(QWidget* parent) {
  auto* box = new QLineEdit(parent);
  box->setAttribute(Qt::WA_InputMethodEnabled, false);
  box->setInputMethodHints(Qt::ImhDigitsOnly);
  return box;
}

QHBoxLayout* Row(std::initializer_list<QWidget*> widgets) {
  auto* row = new QHBoxLayout;
  for (QWidget* widget : widgets) row->addWidget(widget);
  row->addStretch(1);
  return row;
}

bool IsTypedCharacter(const QKeyEvent* key) { return !key->text().isEmpty() && key->text().at(0).isPrint(); }

bool TakesNumberCharacters(const QString& text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) { return (c >= u'0' && c <= u'9') || c == u'.'; });
}

}  // namespace

frmOption::frmOption(QWidget* parent, vistelle::Host& host) : QDialog(parent), host_(host) {
  BuildWindow();
  ConnectHandlers();
  const GeneralSettings general = LoadGeneralSettings();
  const ConvertSettings convert = LoadConvertSettings();
  SelectPanel(kGeneralPanel);
  HSQuality->setValue(80);
  FillGeneral(general);
  FillConvert(convert);
  FollowFilledValues();
}

// ---- Building ------------------------------------------------------------------------------

void frmOption::BuildWindow() {
  setWindowTitle(QStringLiteral("Vistelle - オプション -"));
  combModeSelect = ListOf(this, {QStringLiteral("一般設定"), QStringLiteral("コンバート設定"),
                                 QStringLiteral("ファイル保存設定"), QStringLiteral("プラグイン設定")});
  panels_ = new QStackedWidget(this);
  picPanel = {BuildGeneralPanel(), BuildConvertPanel(), BuildSavePanel(), BuildPluginPanel()};
  for (QWidget* panel : picPanel) panels_->addWidget(panel);
  cmdOK = new QPushButton(QStringLiteral("OK"), this);
  cmdOK->setDefault(true);
  Command1 = new QPushButton(QStringLiteral("Cancel"), this);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cmdOK);
  buttons->addWidget(Command1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(combModeSelect, 0, Qt::AlignLeft);
  layout->addWidget(panels_, 1);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

QWidget* frmOption::BuildGeneralPanel() {
  auto* panel = new QWidget;
  checkReduceColor = new QCheckBox(QStringLiteral("減色して画像を表示"), panel);
  checkReduce256Only = new QCheckBox(QStringLiteral("解像度が256色時のみ"), panel);
  Frame4 = new QGroupBox(QStringLiteral("減色スタイル"), panel);
  quantixTypes_ = new QButtonGroup(this);
  const QString styles[] = {QStringLiteral("標準"), QStringLiteral("IE4のカラーパレット"), QStringLiteral("グレースケール")};
  auto* styleColumn = new QVBoxLayout(Frame4);
  for (int i = 0; i < 3; ++i) {
    optQuantixType[i] = new QRadioButton(styles[i], Frame4);
    quantixTypes_->addButton(optQuantixType[i], i);
    styleColumn->addWidget(optQuantixType[i]);
  }
  optQuantixType[0]->setChecked(true);
  labelColorNum = new QLabel(QStringLiteral("使用色数"), panel);
  textUseColorNum = NumberBox(panel);
  textUseColorNum->setMaximumWidth(60);
  labelColorNum2 = new QLabel(QStringLiteral("色"), panel);
  labelReduceQuality2 = new QLabel(QStringLiteral("品質"), panel);
  const Range quality = RangeOf(&G::ReduceQuality);
  HSReduceQuality = ScrollBar(panel, ReduceQualityBar(quality.maximum), ReduceQualityBar(quality.minimum));
  labelReduceQuality = new QLabel(panel);
  Label12 = new QLabel(QStringLiteral("スライドショー表示間隔"), panel);
  HSSlideShowTime = ScrollBar(panel, 1, 10);
  lblSlideShowTime = new QLabel(QStringLiteral("0.5 秒"), panel);

  auto* layout = new QVBoxLayout(panel);
  layout->addWidget(checkReduceColor);
  layout->addWidget(checkReduce256Only);
  layout->addWidget(Frame4);
  layout->addLayout(Row({labelColorNum, textUseColorNum, labelColorNum2}));
  layout->addLayout(Row({labelReduceQuality2, HSReduceQuality, labelReduceQuality}));
  layout->addLayout(Row({Label12, HSSlideShowTime, lblSlideShowTime}));
  layout->addStretch(1);
  return panel;
}

QWidget* frmOption::BuildConvertPanel() {
  auto* panel = new QWidget;
  checkUnpack = new QCheckBox(QStringLiteral("圧縮ファイルを展開する"), panel);
  Label11 = new QLabel(QStringLiteral("解凍ﾌｧｲﾙ"), panel);
  Label3 = new QLabel(QStringLiteral("ファイル名"), panel);
  textExpandFileMask = new QLineEdit(panel);
  combExpandType = ListOf(panel, {QStringLiteral("のみ"), QStringLiteral("以外")});
  checkNoExpandSmall = new QCheckBox(QStringLiteral("小さなファイルは展開しない"), panel);
  Label8 = new QLabel(QStringLiteral("縦×横が"), panel);
  textMinExpandSize = NumberBox(panel);
  textMinExpandSize->setMaximumWidth(100);
  Label9 = new QLabel(QStringLiteral("以下の"), panel);
  Label10 = new QLabel(QStringLiteral("ファイルを展開しない"), panel);
  checkExpandUnknownFile = new QCheckBox(QStringLiteral("未知の画像形式のファイルも展開する"), panel);
  checkColorReduce = new QCheckBox(QStringLiteral("画像の減色設定を有効にする"), panel);
  Frame1 = new QGroupBox(QStringLiteral("画像の保存形式"), panel);
  Label1 = new QLabel(QStringLiteral("フルカラー画像"), Frame1);
  combSaveType1 = ListOf(Frame1, {QStringLiteral("BMP"), QStringLiteral("PNG"), QStringLiteral("JPG")});
  Label2 = new QLabel(QStringLiteral("16、256色画像"), Frame1);
  combSaveType2 = ListOf(Frame1, {QStringLiteral("BMP"), QStringLiteral("PNG")});
  auto* formats = new QGridLayout(Frame1);
  formats->addWidget(Label1, 0, 0);
  formats->addWidget(combSaveType1, 0, 1);
  formats->addWidget(Label2, 1, 0);
  formats->addWidget(combSaveType2, 1, 1);
  checkWriteErrorLog = new QCheckBox(QStringLiteral("コンバートログを出力する"), panel);
  textErrorLogFile = new QLineEdit(panel);
  checkWriteAddMode = new QCheckBox(QStringLiteral("追加モードで書き込む"), panel);

  auto* layout = new QVBoxLayout(panel);
  layout->addWidget(checkUnpack);
  layout->addLayout(Row({Label11, Label3, textExpandFileMask, combExpandType}));
  layout->addWidget(checkNoExpandSmall);
  layout->addLayout(Row({Label8, textMinExpandSize, Label9, Label10}));
  layout->addWidget(checkExpandUnknownFile);
  layout->addWidget(checkColorReduce);
  layout->addWidget(Frame1);
  layout->addWidget(checkWriteErrorLog);
  layout->addWidget(textErrorLogFile);
  layout->addWidget(checkWriteAddMode);
  layout->addStretch(1);
  return panel;
}

QWidget* frmOption::BuildSavePanel() {
  auto* panel = new QWidget;
  Frame2 = new QGroupBox(QStringLiteral("JPEG保存オプション"), panel);
  Label4 = new QLabel(QStringLiteral("画像品質"), Frame2);
  HSQuality = ScrollBar(Frame2, 10, 100);
  HSQuality->setPageStep(10);
  labelQuality = new QLabel(QStringLiteral("80"), Frame2);
  checkProgressive = new QCheckBox(QStringLiteral("プログレッシブJPEG"), Frame2);
  checkOptimizeHC = new QCheckBox(QStringLiteral("圧縮の最適化を行う"), Frame2);
  Label6 = new QLabel(QStringLiteral("KESTREL.DLL"), Frame2);
  auto* jpeg = new QVBoxLayout(Frame2);
  jpeg->addLayout(Row({Label4, HSQuality, labelQuality}));
  jpeg->addWidget(checkProgressive);
  jpeg->addWidget(checkOptimizeHC);
  jpeg->addWidget(Label6, 0, Qt::AlignRight);

  Frame3 = new QGroupBox(QStringLiteral("PNG保存オプション"), panel);
  checkPNGMin = new QRadioButton(QStringLiteral("高速モード"), Frame3);
  checkPNGNormal = new QRadioButton(QStringLiteral("通常モード"), Frame3);
  checkPNGMax = new QRadioButton(QStringLiteral("高圧縮モード"), Frame3);
  checkpngSaveInterless = new QCheckBox(QStringLiteral("インターレス"), Frame3);
  Label7 = new QLabel(QStringLiteral("PLOVER.DLL"), Frame3);
  auto* png = new QVBoxLayout(Frame3);
  png->addWidget(checkPNGMin);
  png->addWidget(checkPNGNormal);
  png->addWidget(checkPNGMax);
  png->addWidget(checkpngSaveInterless);
  png->addWidget(Label7, 0, Qt::AlignRight);

  auto* layout = new QVBoxLayout(panel);
  layout->addWidget(Frame2);
  layout->addWidget(Frame3);
  layout->addStretch(1);
  return panel;
}

QWidget* frmOption::BuildPluginPanel() {
  auto* panel = new QWidget;
  checkUseSPI = new QCheckBox(QStringLiteral("Susie Pluginを使用する"), panel);
  auto* folders = new QGridLayout;
  for (int i = 0; i < 3; ++i) {
    labelSusieFolder[i] = new QLabel(QStringLiteral("Pluginのフォルダ %1").arg(i + 1), panel);
    textSPIFolder[i] = new QLineEdit(panel);
    textSPIFolder[i]->setMinimumWidth(280);
    Command3[i] = new QPushButton(QStringLiteral("参照"), panel);
    folders->addWidget(labelSusieFolder[i], 2 * i, 0, 1, 2);
    folders->addWidget(textSPIFolder[i], 2 * i + 1, 0);
    folders->addWidget(Command3[i], 2 * i + 1, 1);
  }
  checkDynamicSPILoad = new QCheckBox(QStringLiteral("必要なときだけプラグインをロードする"), panel);
  checkSPIExt = new QCheckBox(QStringLiteral("ファイルの対応チェックを拡張子のみで判断する"), panel);

  auto* layout = new QVBoxLayout(panel);
  layout->addWidget(checkUseSPI);
  layout->addLayout(folders);
  layout->addWidget(checkDynamicSPILoad);
  layout->addWidget(checkSPIExt);
  layout->addStretch(1);
  return panel;
}

void frmOption::ConnectHandlers() {
  connect(combModeSelect, &QComboBox::currentIndexChanged, this, &frmOption::SelectPanel);
  connect(checkReduceColor, &QCheckBox::toggled, this, &frmOption::ReduceColorClicked);
  connect(quantixTypes_, &QButtonGroup::idToggled, this, &frmOption::QuantixTypeClicked);
  connect(HSReduceQuality, &QScrollBar::valueChanged, this, &frmOption::ReduceQualityChanged);
  connect(HSSlideShowTime, &QScrollBar::valueChanged, this, &frmOption::SlideShowTimeChanged);
  connect(HSQuality, &QScrollBar::valueChanged, this, &frmOption::QualityChanged);
  connect(checkUseSPI, &QCheckBox::toggled, this, &frmOption::UseSPIClicked);
  connect(checkUnpack, &QCheckBox::toggled, this, &frmOption::UnpackClicked);
  for (int i = 0; i < 3; ++i) {
    connect(Command3[i], &QPushButton::clicked, this, [this, i] { ChoosePluginFolder(i); });
    textSPIFolder[i]->installEventFilter(this);
  }
  textUseColorNum->installEventFilter(this);
  textMinExpandSize->installEventFilter(this);
  connect(cmdOK, &QPushButton::clicked, this, &frmOption::Confirm);
  connect(Command1, &QPushButton::clicked, this, &frmOption::reject);
}

// ---- Filling -------------------------------------------------------------------------------

void frmOption::FillGeneral(const GeneralSettings& general) {
  SetCheck(checkReduceColor, general.ReduceColor);
  SetCheck(checkReduce256Only, general.Reduce256ModeOnly);
  if (general.ReduceType >= 0 && general.ReduceType < 3) optQuantixType[general.ReduceType]->setChecked(true);
  textUseColorNum->setText(QString::number(general.ReduceColorNum));
  SetScroll(HSReduceQuality, ReduceQualityBar(general.ReduceQuality));
  HSSlideShowTime->setValue(
      std::clamp(SlideShowSteps(general.SlideShowTime), HSSlideShowTime->minimum(), HSSlideShowTime->maximum()));
  SetCheck(checkUseSPI, general.UseSPI);
  for (int i = 0; i < GeneralSettings::kPluginFolderCount; ++i) textSPIFolder[i]->setText(general.SPIFolder(i));
  SetCheck(checkDynamicSPILoad, general.DynamicSPILoad);
  SetCheck(checkSPIExt, general.SPIExt);
}

void frmOption::FillConvert(const ConvertSettings& convert) {
  SetCheck(checkUnpack, convert.UnpackArchive);
  textExpandFileMask->setText(convert.ExpandFileMask);
  SetListIndex(combExpandType, convert.ExpandFileMaskSet);
  SetCheck(checkNoExpandSmall, convert.NoExpandSmall);
  textMinExpandSize->setText(QString::number(convert.MinExpandSize));
  SetCheck(checkExpandUnknownFile, convert.ExpandUnknownFile);
  SetCheck(checkColorReduce, convert.ReduceColor);
  combSaveType1->setCurrentIndex(0);
  SetListIndex(combSaveType1, convert.SaveType1);
  SetListIndex(combSaveType2, convert.SaveType2);
  SetCheck(checkWriteErrorLog, convert.OutputErrorLog);
  textErrorLogFile->setText(convert.ErrorLogFileName);
  SetCheck(checkWriteAddMode, convert.OutputAddMode);
  SetScroll(HSQuality, convert.jpgSaveQuality);
  SetCheck(checkProgressive, convert.jpgSaveProgressiveJPEG);
  SetCheck(checkOptimizeHC, convert.jpgOptimizeHC);
  QRadioButton* mode = convert.pngSaveMode == 2 ? checkPNGMin : convert.pngSaveMode == 1 ? checkPNGNormal : checkPNGMax;
  mode->setChecked(true);
  SetCheck(checkpngSaveInterless, convert.pngSaveInterless);
}

void frmOption::FollowFilledValues() {
  ReduceColorClicked();
  UseSPIClicked();
  UnpackClicked();
  ReduceQualityChanged();
  SlideShowTimeChanged();
  QualityChanged();
}

// ---- Handlers ------------------------------------------------------------------------------

void frmOption::SelectPanel(int index) {
  if (index < 0 || index >= int(picPanel.size())) return;
  for (QWidget* panel : picPanel) panel->setEnabled(false);
  picPanel[index]->setEnabled(true);
  panels_->setCurrentIndex(index);
  const QSignalBlocker quiet(combModeSelect);
  combModeSelect->setCurrentIndex(index);
}

void frmOption::ReduceColorClicked() {
  const bool on = checkReduceColor->isChecked();
  for (QWidget* control : std::initializer_list<QWidget*>{Frame4, optQuantixType[0], optQuantixType[1],
                                                         optQuantixType[2], checkReduce256Only, HSReduceQuality}) {
    control->setEnabled(on);
  }
  textUseColorNum->setEnabled(on && optQuantixType[0]->isChecked());
}

void frmOption::QuantixTypeClicked() { textUseColorNum->setEnabled(optQuantixType[0]->isChecked()); }

void frmOption::ReduceQualityChanged() {
  const QString names[] = {QStringLiteral("低"), QStringLiteral("中"), QStringLiteral("高")};
  labelReduceQuality->setText(names[HSReduceQuality->value()]);
}

void frmOption::SlideShowTimeChanged() {
  const double seconds = SlideShowTimeOfSteps(HSSlideShowTime->value()) / 1000.0;
  lblSlideShowTime->setText(QString::number(seconds) + QStringLiteral(" 秒"));
}

void frmOption::QualityChanged() { labelQuality->setText(QString::number(HSQuality->value())); }

void frmOption::UseSPIClicked() {
  const bool on = checkUseSPI->isChecked();
  for (int i = 0; i < 3; ++i) {
    textSPIFolder[i]->setEnabled(on);
    Command3[i]->setEnabled(on);
  }
  checkDynamicSPILoad->setEnabled(on);
  checkSPIExt->setEnabled(on);
}

void frmOption::UnpackClicked() { checkExpandUnknownFile->setEnabled(checkUnpack->isChecked()); }

void frmOption::ChoosePluginFolder(int index) {
  DOpenForm chooser(this);
  QString start = GetUserStartFolder();
  QString caption = QStringLiteral("Pluginのフォルダ");
  QString folder;
  chooser.SelectFolder(start, caption, kFolderCaption | kFolderStartPath, 0, 0, folder);
  // A cancelled chooser names no folder and leaves the box as it was.
  if (!folder.isEmpty()) textSPIFolder[index]->setText(folder);
}

bool frmOption::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  if (watched == textUseColorNum || watched == textMinExpandSize) {
    return IsTypedCharacter(key) && !TakesNumberCharacters(key->text());
  }
  const auto folderBox = std::find(textSPIFolder.begin(), textSPIFolder.end(), watched);
  if (folderBox != textSPIFolder.end() && (key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete)) {
    (*folderBox)->clear();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// ---- Confirmation --------------------------------------------------------------------------

void frmOption::Confirm() {
  if (!CheckEntries()) return;
  for (QLineEdit* box : textSPIFolder) {
    if (!box->text().isEmpty()) box->setText(AddPathSeparator(box->text()));
  }
  WriteGeneral();
  WriteConvert();
  SyncSettings();
  accept();
}

bool frmOption::CheckEntries() {
  const std::optional<double> colors = ParseNumber(textUseColorNum->text());
  if (!colors) {
    Refuse(kGeneralPanel, textUseColorNum, kNoColorNumber);
    return false;
  }
  const double rounded = std::nearbyint(*colors);
  const Range colorRange = RangeOf(&G::ReduceColorNum);
  if (rounded < colorRange.minimum || rounded > colorRange.maximum) {
    Refuse(kGeneralPanel, textUseColorNum, kColorNumberRange);
    return false;
  }
  const bool noFolder = std::all_of(textSPIFolder.begin(), textSPIFolder.end(),
                                    [](const QLineEdit* box) { return box->text().isEmpty(); });
  if (checkUseSPI->isChecked() && noFolder) {
    Refuse(kPluginPanel, textSPIFolder[0], kNoPluginFolder);
    return false;
  }
  const std::optional<double> minimum = ParseNumber(textMinExpandSize->text());
  const Range sizeRange = RangeOf(&C::MinExpandSize);
  if (!minimum || *minimum < sizeRange.minimum || *minimum > sizeRange.maximum) {
    Refuse(kConvertPanel, textMinExpandSize, kMinExpandSizeRange);
    return false;
  }
  return true;
}

void frmOption::Refuse(int panel, QWidget* field, const QString& text) {
  SelectPanel(panel);
  field->setFocus();
  host_.ShowMessage(text, vistelle::MessageIcon::Information, vistelle::MessageButtons::Ok,
                                      kErrorTitle);
}

// The numbers passed the checks: they are stored as whole numbers, the form they are read in.
void frmOption::WriteGeneral() {
  GeneralSettings general;
  general.UseSPI = Checked(checkUseSPI);
  for (int i = 0; i < GeneralSettings::kPluginFolderCount; ++i) general.SPIFolder(i) = textSPIFolder[i]->text();
  general.ReduceColor = Checked(checkReduceColor);
  general.Reduce256ModeOnly = Checked(checkReduce256Only);
  general.SlideShowTime = SlideShowTimeOfSteps(HSSlideShowTime->value());
  general.ReduceType = static_cast<int16_t>(std::max(quantixTypes_->checkedId(), 0));
  general.ReduceColorNum = static_cast<int16_t>(RoundToInteger(*ParseNumber(textUseColorNum->text())));
  general.ReduceQuality = ReduceQualityOfBar(HSReduceQuality->value());
  general.DynamicSPILoad = Checked(checkDynamicSPILoad);
  general.SPIExt = Checked(checkSPIExt);
  SaveSettingFields(general, kGeneralWrites);
}

void frmOption::WriteConvert() {
  ConvertSettings convert;
  convert.SaveType1 = combSaveType1->currentIndex();
  convert.SaveType2 = combSaveType2->currentIndex();
  convert.UnpackArchive = Checked(checkUnpack);
  convert.NoExpandSmall = Checked(checkNoExpandSmall);
  convert.MinExpandSize = static_cast<int32_t>(RoundToInteger(*ParseNumber(textMinExpandSize->text())));
  convert.ExpandUnknownFile = Checked(checkExpandUnknownFile);
  convert.ReduceColor = Checked(checkColorReduce);
  convert.OutputErrorLog = Checked(checkWriteErrorLog);
  convert.ErrorLogFileName = textErrorLogFile->text();
  convert.OutputAddMode = Checked(checkWriteAddMode);
  convert.jpgSaveProgressiveJPEG = Checked(checkProgressive);
  convert.jpgSaveQuality = static_cast<int16_t>(HSQuality->value());
  convert.jpgOptimizeHC = Checked(checkOptimizeHC);
  convert.ExpandFileMask = textExpandFileMask->text();
  convert.ExpandFileMaskSet = static_cast<int16_t>(combExpandType->currentIndex());
  convert.pngSaveMode = checkPNGMin->isChecked() ? 2 : checkPNGNormal->isChecked() ? 1 : 0;
  convert.pngSaveInterless = Checked(checkpngSaveInterless);
  SaveSettingFields(convert, kConvertWrites);
}

int ShowOptionsWindow(QWidget* parent, CollectionSusie* plugins, vistelle::Host& host) {
  SaveGeneralSettings(CurrentGeneralSettings());
  SaveConvertSettings(CurrentConvertSettings());
  frmOption window(parent, host);
  const int result = window.exec();
  CurrentGeneralSettings() = LoadGeneralSettings();
  CurrentConvertSettings() = LoadConvertSettings();
  if (plugins) vistelle::ApplyPluginSwitches(*plugins, CurrentGeneralSettings());
  return result;
}
