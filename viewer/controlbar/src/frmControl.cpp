#include "frmControl.h"

#include <QActionGroup>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "CollectionSusie.h"
#include "archive_member.h"
#include "conversion_run.h"
#include "overwrite_policy.h"
#include "picture_pipeline.h"
#include "toolbar_icons.h"
#include "view_bitmap.h"
#include "viewer_host.h"
#include "viewer_paths.h"
#include "viewer_settings.h"

namespace vistelle {
namespace {

constexpr int kMemberRole = Qt::UserRole;
constexpr int kPathRole = Qt::UserRole + 1;
constexpr int kListRows = 8;

// Sets a flag for the length of a scope.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

// The conversion run reports in the main window's caption.
class CaptionObserver final : public ConversionObserver {
 public:
  void SetConvertLog(const QString& text) override { CurrentHost().SetCaption(text); }
  void Beep() override { CurrentHost().Beep(); }
  void OpenConvertLog(const QString& path) override { CurrentHost().OpenTextFile(path); }
};

}  // namespace

// Marks a decode or extraction of the bar's own on the stack. The plug-in object must not be
// released under a call of its own, so an unload inside one (from a message run) leaves the
// release to the end of the outermost decode.
class frmControl::DecodeScope {
 public:
  explicit DecodeScope(frmControl& bar) : bar_(bar) { ++bar_.decoding_; }
  ~DecodeScope() {
    if (--bar_.decoding_ != 0 || bar_.deferredRelease_ == 0) return;
    bar_.ReleasePluginFile(bar_.deferredRelease_);
    bar_.deferredRelease_ = 0;
  }
  DecodeScope(const DecodeScope&) = delete;
  DecodeScope& operator=(const DecodeScope&) = delete;

 private:
  frmControl& bar_;
};

namespace {

MillisecondClock SteadyClock() {
  auto timer = std::make_shared<QElapsedTimer>();
  timer->start();
  return [timer] { return static_cast<uint32_t>(timer->elapsed()); };
}

// Qt takes the user's trash only when the folder above it exists; without it the file would go
// to a "files" folder of the working directory. So the trash is made first.
bool MoveToTrash(const QString& path) {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (data.isEmpty()) return false;
  const QString trash = data + QStringLiteral("/Trash");
  if (!QDir().mkpath(trash + QStringLiteral("/files")) || !QDir().mkpath(trash + QStringLiteral("/info"))) return false;
  QString inTrash;
  if (!QFile::moveToTrash(path, &inTrash)) return false;
  if (QFileInfo(inTrash).isAbsolute()) return true;
  QFile::rename(inTrash, path);
  return false;
}

QString ChooseFolderWithDialog(QWidget* parent, const QString& title, const QString& start) {
  return QFileDialog::getExistingDirectory(parent, title, start);
}

}  // namespace

ControlBarServices DefaultControlBarServices(MillisecondClock clock) {
  ControlBarServices services;
  services.clock = clock ? std::move(clock) : SteadyClock();
  services.convertToBitmap = ConvertToViewBitmap;
  services.tempFolder = GetTempFolder;
  services.chooseFolder = ChooseFolderWithDialog;
  return services;
}

frmControl::frmControl(PictureViewer& viewer, QWidget* owner, ControlBarServices services)
    // A tool window kept above the main window by being transient for it, not above every
    // window: the window manager then stacks the program's own dialogs over the bar. It has no
    // parent widget, so that it stays usable while the main window is disabled for a decode.
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint),
      viewer_(viewer),
      owner_(owner),
      services_(std::move(services)) {
  setObjectName(QStringLiteral("frmControl"));
  setWindowTitle(QStringLiteral("Vistelle"));

  Timer1 = new QTimer(this);
  Timer1->setInterval(kTimerInterval);
  connect(Timer1, &QTimer::timeout, this, &frmControl::Timer1_Timer);

  auto* frame = new QFrame(this);
  frame->setFrameShape(QFrame::Panel);
  frame->setFrameShadow(QFrame::Raised);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSizeConstraint(QLayout::SetFixedSize);
  outer->addWidget(frame);

  // The grip at the left end: the window is dragged by its body.
  Shape1 = new QFrame(frame);
  Shape1->setFrameShape(QFrame::VLine);
  Shape1->setFrameShadow(QFrame::Raised);
  Shape1->setLineWidth(2);
  Shape1->setFixedWidth(6);
  Shape1->setCursor(Qt::SizeAllCursor);

  CoolBar = new QToolBar(frame);
  CoolBar->setIconSize(QSize(16, 16));
  CoolBar->setMovable(false);
  CoolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
  BuildToolBar();

  ListPicture = new QListWidget(frame);
  ListPicture->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListPicture->setFixedHeight(ListPicture->fontMetrics().height() * kListRows + 2 * ListPicture->frameWidth() + 4);
  connect(ListPicture, &QListWidget::currentRowChanged, this, [this] {
    if (!settingRow_) ListPicture_Click();
  });
  connect(ListPicture, &QListWidget::itemSelectionChanged, this, &frmControl::UpdateFileButtons);

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(2);
  bar->addWidget(Shape1);
  bar->addWidget(CoolBar);
  auto* inner = new QVBoxLayout(frame);
  inner->setContentsMargins(3, 2, 3, 3);
  inner->setSpacing(2);
  inner->addLayout(bar);
  inner->addWidget(ListPicture);
  ListPicture->setMinimumWidth(CoolBar->sizeHint().width());
  UpdateFileButtons();
}

