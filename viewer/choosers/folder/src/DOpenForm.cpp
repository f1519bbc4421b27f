#include "DOpenForm.h"

#include <QDir>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QPushButton>
#include <QVBoxLayout>

#include "version_info.h"
#include "viewer_host.h"
#include "viewer_paths.h"
#include "viewer_settings.h"

namespace {

const QString kMakeFolderPrompt = QStringLiteral("作成するフォルダ名を入力してください。");
const QString kMakeFolderFailed = QStringLiteral(
    "フォルダが作成できません。\n名前が不適切か、アクセスできません。または指定されたフォルダがすでに存在します。");

QString ProgramTitle() { return QString::fromLatin1(vistelle::kApplicationTitle); }

// One new folder inside the current one: a name that climbs out or reaches deeper is no name.
bool IsPlainFolderName(const QString& name) {
  return !name.contains(u'/') && !name.contains(QChar(0)) && name != QStringLiteral(".") &&
         name != QStringLiteral("..");
}

}  // namespace

DOpenForm::DOpenForm(QWidget* parent) : QDialog(parent) {
  drvSelectDrive = new DriveList(this);
  dirSelectFolder = new FolderList(this);
  cmdOK = new QPushButton(QStringLiteral("&OK"), this);
  cmdCancel = new QPushButton(QStringLiteral("&Cancel"), this);
  cmdNetWork = new QPushButton(QStringLiteral("&Network"), this);
  // This platform has no network drives to connect.
  cmdNetWork->hide();
  cmdMKDir = new QPushButton(QStringLiteral("フォルダの作成(&M)"), this);
  cmdOK->setDefault(true);
  BuildLayout();
  // The keyboard starts in the folders, top to bottom, then the buttons.
  setTabOrder(drvSelectDrive, dirSelectFolder);
  setTabOrder(dirSelectFolder, cmdOK);
  setTabOrder(cmdOK, cmdCancel);
  setTabOrder(cmdCancel, cmdMKDir);
  dirSelectFolder->setFocus();

  connect(drvSelectDrive, &QComboBox::activated, this, &DOpenForm::DriveChanged);
  connect(cmdOK, &QPushButton::clicked, this, &DOpenForm::Choose);
  connect(cmdCancel, &QPushButton::clicked, this, &DOpenForm::reject);
  connect(cmdMKDir, &QPushButton::clicked, this, &DOpenForm::MakeFolder);
}

void DOpenForm::BuildLayout() {
  auto* lists = new QVBoxLayout;
  lists->addWidget(drvSelectDrive);
  lists->addWidget(dirSelectFolder, 1);
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(cmdOK);
  buttons->addWidget(cmdCancel);
  buttons->addStretch(1);
  buttons->addWidget(cmdNetWork);
  buttons->addWidget(cmdMKDir);
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(lists, 1);
  layout->addLayout(buttons);
  resize(420, 320);
}

void DOpenForm::SelectFolder(QString& StartPath, QString& Caption, int32_t options, int32_t left, int32_t top,
                             QString& result) {
  Prepare(StartPath, Caption, options, left, top);
  exec();
  result = result_;
}

void DOpenForm::Prepare(const QString& StartPath, const QString& Caption, int32_t options, int32_t left,
                        int32_t top) {
  result_.clear();
  if (options & kFolderAtPosition) move(left, top);
  // A start folder that cannot be opened leaves the window in the user's start folder.
  StartIn(GetUserStartFolder());
  if (options & kFolderStartPath) StartIn(StartPath);
  setWindowTitle((options & kFolderCaption) ? Caption : ProgramTitle());
  if (options & kFolderNoNetwork) cmdNetWork->hide();
  if (options & kFolderNoMakeDir) cmdMKDir->hide();
}

void DOpenForm::StartIn(const QString& folder) {
  const QString path = RemovePathSeparator(folder);
  if (dirSelectFolder->SetPath(path)) drvSelectDrive->SetDrive(path);
}

void DOpenForm::DriveChanged() {
  if (dirSelectFolder->SetPath(drvSelectDrive->Drive())) return;
  vistelle::CurrentHost().Beep();
  drvSelectDrive->SetDrive(dirSelectFolder->Path());
}

void DOpenForm::Choose() {
  result_ = AddPathSeparator(dirSelectFolder->Path());
  accept();
}

void DOpenForm::MakeFolder() {
  const QString parent = AddPathSeparator(dirSelectFolder->Path());
  bool answered = false;
  const QString name = QInputDialog::getText(this, ProgramTitle(), kMakeFolderPrompt, QLineEdit::Normal, {}, &answered);
  if (!answered || name.isEmpty()) return;
  const QString folder = parent + name;
  if (!IsPlainFolderName(name) || !QDir().mkdir(folder)) {
    vistelle::CurrentHost().ShowMessage(kMakeFolderFailed, vistelle::MessageIcon::Exclamation);
    return;
  }
  dirSelectFolder->Refresh();
  dirSelectFolder->SetPath(folder);
}
