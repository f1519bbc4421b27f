#include "frmConvert.h"

#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "FOpenForm.h"
#include "frmOption.h"
#include "picture_pipeline.h"
#include "viewer_host.h"
#include "viewer_paths.h"
#include "viewer_settings.h"

using namespace vistelle;

namespace {

// Until a run starts, the two shapes wait just left of the bar, out of sight.
constexpr int kShapeStartLeft = -1;
constexpr int kProgressHeight = 14;
const QString kChooserCaption = QStringLiteral("画像ファイル選択");

QFrame* FilledShape(QWidget* parent, const QColor& colour) {
  auto* shape = new QFrame(parent);
  shape->setAutoFillBackground(true);
  QPalette palette = shape->palette();
  palette.setColor(QPalette::Window, colour);
  shape->setPalette(palette);
  return shape;
}

void ShowIndex(QComboBox* box, int32_t index) { box->setCurrentIndex(qBound(0, index, box->count() - 1)); }

}  // namespace

frmConvert::frmConvert(QWidget* parent, CollectionSusie* plugins, Host& host)
    : QDialog(parent), plugins_(plugins), host_(host) {
  setWindowTitle(QStringLiteral("画像コンバート"));
  BuildControls();
  BuildLayout();
  Load();
}

void frmConvert::BuildControls() {
  combSaveType2 = new QComboBox(this);
  combSaveType2->addItems({QStringLiteral("BMP"), QStringLiteral("PNG")});
  combSaveType1 = new QComboBox(this);
  combSaveType1->addItems({QStringLiteral("BMP"), QStringLiteral("PNG"), QStringLiteral("JPG")});
  cmdOption = new QPushButton(QStringLiteral("オプション"), this);
  cmdMKDir = new QPushButton(QStringLiteral("フォルダ作成"), this);
  picProgress = new QFrame(this);
  picProgress->setFrameShape(QFrame::Box);
  picProgress->setFixedHeight(kProgressHeight);
  ShapeArchive = FilledShape(picProgress, QColor(0, 160, 0));
  ShapeProgress = FilledShape(picProgress, QColor(0, 0, 192));
  cmdRemove = new QPushButton(QStringLiteral("ファイル削除"), this);
  cmdAdd = new QPushButton(QStringLiteral("ファイル追加"), this);
  Dir1 = new FolderList(this);
  Drive1 = new DriveList(this);
  List1 = new QListWidget(this);
  List1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Long paths keep their file names in sight.
  List1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  List1->setTextElideMode(Qt::ElideLeft);
  cmdCancel = new QPushButton(QStringLiteral("変換中止"), this);
  cmdConvert = new QPushButton(QStringLiteral("変換開始"), this);
  Label5 = new QLabel(QStringLiteral("フルカラー画像"), this);
  Label4 = new QLabel(QStringLiteral("保存形式"), this);
  Label3 = new QLabel(QStringLiteral("16, 256色画像"), this);
  labelConvertLog = new QLabel(this);
  // A long status line is cut at the window's edge instead of widening the window.
  labelConvertLog->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  Label2 = new QLabel(QStringLiteral("変換先フォルダ"), this);
  Label1 = new QLabel(QStringLiteral("変換ファイルリスト"), this);
  for (QPushButton* button : {cmdOption, cmdMKDir, cmdRemove, cmdAdd, cmdCancel, cmdConvert})
    button->setAutoDefault(false);

  connect(combSaveType1, &QComboBox::activated, this, [](int index) { CurrentConvertSettings().SaveType1 = index; });
  connect(combSaveType2, &QComboBox::activated, this, [](int index) { CurrentConvertSettings().SaveType2 = index; });
  connect(Drive1, &QComboBox::activated, this, &frmConvert::DriveChanged);
  connect(Dir1, &FolderList::PathChanged, this, [](const QString& path) { CurrentConvertSettings().SavePath = path; });
  connect(cmdAdd, &QPushButton::clicked, this, &frmConvert::AddFiles);
  connect(cmdRemove, &QPushButton::clicked, this, &frmConvert::RemoveFiles);
  connect(cmdMKDir, &QPushButton::clicked, this, &frmConvert::MakeFolder);
  connect(cmdOption, &QPushButton::clicked, this, &frmConvert::OpenOptions);
  connect(cmdConvert, &QPushButton::clicked, this, &frmConvert::Convert);
  connect(cmdCancel, &QPushButton::clicked, this, &frmConvert::Cancel);
}