frmControl::~frmControl() = default;

// ---- Tool bar ----------------------------------------------------------------------------

QAction* frmControl::MakeAction(const char* key, const QString& text, int image) {
  auto* action = new QAction(ToolBarImage(image), text, this);
  action->setObjectName(QString::fromLatin1(key));
  action->setToolTip(text);
  return action;
}

QAction* frmControl::AddButton(const char* key, const QString& toolTip, int image, bool playGroup) {
  QAction* action = MakeAction(key, toolTip, image);
  action->setCheckable(playGroup);
  CoolBar->addAction(action);
  return action;
}

QToolButton* frmControl::AddMenuButton(const char* key, int image, QAction* first, QAction* second) {
  auto* menu = new QMenu(this);
  menu->addAction(first);
  menu->addAction(second);
  auto* button = new QToolButton(CoolBar);
  button->setObjectName(QString::fromLatin1(key));
  button->setMenu(menu);
  button->setPopupMode(QToolButton::MenuButtonPopup);
  button->setDefaultAction(first);
  button->setIcon(ToolBarImage(image));
  CoolBar->addWidget(button);
  return button;
}

void frmControl::BuildToolBar() {
  auto* group = new QActionGroup(this);
  auto play = [&](const char* key, const QString& tip, int image, int32_t mode) {
    QAction* action = AddButton(key, tip, image, true);
    group->addAction(action);
    connect(action, &QAction::triggered, this, [this, mode] { StartPlaying(mode); });
    return action;
  };
  play("PlayBackFast", QStringLiteral("巻き戻し"), kImagePlayBackFast, kFastBackward);
  play("PlayBack", QStringLiteral("逆再生"), kImagePlayBack, kBackward);
  connect(AddButton("PlayBackOne", QStringLiteral("前の画像"), kImagePlayBackOne), &QAction::triggered, this,
          [this] { StepBy(-1); });
  play("Stop", QStringLiteral("停止"), kImageStop, kStopped)->setChecked(true);
  connect(AddButton("PlayOne", QStringLiteral("次の画像"), kImagePlayOne), &QAction::triggered, this,
          [this] { StepBy(1); });
  play("Play", QStringLiteral("再生"), kImagePlay, kForward);
  play("PlayFast", QStringLiteral("早送り"), kImagePlayFast, kFastForward);

  CoolBar->addSeparator();
  QAction* extractSelected = MakeAction("ExtractSelected", QStringLiteral("選択ファイルを解凍"), kImageExtract);
  QAction* extractAll = MakeAction("ExtractAll", QStringLiteral("すべてのファイルを解凍"), kImageExtract);
  connect(extractSelected, &QAction::triggered, this, [this] { ExtractMembers(SelectedRows()); });
  connect(extractAll, &QAction::triggered, this, [this] { ExtractMembers(AllRows()); });
  extractButton_ = AddMenuButton("Extract", kImageExtract, extractSelected, extractAll);
  QAction* convertSelected = MakeAction("ConvertSelected", QStringLiteral("選択ファイルを画像変換"), kImageConvert);
  QAction* convertAll = MakeAction("ConvertAll", QStringLiteral("すべてのファイルを画像変換"), kImageConvert);
  connect(convertSelected, &QAction::triggered, this, [this] { ConvertEntries(SelectedRows()); });
  connect(convertAll, &QAction::triggered, this, [this] { ConvertEntries(AllRows()); });
  convertButton_ = AddMenuButton("Convert", kImageConvert, convertSelected, convertAll);
  // Deleting stands apart from the two that only write copies; the roll and close buttons
  // keep their places 14 and 15.
  CoolBar->addSeparator();
  connect(AddButton("DeleteSelected", QStringLiteral("選択ファイルを削除"), kImageDelete), &QAction::triggered, this,
          [this] { DeleteFiles(SelectedRows()); });
  CoolBar->addSeparator();

  rollButton_ = AddButton("RollUpDown", QStringLiteral("ロールアップ・ダウン"), kImageRollUp);
  connect(rollButton_, &QAction::triggered, this, [this] { Roll(!rolledUp_); });
  connect(AddButton("Close", QStringLiteral("閉じる"), kImageClose), &QAction::triggered, this, &frmControl::Unload);
}

