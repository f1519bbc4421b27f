#include "frmControl.h"

#include <QActionGroup>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

#include "toolbar_icons.h"
#include "viewer_settings.h"

namespace vistelle {
namespace {

constexpr int kListRows = 8;

QString ChooseFolderWithDialog(QWidget* parent, const QString& title, const QString& start) {
  return QFileDialog::getExistingDirectory(parent, title, start);
}

}  // namespace

ControlBarServices DefaultControlBarServices(MillisecondClock clock) {
  ControlBarServices services;
  static_cast<PictureListServices&>(services) = DefaultPictureListServices(std::move(clock));
  services.chooseFolder = ChooseFolderWithDialog;
  return services;
}

frmControl::frmControl(PictureViewer& viewer, QWidget* owner, ControlBarServices services)
    // A tool window kept above the main window by being transient for it, not above every
    // window: the window manager then stacks the program's own dialogs over the bar. It has no
    // parent widget, so that it stays usable while the main window is disabled for a decode.
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint),
      services_(std::move(services)),
      list_(viewer, *this, services_),
      owner_(owner) {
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
  connect(ListPicture, &QListWidget::currentRowChanged, this, [this](int row) {
    if (!settingRow_) list_.Choose(row);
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
    connect(action, &QAction::triggered, this, [this, mode] { list_.Play(mode); });
    return action;
  };
  play("PlayBackFast", QStringLiteral("巻き戻し"), kImagePlayBackFast, kFastBackward);
  play("PlayBack", QStringLiteral("逆再生"), kImagePlayBack, kBackward);
  connect(AddButton("PlayBackOne", QStringLiteral("前の画像"), kImagePlayBackOne), &QAction::triggered, this,
          [this] { list_.StepBy(-1); });
  play("Stop", QStringLiteral("停止"), kImageStop, kStopped)->setChecked(true);
  connect(AddButton("PlayOne", QStringLiteral("次の画像"), kImagePlayOne), &QAction::triggered, this,
          [this] { list_.StepBy(1); });
  play("Play", QStringLiteral("再生"), kImagePlay, kForward);
  play("PlayFast", QStringLiteral("早送り"), kImagePlayFast, kFastForward);

  CoolBar->addSeparator();
  QAction* extractSelected = MakeAction("ExtractSelected", QStringLiteral("選択ファイルを解凍"), kImageExtract);
  QAction* extractAll = MakeAction("ExtractAll", QStringLiteral("すべてのファイルを解凍"), kImageExtract);
  connect(extractSelected, &QAction::triggered, this, [this] { list_.ExtractMembers(SelectedRows()); });
  connect(extractAll, &QAction::triggered, this, [this] { list_.ExtractMembers(AllRows()); });
  extractButton_ = AddMenuButton("Extract", kImageExtract, extractSelected, extractAll);
  QAction* convertSelected = MakeAction("ConvertSelected", QStringLiteral("選択ファイルを画像変換"), kImageConvert);
  QAction* convertAll = MakeAction("ConvertAll", QStringLiteral("すべてのファイルを画像変換"), kImageConvert);
  connect(convertSelected, &QAction::triggered, this, [this] { list_.ConvertEntries(SelectedRows()); });
  connect(convertAll, &QAction::triggered, this, [this] { list_.ConvertEntries(AllRows()); });
  convertButton_ = AddMenuButton("Convert", kImageConvert, convertSelected, convertAll);
  // Deleting stands apart from the two that only write copies; the roll and close buttons
  // keep their places 14 and 15.
  CoolBar->addSeparator();
  connect(AddButton("DeleteSelected", QStringLiteral("選択ファイルを削除"), kImageDelete), &QAction::triggered, this,
          [this] { list_.DeleteFiles(SelectedRows()); });
  CoolBar->addSeparator();

  rollButton_ = AddButton("RollUpDown", QStringLiteral("ロールアップ・ダウン"), kImageRollUp);
  connect(rollButton_, &QAction::triggered, this, [this] { Roll(!rolledUp_); });
  connect(AddButton("Close", QStringLiteral("閉じる"), kImageClose), &QAction::triggered, this, [this] { list_.Unload(); });
}

QAction* frmControl::Button(const QString& key) const {
  for (QAction* action : findChildren<QAction*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (action->objectName() == key) return action;
  }
  return nullptr;
}

// ---- Opening and closing -----------------------------------------------------------------

int32_t frmControl::LoadControlBar(const QStringList& files, int32_t replace, int32_t pluginIndex) {
  return list_.Load(files, replace, pluginIndex);
}

void frmControl::DeleteChosen() {
  if (list_.IsLoaded() && Button(QStringLiteral("DeleteSelected"))->isEnabled()) list_.DeleteFiles(SelectedRows());
}

void frmControl::Opening() {
  Roll(GetSettingBool(QStringLiteral("ControlBar"), QStringLiteral("RollUP")));
  besideOwner_ = !HasStoredPosition() && owner_ && owner_->isVisible();
  if (!besideOwner_) {
    PlaceWindow(GetSettingInt32(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cx")),
                GetSettingInt32(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cy")));
  } else {
    PlaceBesideOwner();
  }
  Timer1->start();
}

void frmControl::EntriesListed() {
  settingRow_ = true;
  ListPicture->clear();
  for (const PictureList::Entry& entry : list_.Entries()) {
    // The path is the tool tip of an entry listed by its name.
    auto* item = new QListWidgetItem(entry.text, ListPicture);
    item->setToolTip(entry.path);
  }
  settingRow_ = false;
}

void frmControl::Opened() {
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
void frmControl::FirstEntryShown() {
  if (besideOwner_) PlaceBesideOwner();
}

void frmControl::Closing() {
  const QPoint place = VirtualFromPlace(pos(), ScreenArea());
  SaveSettingText(QStringLiteral("ControlBar"), QStringLiteral("RollUP"), BoolText(rolledUp_));
  SaveSettingText(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cx"), QString::number(place.x()));
  SaveSettingText(QStringLiteral("WindowPos"), QStringLiteral("ControlBar_Cy"), QString::number(place.y()));
  SyncSettings();
  Timer1->stop();
}

void frmControl::Closed() { hide(); }

// ---- Following the list ------------------------------------------------------------------

void frmControl::EntryRemoved(int row) {
  // Unguarded: the list widget's own choice of the next current row is the one the core gets.
  delete ListPicture->takeItem(row);
}

void frmControl::CurrentChanged(int row) {
  settingRow_ = true;
  ListPicture->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
  settingRow_ = false;
  if (QListWidgetItem* item = ListPicture->item(row)) ListPicture->scrollToItem(item);
}

void frmControl::SelectionCleared() { ListPicture->clearSelection(); }

void frmControl::Stopped() { Button(QStringLiteral("Stop"))->setChecked(true); }

void frmControl::SetEntriesEnabled(bool enabled) {
  if (!enabled) listHadFocus_ = ListPicture->hasFocus();
  ListPicture->setEnabled(enabled);
  if (enabled && listHadFocus_) ListPicture->setFocus();
}

void frmControl::SetControlsEnabled(bool enabled) {
  setEnabled(enabled);
  if (enabled) UpdateFileButtons();
}

QString frmControl::ChooseFolder(const QString& title, const QString& start) {
  return services_.chooseFolder(this, title, start);
}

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
  const bool archive = list_.IsArchive();
  const bool selected = !ListPicture->selectedItems().isEmpty();
  const bool any = ListPicture->count() > 0;
  Button(QStringLiteral("ExtractSelected"))->setEnabled(archive && selected);
  Button(QStringLiteral("ExtractAll"))->setEnabled(archive && any);
  extractButton_->setEnabled(archive && any);
  Button(QStringLiteral("ConvertSelected"))->setEnabled(selected);
  Button(QStringLiteral("ConvertAll"))->setEnabled(any);
  convertButton_->setEnabled(any);
  // Members cannot be taken out of an archive: only files on disk can be deleted.
  Button(QStringLiteral("DeleteSelected"))->setEnabled(!archive && selected);
}

// ---- Placing, rolling and dragging -------------------------------------------------------

QRect frmControl::ScreenArea() const {
  QScreen* screen = owner_ ? owner_->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry() : QRect(0, 0, kVirtualWidth, kVirtualHeight);
}

void frmControl::PlaceWindow(int32_t barX, int32_t barY) {
  adjustSize();
  move(PlaceFromVirtual(barX, barY, ScreenArea(), size()));
}

bool frmControl::HasStoredPosition() {
  const QStringList keys = GetSettingKeys(QStringLiteral("WindowPos"));
  return keys.contains(QStringLiteral("ControlBar_Cx"), Qt::CaseInsensitive) ||
         keys.contains(QStringLiteral("ControlBar_Cy"), Qt::CaseInsensitive);
}

void frmControl::PlaceBesideOwner() {
  adjustSize();
  QScreen* screen = owner_->screen();
  const QRect area = screen ? screen->availableGeometry() : ScreenArea();
  const auto* window = qobject_cast<const QMainWindow*>(owner_);
  const QWidget* client = window ? window->centralWidget() : nullptr;
  std::optional<int> clientTop;
  if (client) clientTop = client->mapToGlobal(QPoint(0, 0)).y();
  move(PlaceBeside(owner_->frameGeometry(), frameGeometry().size().expandedTo(size()), area, kOwnerGap, clientTop));
}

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

std::unique_ptr<ControlBar> CreateControlBar(PictureViewer& viewer, QWidget* owner, MillisecondClock clock) {
  return std::make_unique<frmControl>(viewer, owner, DefaultControlBarServices(std::move(clock)));
}

}  // namespace vistelle