void frmConvert::BuildLayout() {
  auto* fileButtons = new QHBoxLayout;
  fileButtons->addWidget(cmdAdd);
  fileButtons->addWidget(cmdRemove);
  fileButtons->addStretch(1);
  auto* files = new QVBoxLayout;
  files->addWidget(Label1);
  files->addWidget(List1, 1);
  files->addLayout(fileButtons);

  auto* folderButtons = new QHBoxLayout;
  folderButtons->addStretch(1);
  folderButtons->addWidget(cmdMKDir);
  auto* folders = new QVBoxLayout;
  folders->addWidget(Label2);
  folders->addWidget(Drive1);
  folders->addWidget(Dir1, 1);
  folders->addLayout(folderButtons);

  auto* formats = new QGridLayout;
  formats->addWidget(Label4, 0, 0);
  formats->addWidget(Label5, 0, 1, Qt::AlignRight);
  formats->addWidget(combSaveType1, 0, 2);
  formats->addWidget(Label3, 1, 1, Qt::AlignRight);
  formats->addWidget(combSaveType2, 1, 2);
  formats->addWidget(cmdOption, 0, 4);
  formats->setColumnStretch(3, 1);

  auto* runButtons = new QHBoxLayout;
  runButtons->addStretch(1);
  runButtons->addWidget(cmdConvert);
  runButtons->addWidget(cmdCancel);

  auto* lists = new QHBoxLayout;
  lists->addLayout(files, 3);
  lists->addLayout(folders, 2);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(lists, 1);
  layout->addLayout(formats);
  layout->addWidget(picProgress);
  layout->addWidget(labelConvertLog);
  layout->addLayout(runButtons);
  resize(640, 440);
  // Tab reads the window as it is laid out: each column top to bottom, the columns left to
  // right, then the formats and the run buttons.
  QWidget* const order[] = {List1,         cmdAdd,        cmdRemove, Drive1,     Dir1,     cmdMKDir,
                            combSaveType1, combSaveType2, cmdOption, cmdConvert, cmdCancel};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

void frmConvert::Load() {
  ConvertSettings& settings = CurrentConvertSettings();
  settings = LoadConvertSettings();
  SetShape(ShapeArchive, kShapeStartLeft, 0);
  SetShape(ShapeProgress, kShapeStartLeft, 0);
  ShapeArchive->hide();
  ShowSaveTypes();
  SetTargetFolder(settings.SavePath);
}

// The stored target folder, or the user's start folder when it no longer exists.
void frmConvert::SetTargetFolder(const QString& folder) {
  if (Drive1->SetDrive(folder) && Dir1->SetPath(folder)) return;
  const QString startFolder = GetUserStartFolder();
  Drive1->SetDrive(startFolder);
  Dir1->SetPath(startFolder);
}

void frmConvert::ShowSaveTypes() {
  const ConvertSettings& settings = CurrentConvertSettings();
  ShowIndex(combSaveType1, settings.SaveType1);
  ShowIndex(combSaveType2, settings.SaveType2);
}

// ---- Event handlers -----------------------------------------------------------------------

void frmConvert::DriveChanged() {
  if (Dir1->SetPath(Drive1->Drive())) return;
  host_.Beep();
  if (!Drive1->SetDrive(Dir1->Path())) SetTargetFolder(QString());
}

void frmConvert::AddFiles() {
  ConvertSettings& settings = CurrentConvertSettings();
  FOpenForm chooser(this);
  const QString answer = chooser.SelectFile(settings.OpenPath, settings.FileMask, kChooserCaption, kSelectSeveralFiles);
  QStringList paths = answer.split(u'|');
  paths.removeLast();  // the empty piece after the last "|"
  if (paths.isEmpty()) return;
  settings.OpenPath = GetFolderPart(paths.first());
  List1->addItems(paths);
}

void frmConvert::RemoveFiles() {
  for (int row = List1->count() - 1; row >= 0; --row) {
    if (List1->item(row)->isSelected()) delete List1->takeItem(row);
  }
}

void frmConvert::MakeFolder() {
  const QString parent = AddPathSeparator(Dir1->Path());
  const QString name = QInputDialog::getText(this, QString::fromLatin1(kProductName),
                                             QStringLiteral("作成するフォルダ名を入力してください。"));
  if (name.isEmpty()) return;
  const QString folder = parent + name;
  if (::mkdir(QFile::encodeName(folder).constData(), 0777) != 0) {
    const int error = errno;
    host_.ShowMessage(QStringLiteral("Errorが発生しました\n\nErrorcode:") + QString::number(error) +
                                  QString::fromLocal8Bit(std::strerror(error)),
                              MessageIcon::Exclamation);
    return;
  }
  Dir1->Refresh();
  Dir1->SetPath(folder);
}

// The options window stores both setting groups before it opens and loads them again after.
void frmConvert::OpenOptions() {
  ShowOptionsWindow(this, plugins_, host_);
  ShowSaveTypes();
}

void frmConvert::Convert() {
  QStringList files;
  for (int row = 0; row < List1->count(); ++row) files << List1->item(row)->text();
  run_.Run(files, Dir1->Path());
}

void frmConvert::Cancel() {
  if (run_.IsConverting()) {
    run_.RequestCancel();
    return;
  }
  reject();
}

void frmConvert::reject() {
  if (run_.IsConverting()) {
    host_.ShowMessage(QStringLiteral("ファイルのコンバート中なので Window を閉じられません。\r\n"
                                             "まず、コンバートを中止してください。"),
                              MessageIcon::Exclamation);
    return;
  }
  SaveConvertSettings(CurrentConvertSettings());
  QDialog::reject();
}

// ---- What the run reports -----------------------------------------------------------------

void frmConvert::SetConvertLog(const QString& text) { labelConvertLog->setText(text); }

void frmConvert::ShowListProgress() {
  ShapeArchive->hide();
  ShapeProgress->show();
}

void frmConvert::ShowArchiveProgress() {
  ShapeProgress->hide();
  ShapeArchive->show();
}

void frmConvert::SetShape(QFrame* shape, int left, int width) {
  shape->setGeometry(left, 0, width, picProgress->height());
}

void frmConvert::SetListProgress(int32_t done, int32_t total) {
  SetShape(ShapeProgress, 0, total > 0 ? picProgress->width() / total * done : 0);
}

void frmConvert::FillListProgress() { SetShape(ShapeProgress, 0, picProgress->width()); }

void frmConvert::SetArchiveProgress(int32_t done, int32_t total) {
  SetShape(ShapeArchive, 0, total > 0 ? picProgress->width() / total * done : 0);
}

void frmConvert::Beep() { host_.Beep(); }

void frmConvert::SetControlsEnabled(bool on) {
  for (QWidget* control : std::initializer_list<QWidget*>{cmdOption, cmdRemove, cmdConvert, cmdAdd, cmdMKDir, Drive1,
                                                          Dir1, List1, combSaveType1, combSaveType2})
    control->setEnabled(on);
}

void frmConvert::OpenConvertLog(const QString& path) { host_.OpenTextFile(path); }

void frmConvert::ClearFileList() { List1->clear(); }

void frmConvert::RefreshTargetFolder() { Dir1->Refresh(); }