QAction* frmControl::Button(const QString& key) const {
  for (QAction* action : findChildren<QAction*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (action->objectName() == key) return action;
  }
  return nullptr;
}

void frmControl::StartPlaying(int32_t mode) {
  if (mode != kStopped) ListPicture->clearSelection();
  playMode_ = mode;
}

void frmControl::PressStop() {
  playMode_ = kStopped;
  Button(QStringLiteral("Stop"))->setChecked(true);
}

void frmControl::StepBy(int step) {
  const int index = ListPicture->currentRow();
  if (!AtEnd(step, index)) {
    ListPicture->clearSelection();
    SetListIndex(index + step);
  }
  PressStop();
}

// ---- Loading and unloading ---------------------------------------------------------------

void frmControl::LoadWindow() {
  archivePath_.clear();
  isArchive_ = false;
  pluginIndex_ = 0;
  playMode_ = kStopped;
  nextReady_ = false;
  preparedRow_ = -1;
  lastShowTime_ = 0;
  suppressClick_ = false;
  ListPicture->clear();
  Roll(GetSettingBool(QStringLiteral("ControlBar"), QStringLiteral("RollUP")));
  besideOwner_ = !HasStoredPosition() && owner_ && owner_->isVisible();
  if (!besideOwner_) {
    PlaceWindow(GetSettingInt32(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cx")),
                GetSettingInt32(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cy")));
  } else {
    PlaceBesideOwner();
  }
  ++generation_;
  isLoaded_ = true;
  Timer1->start();
}

QRect frmControl::ScreenArea() const {
  QScreen* screen = owner_ ? owner_->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry() : QRect(0, 0, kVirtualWidth, kVirtualHeight);
}

void frmControl::PlaceWindow(int32_t barX, int32_t barY) {
  barX = std::clamp(barX, 0, kVirtualWidth);
  barY = std::clamp(barY, 0, kVirtualHeight);
  const QRect screen = ScreenArea();
  adjustSize();
  int left = screen.x() + static_cast<int>(int64_t{barX} * screen.width() / kVirtualWidth);
  int top = screen.y() + static_cast<int>(int64_t{barY} * screen.height() / kVirtualHeight);
  // A bar placed at the far edge would lie wholly outside the screen; keep it reachable.
  left = std::max(screen.x(), std::min(left, screen.x() + screen.width() - width()));
  top = std::max(screen.y(), std::min(top, screen.y() + screen.height() - height()));
  move(left, top);
}

bool frmControl::HasStoredPosition() {
  const QStringList keys = GetSettingKeys(QStringLiteral("WindowPos"));
  return keys.contains(QStringLiteral("ControlBar_Cx"), Qt::CaseInsensitive) ||
         keys.contains(QStringLiteral("ControlBar_Cy"), Qt::CaseInsensitive);
}

// Right of the main window, else left of it, with their tops level; on a screen the main
// window fills, at the screen's right edge below the main window's menu bar.
void frmControl::PlaceBesideOwner() {
  adjustSize();
  QScreen* screen = owner_->screen();
  const QRect area = screen ? screen->availableGeometry() : ScreenArea();
  const QRect main = owner_->frameGeometry();
  const QSize outer = frameGeometry().size().expandedTo(size());
  int left = main.right() + 1 + kOwnerGap;
  int top = main.top();
  if (left + outer.width() > area.right() + 1) left = main.left() - kOwnerGap - outer.width();
  if (left < area.left()) {
    left = area.right() + 1 - outer.width();
    const auto* window = qobject_cast<const QMainWindow*>(owner_);
    const QWidget* client = window ? window->centralWidget() : nullptr;
    if (client) top = client->mapToGlobal(QPoint(0, 0)).y();
  }
  left = std::max(area.left(), std::min(left, area.right() + 1 - outer.width()));
  top = std::max(area.top(), std::min(top, area.bottom() + 1 - outer.height()));
  move(left, top);
}

void frmControl::ShowBar() {
  if (owner_) {
    owner_->winId();
    winId();
    windowHandle()->setTransientParent(owner_->windowHandle());
  }
  show();
  raise();
  UpdateFileButtons();
}

// The main window fits itself to the first picture, so a bar placed beside it follows it once.
void frmControl::ShowFirstEntry() {
  ShowBar();
  SetListIndex(0);
  if (besideOwner_ && isLoaded_) PlaceBesideOwner();
}

void frmControl::FillList(const QStringList& entries, int32_t firstMember) {
  int32_t member = firstMember;
  for (const QString& entry : entries) {
    if (!entry.isEmpty()) {
      // Files are listed by name, so that the bar stays narrow; the path is the tool tip.
      auto* item = new QListWidgetItem(firstMember == 0 ? GetFileNamePart(entry) : entry, ListPicture);
      item->setData(kMemberRole, member);
      item->setData(kPathRole, entry);
      item->setToolTip(entry);
    }
    if (firstMember != 0) ++member;
  }
}

QString frmControl::EntryPath(int row) const {
  const QListWidgetItem* item = ListPicture->item(row);
  return item ? item->data(kPathRole).toString() : QString();
}

int32_t frmControl::LoadControlBar(const QStringList& files, int32_t replace, int32_t pluginIndex) {
  playMode_ = kStopped;
  nextReady_ = false;
  lastShowTime_ = 0;
  suppressClick_ = false;
  if (isLoaded_) {
    if (replace == 0) return -1;
    Unload();
  }
  int32_t result = 0;
  if (files.size() > 1) {
    LoadWindow();
    FillList(files, 0);
    ShowFirstEntry();
  } else if (files.isEmpty()) {
    result = -1;
  } else {
    result = LoadSingle(files.first(), pluginIndex);
  }
  PressStop();
  return result;
}

int32_t frmControl::LoadSingle(const QString& path, int32_t pluginIndex) {
  if (path.isEmpty()) return -1;
  CollectionSusie* plugins = Plugins();
  const int32_t count = plugins ? plugins->count() : 0;
  int32_t n = pluginIndex >= 1 && pluginIndex <= count ? pluginIndex : 0;
  if (n == 0 && plugins) n = plugins->SetFile(path);
  clsSusie* plugin = n > 0 ? plugins->Item(n) : nullptr;
  // No plug-in takes the file: it may still be a plain BMP, which is read without one.
  if (plugin) {
    if (plugin->File() != path) plugin->setFile(path);
    if (plugin->DllStyle() == clsSusie::kArchivePlugin) {
      CurrentHost().SetCaption(GetFileNamePart(path) + QStringLiteral(" ( 圧縮ファイル )"));
      QStringList members;
      const bool listed = plugin->GetExpandFileList(members) > 0;
      if (!listed || std::all_of(members.begin() + 1, members.end(), [](const QString& m) { return m.isEmpty(); })) {
        // An archive of folders alone, or one that cannot be listed: no empty bar.
        CurrentHost().SetCaption(GetFileNamePart(path) + QStringLiteral(" - 圧縮ファイルに有効なファイルが一つもありません"));
        plugin->setFile(QString());
        return -1;
      }
      LoadWindow();
      archivePath_ = path;
      isArchive_ = true;
      pluginIndex_ = n;
      FillList(members.mid(1), 1);
      ShowFirstEntry();
      return 0;
    }
    if (plugin->DllStyle() != clsSusie::kPicturePlugin) return -1;
  }
  LoadWindow();
  archivePath_ = path;
  FillList({path}, 0);
  ShowFirstEntry();
  return 0;
}

void frmControl::Unload() {
  if (!isLoaded_) return;
  const QRect screen = ScreenArea();
  const auto virtualX = std::lround(double(x() - screen.x()) / std::max(screen.width(), 1) * kVirtualWidth);
  const auto virtualY = std::lround(double(y() - screen.y()) / std::max(screen.height(), 1) * kVirtualHeight);
  SaveSettingText(QStringLiteral("ControlBar"), QStringLiteral("RollUP"), BoolText(rolledUp_));
  SaveSettingText(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cx"), QString::number(virtualX));
  SaveSettingText(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cy"), QString::number(virtualY));
  SyncSettings();
  Timer1->stop();
  isLoaded_ = false;
  ++generation_;
  if (isArchive_) {
    if (decoding_ > 0) {
      deferredRelease_ = pluginIndex_;
    } else {
      ReleasePluginFile(pluginIndex_);
    }
  }
  hide();
  ListPicture->clear();
  nextReady_ = false;
  playMode_ = kStopped;
}

void frmControl::StepEntry(int step) {
  if (isLoaded_ && !fileWork_) StepBy(step < 0 ? -1 : 1);
}

void frmControl::DeleteChosen() {
  if (isLoaded_ && Button(QStringLiteral("DeleteSelected"))->isEnabled()) DeleteFiles(SelectedRows());
}

int32_t frmControl::ResetSPI() {
  if (!isLoaded_ || !isArchive_) return 0;
  CollectionSusie* plugins = Plugins();
  const int32_t n = plugins ? plugins->SetFile(archivePath_) : 0;
  clsSusie* plugin = n > 0 ? plugins->Item(n) : nullptr;
  if (plugin && plugin->DllStyle() == clsSusie::kArchivePlugin) {
    pluginIndex_ = n;
    return 0;
  }
  if (plugin) plugin->setFile(QString());
  // The old number may name another plug-in now: leave it alone.
  pluginIndex_ = 0;
  Unload();
  return -1;
}

// ---- Showing entries ---------------------------------------------------------------------

QString frmControl::BitmapPath() const {
  const QString folder = services_.tempFolder();
  return folder.isEmpty() ? QString() : ViewBitmapPath(folder);
}

QString frmControl::ArchiveName() const { return GetFileNamePart(archivePath_); }

int32_t frmControl::MemberOf(int row) const { return ListPicture->item(row)->data(kMemberRole).toInt(); }

QString frmControl::EntryTitle(int row) const {
  const QString entry = EntryPath(row);
  return isArchive_ ? ArchiveName() + QStringLiteral(" - ") + entry : GetFileNamePart(entry);
}

void frmControl::SetListIndex(int row) {
  {
    FlagScope scope(settingRow_);
    ListPicture->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
  }
  if (QListWidgetItem* item = ListPicture->item(row)) ListPicture->scrollToItem(item);
  if (!suppressClick_) ListPicture_Click();
}

void frmControl::ReleasePluginFile(int32_t plugin) {
  CollectionSusie* plugins = Plugins();
  if (plugins && plugin >= 1 && plugin <= plugins->count()) plugins->Item(plugin)->setFile(QString());
}

clsSusie* frmControl::SelectArchivePlugin() {
  CollectionSusie* plugins = Plugins();
  clsSusie* plugin = plugins && pluginIndex_ != 0 ? plugins->Item(pluginIndex_) : nullptr;
  if (!plugin) return nullptr;
  if (plugin->File() != archivePath_) plugin->setFile(archivePath_);
  plugins->SetFile(archivePath_, pluginIndex_);
  return plugin;
}

int32_t frmControl::ExtractAndConvert(int32_t member) {
  if (!isArchive_) return -1;
  const QString folder = services_.tempFolder();
  clsSusie* plugin = SelectArchivePlugin();
  if (!plugin || folder.isEmpty()) return -1;
  const ExtractedMember extracted = ExtractMember(*plugin, archivePath_, member, folder, false, PluginProgress);
  if (!extracted.Written()) return -1;
  const int32_t converted = services_.convertToBitmap(extracted.path, ViewBitmapPath(folder));
  QFile::remove(extracted.path);
  return converted;
}

int32_t frmControl::DecodeEntry(int row) {
  DecodeScope scope(*this);
  if (isArchive_) return ExtractAndConvert(MemberOf(row));
  const QString bitmap = BitmapPath();
  if (bitmap.isEmpty()) return -1;
  return services_.convertToBitmap(EntryPath(row), bitmap);
}

void frmControl::ListPicture_Click() {
  // Inside a decode of the bar's own (a message run), a second one would only be refused.
  if (suppressClick_ || fileWork_ || decoding_ > 0) return;
  const int row = ListPicture->currentRow();
  if (row < 0) return;
  // The click rewrites the temporary file: a picture prepared for the slide show is gone, and
  // no timer step may prepare another while the click lets events run.
  nextReady_ = false;
  DecodeScope scope(*this);
  const uint64_t generation = generation_;
  const bool hadFocus = ListPicture->hasFocus();
  ListPicture->setEnabled(false);
  CurrentHost().ProcessEvents();
  if (generation != generation_ || row >= ListPicture->count()) {
    ListPicture->setEnabled(true);
    return;
  }
  const QString title = EntryTitle(row);
  const QString entry = EntryPath(row);
  const int32_t result = DecodeEntry(row);
  if (generation == generation_) {
    if (result == kConvertDone) {
      viewer_.ViewPicture(BitmapPath(), 0, 0, title);
    } else if (isArchive_) {
      CurrentHost().SetCaption(title + QStringLiteral(" は未対応のファイル、または圧縮ファイルです"));
    } else if (result > kConvertArchiveBase) {
      CurrentHost().SetCaption(GetFileNamePart(entry) + QStringLiteral(" は圧縮ファイルです"));
      ReleasePluginFile(result - kConvertArchiveBase);
    } else {
      CurrentHost().SetCaption(GetFileNamePart(entry) + QStringLiteral(" は未対応ファイルです"));
    }
  }
  ListPicture->setEnabled(true);
  if (hadFocus) ListPicture->setFocus();
}

// ---- Slide show --------------------------------------------------------------------------

bool frmControl::AtEnd(int step, int index) const {
  return step < 0 ? index < 1 : index >= ListPicture->count() - 1;
}

void frmControl::Timer1_Timer() {
  if (playMode_ < kFastBackward || playMode_ > kFastForward || playMode_ == kStopped) return;
  // A step that comes while a picture is still being decoded waits for a later tick; it would
  // only be refused and pass the entry over.
  if (timerBusy_ || fileWork_ || decoding_ > 0 || PictureBusy()) return;
  FlagScope busy(timerBusy_);
  const int step = playMode_ < kStopped ? -1 : 1;
  const int index = ListPicture->currentRow();
  if (playMode_ == kFastBackward || playMode_ == kFastForward) {
    FastStep(step, index);
  } else {
    NormalStep(step, index);
  }
}

void frmControl::FastStep(int step, int index) {
  if (AtEnd(step, index)) {
    PressStop();
    return;
  }
  SetListIndex(index + step);
}

void frmControl::NormalStep(int step, int index) {
  if (nextReady_) {
    const uint32_t interval = static_cast<uint32_t>(std::max<int16_t>(CurrentGeneralSettings().SlideShowTime, 0));
    if (static_cast<uint32_t>(services_.clock() - lastShowTime_) <= interval) return;
    // The prepared picture is that of preparedRow_, whichever way the show runs now.
    suppressClick_ = true;
    SetListIndex(preparedRow_);
    suppressClick_ = false;
    nextReady_ = false;
    viewer_.ViewPicture(BitmapPath(), 0, 0, EntryTitle(preparedRow_));
    lastShowTime_ = services_.clock();
    return;
  }
  if (AtEnd(step, index)) {
    PressStop();
    return;
  }
  const int next = index + step;
  const uint64_t generation = generation_;
  // The decode writes its progress into the caption; the picture on screen has not changed.
  const QString shownCaption = CurrentHost().Caption();
  ListPicture->setEnabled(false);
  const int32_t result = DecodeEntry(next);
  ListPicture->setEnabled(true);
  if (generation != generation_) return;
  if (result == kConvertDone) {
    CurrentHost().SetCaption(shownCaption);
    nextReady_ = true;
    preparedRow_ = next;
    return;
  }
  if (result > kConvertArchiveBase) ReleasePluginFile(result - kConvertArchiveBase);
  suppressClick_ = true;
  SetListIndex(next);
  suppressClick_ = false;
}

// ---- Rolling and dragging ----------------------------------------------------------------

void frmControl::Roll(bool up) {
  rolledUp_ = up;
  rollButton_->setIcon(ToolBarImage(up ? kImageRollDown : kImageRollUp));
  ListPicture->setEnabled(!up);
  ListPicture->setVisible(!up);
  adjustSize();
}

void frmControl::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  if (windowHandle() && windowHandle()->startSystemMove()) return;
  dragging_ = true;
  dragOffset_ = event->globalPosition().toPoint() - pos();
}

void frmControl::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_ && (event->buttons() & Qt::LeftButton)) move(event->globalPosition().toPoint() - dragOffset_);
}

void frmControl::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) dragging_ = false;
}

