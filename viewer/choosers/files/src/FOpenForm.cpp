#include "FOpenForm.h"

#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "viewer_host.h"
#include "viewer_paths.h"

namespace {

const QString kNoFiles = QStringLiteral("ファイルはありません");

// `path`, or the nearest folder above it that can be read: a start folder that has gone since
// it was stored still opens close to where it was.
QString NearestReadableFolder(const QString& path) {
  QString folder = QDir::cleanPath(QDir(path).absolutePath());
  for (QFileInfo info(folder); folder != u'/' && !(info.isDir() && info.isReadable() && info.isExecutable());
       info.setFile(folder)) {
    folder = info.path();
  }
  return folder;
}

}  // namespace

FOpenForm::FOpenForm(QWidget* parent) : QDialog(parent) {
  Drive1 = new DriveList(this);
  Dir1 = new FolderList(this);
  Text1 = new QLineEdit(this);
  File1 = new FileList(this);
  File1->hide();
  List1 = new QListWidget(this);
  List1->setSelectionMode(QAbstractItemView::SingleSelection);
  List2 = new QListWidget(this);
  List2->setSelectionMode(QAbstractItemView::ExtendedSelection);
  Command1 = new QPushButton(QStringLiteral("&OK"), this);
  Command2 = new QPushButton(QStringLiteral("&Cancel"), this);
  Command3 = new QPushButton(QStringLiteral("&Network"), this);
  // This platform has no network drives to connect.
  Command3->hide();
  Command1->setDefault(true);
  BuildLayout();
  // Left to right, top to bottom: the pattern and the files, then the folders, then the buttons.
  setTabOrder(Text1, List1);
  setTabOrder(List1, List2);
  setTabOrder(List2, Drive1);
  setTabOrder(Drive1, Dir1);
  setTabOrder(Dir1, Command1);
  setTabOrder(Command1, Command2);
  Dir1->setFocus();

  connect(Drive1, &QComboBox::activated, this, &FOpenForm::DriveChanged);
  connect(Dir1, &FolderList::PathChanged, this, &FOpenForm::FillFileList);
  connect(Text1, &QLineEdit::textChanged, this, &FOpenForm::FillFileList);
  connect(List1, &QListWidget::itemClicked, this, &FOpenForm::Choose);
  connect(List2, &QListWidget::itemDoubleClicked, this, &FOpenForm::Choose);
  connect(Command1, &QPushButton::clicked, this, &FOpenForm::Choose);
  connect(Command2, &QPushButton::clicked, this, &FOpenForm::reject);
}

void FOpenForm::BuildLayout() {
  auto* folders = new QVBoxLayout;
  folders->addWidget(Drive1);
  folders->addWidget(Dir1, 1);
  auto* files = new QVBoxLayout;
  files->addWidget(Text1);
  files->addWidget(List1, 1);
  files->addWidget(List2, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(Command3);
  buttons->addWidget(Command1);
  buttons->addWidget(Command2);
  auto* layout = new QGridLayout(this);
  layout->addLayout(files, 0, 0);
  layout->addLayout(folders, 0, 1);
  layout->addLayout(buttons, 1, 0, 1, 2);
  layout->setColumnStretch(0, 3);
  layout->setColumnStretch(1, 2);
  resize(640, 400);
}

QString FOpenForm::SelectFile(const QString& strOpenPath, QString& strFilePattern, const QString& FormCaption,
                              int32_t flag) {
  Prepare(strOpenPath, strFilePattern, FormCaption, flag);
  exec();
  strFilePattern = PatternInEffect();
  return result_;
}

void FOpenForm::Prepare(const QString& strOpenPath, const QString& strFilePattern, const QString& FormCaption,
                        int32_t flag) {
  flag_ = flag;
  result_.clear();
  const bool several = (flag & kSelectSeveralFiles) != 0;
  List2->setVisible(several);
  List2->setEnabled(several);
  List1->setVisible(!several);
  List1->setEnabled(!several);
  Dir1->SetOpenOnClick((flag & kOpenFolderOnClick) != 0);
  Text1->setReadOnly((flag & kLockPattern) != 0);
  {
    // One filling for the new pattern and folder together, below.
    const QSignalBlocker blockText(Text1);
    const QSignalBlocker blockDir(Dir1);
    Text1->setText(strFilePattern);
    const QString start = NearestReadableFolder(strOpenPath);
    Drive1->SetDrive(start);
    Dir1->SetPath(start);
  }
  setWindowTitle(FormCaption);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
  }
  FillFileList();
}

QListWidget* FOpenForm::VisibleList() const { return (flag_ & kSelectSeveralFiles) ? List2 : List1; }

void FOpenForm::FillFileList() {
  File1->SetPath(Dir1->Path());
  File1->SetPattern(Text1->text());
  currentFolder_ = AddPathSeparator(Dir1->Path());
  QListWidget* list = VisibleList();
  list->clear();
  const QStringList names = File1->Names();
  if (names.isEmpty()) {
    list->addItem(kNoFiles);
    list->setEnabled(false);
    return;
  }
  list->addItems(names);
  list->setEnabled(true);
}

void FOpenForm::DriveChanged() {
  if (Dir1->SetPath(Drive1->Drive())) return;
  vistelle::CurrentHost().Beep();
  Drive1->SetDrive(Dir1->Path());
}

void FOpenForm::Choose() {
  QListWidget* list = VisibleList();
  QString chosen;
  // A disabled list holds only the note that there are no files.
  if (list->isEnabled() && (flag_ & kSelectSeveralFiles)) {
    for (int row = 0; row < list->count(); ++row) {
      if (list->item(row)->isSelected()) chosen += currentFolder_ + list->item(row)->text() + u'|';
    }
  } else if (list->isEnabled() && !list->selectedItems().isEmpty()) {
    chosen = currentFolder_ + list->selectedItems().first()->text();
  }
  result_ = chosen;
  accept();
}