// ---- Extracting and deleting files -------------------------------------------------------

std::vector<int> frmControl::SelectedRows() const {
  std::vector<int> rows;
  for (const QModelIndex& index : ListPicture->selectionModel()->selectedRows()) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<int> frmControl::AllRows() const {
  std::vector<int> rows(static_cast<size_t>(ListPicture->count()));
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int>(i);
  return rows;
}

void frmControl::UpdateFileButtons() {
  const bool selected = !ListPicture->selectedItems().isEmpty();
  const bool any = ListPicture->count() > 0;
  Button(QStringLiteral("ExtractSelected"))->setEnabled(isArchive_ && selected);
  Button(QStringLiteral("ExtractAll"))->setEnabled(isArchive_ && any);
  extractButton_->setEnabled(isArchive_ && any);
  Button(QStringLiteral("ConvertSelected"))->setEnabled(selected);
  Button(QStringLiteral("ConvertAll"))->setEnabled(any);
  convertButton_->setEnabled(any);
  // Members cannot be taken out of an archive: only files on disk can be deleted.
  Button(QStringLiteral("DeleteSelected"))->setEnabled(!isArchive_ && selected);
}

void frmControl::RunFileWork(const std::function<void()>& work) {
  PressStop();
  FlagScope scope(fileWork_);
  DecodeScope decoding(*this);
  setEnabled(false);
  work();
  setEnabled(true);
  UpdateFileButtons();
}

void frmControl::ExtractMembers(const std::vector<int>& rows) {
  if (!isArchive_ || rows.empty() || fileWork_) return;
  const QString folder = services_.chooseFolder(this, QStringLiteral("解凍先のフォルダを選択してください"),
                                                GetFolderPart(archivePath_));
  if (folder.isEmpty() || !isArchive_) return;
  std::vector<int32_t> members;
  for (int row : rows) members.push_back(MemberOf(row));
  RunFileWork([&] {
    // Files already in the folder are asked about one by one, as a conversion run does.
    OverwritePolicy overwrite;
    overwrite.SetOverwriteMode(kAskUser);
    int done = 0;
    int kept = 0;
    for (int32_t member : members) {
      clsSusie* plugin = SelectArchivePlugin();
      if (!plugin) break;
      const QString destination = AddPathSeparator(folder);
      const QString file = plugin->ExtractedFile(member, destination, true);
      if (QFileInfo::exists(file) && !overwrite.AskOverwrite(file)) {
        ++kept;
        continue;
      }
      if (ExtractMember(*plugin, archivePath_, member, destination, true, PluginProgress).Written()) ++done;
    }
    QString caption = QStringLiteral("%1 個のファイルを %2 に解凍しました").arg(done).arg(folder);
    if (kept > 0) caption += QStringLiteral(" (%1 個は上書きしませんでした)").arg(kept);
    if (done + kept < static_cast<int>(members.size()))
      caption += QStringLiteral(" (%1 個は解凍できませんでした)").arg(members.size() - done - kept);
    CurrentHost().SetCaption(caption);
  });
}

QStringList frmControl::ExtractForConversion(const std::vector<int32_t>& members, const QString& workFolder) {
  QStringList files;
  for (int32_t member : members) {
    clsSusie* plugin = SelectArchivePlugin();
    if (!plugin) break;
    const ExtractedMember extracted = ExtractMember(*plugin, archivePath_, member, workFolder, true, PluginProgress);
    if (extracted.Written()) files << extracted.path;
  }
  return files;
}

void frmControl::ConvertEntries(const std::vector<int>& rows) {
  if (rows.empty() || fileWork_) return;
  const QString start = isArchive_ ? GetFolderPart(archivePath_) : GetFolderPart(EntryPath(rows.front()));
  const QString folder = services_.chooseFolder(this, QStringLiteral("変換先のフォルダを選択してください"), start);
  if (folder.isEmpty()) return;
  QStringList files;
  std::vector<int32_t> members;
  for (int row : rows) {
    files << EntryPath(row);
    members.push_back(MemberOf(row));
  }
  RunFileWork([&] {
    CaptionObserver observer;
    ConversionRun run(observer);
    if (!isArchive_) {
      run.Run(files, folder);
      return;
    }
    // Members are converted from copies in a folder of their own, which goes afterwards.
    const QString temp = services_.tempFolder();
    if (temp.isEmpty()) return;
    const QString work = temp + QStringLiteral("~convert/");
    QDir(work).removeRecursively();
    if (!MakeFolderTree(work)) return;
    run.Run(ExtractForConversion(members, work), folder);
    QDir(work).removeRecursively();
  });
}

void frmControl::DeleteFiles(const std::vector<int>& rows) {
  if (isArchive_ || rows.empty() || fileWork_) return;
  const QString question =
      rows.size() == 1
          ? QStringLiteral("%1 をごみ箱に移動します。よろしいですか？").arg(EntryPath(rows.front()))
          : QStringLiteral("選択した %1 個のファイルをごみ箱に移動します。よろしいですか？").arg(rows.size());
  if (CurrentHost().ShowMessage(question, MessageIcon::Question, MessageButtons::YesNo) != MessageAnswer::Yes)
    return;
  RunFileWork([&] {
    QStringList failed;
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
      const QString path = EntryPath(*row);
      // Into the desktop's trash, from where the user can take a file back; a file that
      // cannot go there stays where it is rather than being removed for good.
      if (MoveToTrash(path) || !QFileInfo::exists(path)) {
        delete ListPicture->takeItem(*row);
      } else {
        failed.prepend(GetFileNamePart(path));
      }
    }
    CurrentHost().SetCaption(failed.isEmpty()
                                 ? QStringLiteral("%1 個のファイルを削除しました").arg(rows.size())
                                 : QStringLiteral("削除できなかったファイルがあります: ") + failed.join(QStringLiteral(", ")));
  });
}

std::unique_ptr<ControlBar> CreateControlBar(PictureViewer& viewer, QWidget* owner, MillisecondClock clock) {
  return std::make_unique<frmControl>(viewer, owner, DefaultControlBarServices(std::move(clock)));
}

}  // namespace vistelle
