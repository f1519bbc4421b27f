#include "frmMain.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QWheelEvent>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "CollectionSusie.h"
#include "archive_member.h"
#include "plugin_folders.h"
#include "ComDlg.h"
#include "display_conversion.h"
#include "frmAbout.h"
#include "frmConvert.h"
#include "frmOption.h"
#include "frmOverWrite.h"
#include "frmSPIAbout.h"
#include "picture_pipeline.h"
#include "viewer_paths.h"
#include "viewer_settings.h"
#include "viewer_spi_support.h"
#include "vistelle_platform.h"

using namespace vistelle;

namespace {

constexpr int kMinimumWindowWidth = 275;
constexpr int kMinimumWindowHeight = 100;
constexpr int kEndTickLimit = 1000;
constexpr int kArrowStep = 25;
constexpr int kModifiedArrowStep = 75;
// The zoom ladder of the view menu, as scales of the picture.
constexpr double kZoomSteps[] = {0.125, 0.25, 0.333, 0.5, 0.667, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0, 12.0, 16.0};
const QString kViewSection = QStringLiteral("View");

// Preparing Wine for the first Windows plug-in takes seconds; the caption says so meanwhile.
void ShowWindowsPreparation(int32_t preparing, void* window) {
  auto* main = static_cast<frmMain*>(window);
  if (QThread::currentThread() != main->thread()) return;
  static QString before;
  if (preparing) {
    before = main->Caption();
    main->SetCaption(QStringLiteral("Windows プラグインを使う準備をしています (初回のみ)…"));
  } else {
    main->SetCaption(before);
  }
  main->ProcessEvents();
}

// A key given twice to one action would make its shortcut ambiguous, and Qt would then run it
// for neither.
QList<QKeySequence> Distinct(QList<QKeySequence> keys) {
  QList<QKeySequence> distinct;
  for (const QKeySequence& key : keys) {
    if (!key.isEmpty() && !distinct.contains(key)) distinct << key;
  }
  return distinct;
}

// `image` at `scale`, smooth: strong reductions go down in halves first, so that every pixel
// of the picture counts and a photo at 12 % shows no sparkle.
QImage ScaledPicture(QImage image, double scale) {
  const QSize target(std::max(1, qRound(image.width() * scale)), std::max(1, qRound(image.height() * scale)));
  if (image.colorCount() > 0) image = image.convertToFormat(QImage::Format_RGB32);
  while (image.width() / 2 >= target.width() && image.height() / 2 >= target.height())
    image = image.scaled(image.size() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

const QString kSaveFilter = QStringLiteral("BMPファイル(*.BMP)|*.BMP|PNGファイル(*.PNG)|*.PNG|JPEGファイル(*.JPG)|*.JPG");
const QString kNotFullColourForJpeg =
    QStringLiteral("フルカラー画像でないのでJPEG形式で保存できません。BMP形式かPNG形式で保存してください。");

// The new position on one axis of a picture of inner size `picture` in a client area of size
// `client`: it moves only when it is larger, and never leaves a gap at either edge.
int MovedPosition(int position, int step, int picture, int client) {
  if (picture <= client) return position;
  const int moved = position + step;
  if (moved >= 0) return 0;
  if (picture + moved < client) return client - picture;
  return moved;
}

// Every picture comes to memory, reduced when the viewer's switches say so.
constexpr uint32_t kViewSaveType = MakeSaveType(kFormatMemory, kFormatMemory, false, true);
constexpr uint32_t kJpegSaveType = MakeSaveType(kFormatJpeg, kFormatJpeg, false, false);
// Several files may be chosen; each must exist.
constexpr int32_t kOpenFlags =
    OFN_LONGNAMES | OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_ALLOWMULTISELECT | OFN_HIDEREADONLY;
constexpr int32_t kSaveFlags = OFN_LONGNAMES | OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;

// The shown picture as the BMP file that the save command converts: palettised pictures keep
// their colour table (a picture reduced for display is saved reduced), everything else is
// written in 24 bits, the deepest picture the BMP road reads.
bool WriteShownPicture(const QImage& shown, const QString& path) {
  if (shown.isNull()) return false;
  const QImage image = shown.colorCount() > 0 ? shown : shown.convertToFormat(QImage::Format_RGB32);
  return image.save(path, "BMP");
}

bool IsFullColour(const QImage& image) { return !image.isNull() && image.colorCount() == 0; }

QMessageBox::Icon BoxIcon(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Information: return QMessageBox::Information;
    case MessageIcon::Exclamation: return QMessageBox::Warning;
    case MessageIcon::Critical: return QMessageBox::Critical;
    case MessageIcon::Question: return QMessageBox::Question;
    case MessageIcon::None: break;
  }
  return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons BoxButtons(MessageButtons buttons) {
  switch (buttons) {
    case MessageButtons::OkCancel: return QMessageBox::Ok | QMessageBox::Cancel;
    case MessageButtons::YesNo: return QMessageBox::Yes | QMessageBox::No;
    case MessageButtons::YesNoCancel: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case MessageButtons::Ok: break;
  }
  return QMessageBox::Ok;
}

MessageAnswer AnswerOf(int button) {
  switch (button) {
    case QMessageBox::Yes: return MessageAnswer::Yes;
    case QMessageBox::No: return MessageAnswer::No;
    case QMessageBox::Cancel: return MessageAnswer::Cancel;
    default: return MessageAnswer::Ok;
  }
}

// Runs one step of the shutdown so that a failing step does not keep the program from ending.
template <class Step>
void Skipping(Step&& step) {
  try {
    step();
  } catch (const std::exception& error) {
    qWarning("lookbox: shutdown step failed: %s", error.what());
  }
}

}  // namespace

frmMain::frmMain(ControlBarFactory controlBar) : controlBarFactory_(std::move(controlBar)) {
  if (!controlBarFactory_) {
    controlBarFactory_ = [](PictureViewer& viewer, QWidget* owner) { return CreateControlBar(viewer, owner); };
  }
  setCentralWidget(new QWidget(this));
  setFocusPolicy(Qt::StrongFocus);
  setAcceptDrops(true);
  resize(400, 300);
  BuildMenus();
  BuildPictureBoxes();
  timerEndApp = new QTimer(this);
  timerEndApp->setInterval(100);
  connect(timerEndApp, &QTimer::timeout, this, &frmMain::EndTimerTick);
}

frmMain::~frmMain() {
  VpSetPreparationNotice(nullptr, nullptr);
  timerEndApp->stop();
  controlBar_.reset();
  ReleasePlugins();
}

QWidget* frmMain::ClientArea() const { return centralWidget(); }

ControlBar& frmMain::ControlBarWindow() {
  if (!controlBar_) controlBar_ = controlBarFactory_(*this, this);
  return *controlBar_;
}

void frmMain::BuildMenus() {
  menuTitle1 = menuBar()->addMenu(QStringLiteral("ファイル(&F)"));
  menuOpenFIle = menuTitle1->addAction(QStringLiteral("開く(&O)"), this, &frmMain::OpenFile);
  menuSaveAs = menuTitle1->addAction(QStringLiteral("名前をつけて保存(&A)"), this, &frmMain::SaveAs);
  // The general settings are stored around the converter, whose options button may change them.
  menuConvert = menuTitle1->addAction(QStringLiteral("一括変換(&C)"), this, [this] {
    SaveGeneralSettings(CurrentGeneralSettings());
    // The run writes its progress into the caption; afterwards it says again what is shown.
    const QString shown = Caption();
    frmConvert window(this, plugins_.get(), *this);
    window.exec();
    CurrentGeneralSettings() = LoadGeneralSettings();
    SetCaption(shown);
  });
  menuTitle1->addSeparator();
  menuEnd = menuTitle1->addAction(QStringLiteral("終わる(&Q)"), this, &QWidget::close);

  menuEdit = menuBar()->addMenu(QStringLiteral("編集(&E)"));
  menuCopyPicture = menuEdit->addAction(QStringLiteral("コピー(&C)"), this, &frmMain::CopyPicture);
  menuVastePicture = menuEdit->addAction(QStringLiteral("張り付け(&V)"), this, &frmMain::PastePicture);
  connect(menuEdit, &QMenu::aboutToShow, this, &frmMain::EnableEditItems);

  menuAppSet = menuBar()->addMenu(QStringLiteral("設定(&S)"));
  menuSetQuantix = menuAppSet->addAction(QStringLiteral("環境設定(&D)"), this, [this] {
    ShowOptionsWindow(this, plugins_.get(), *this);
  });
  menuAppSet->addSeparator();
  for (int k = 0; k < 3; ++k) {
    menuPlugin[k] = menuAppSet->addAction(QStringLiteral("プラグインフォルダ(%1)").arg(k + 1));
    menuPlugin[k]->setCheckable(true);
    connect(menuPlugin[k], &QAction::triggered, this, [this, k](bool checked) { TogglePluginFolder(k, checked); });
  }
  connect(menuAppSet, &QMenu::aboutToShow, this, &frmMain::EnablePluginItems);

  menuHelp = menuBar()->addMenu(QStringLiteral("ヘルプ(&H)"));
  menuShowVersion = menuHelp->addAction(QStringLiteral("バージョン情報(&V)"), this, &frmMain::ShowVersion);
  menuAboutSPI = menuHelp->addAction(QStringLiteral("Susie Plugin のバージョン情報"), this, &frmMain::ShowPluginVersions);

  menuOpenFIle->setShortcut(QKeySequence::Open);
  menuSaveAs->setShortcut(QKeySequence::Save);
  menuEnd->setShortcut(QKeySequence::Quit);
  menuCopyPicture->setShortcut(QKeySequence::Copy);
  menuVastePicture->setShortcut(QKeySequence::Paste);
  BuildViewMenu();
  // The control bar's steps and delete, from the main window's keyboard.
  auto barKey = [this](QKeySequence key, std::function<void(vistelle::ControlBar&)> act) {
    auto* action = new QAction(this);
    action->setShortcut(key);
    connect(action, &QAction::triggered, this, [this, act] {
      if (controlBar_ && controlBar_->IsLoaded()) act(*controlBar_);
    });
    addAction(action);
  };
  barKey(QKeySequence(Qt::Key_Space), [](vistelle::ControlBar& bar) { bar.StepEntry(1); });
  barKey(QKeySequence(Qt::Key_Backspace), [](vistelle::ControlBar& bar) { bar.StepEntry(-1); });
  barKey(QKeySequence(QKeySequence::Delete), [](vistelle::ControlBar& bar) { bar.DeleteChosen(); });
}

void frmMain::BuildViewMenu() {
  menuView = menuBar()->addMenu(QStringLiteral("表示(&V)"));
  menuFitWindow = menuView->addAction(QStringLiteral("ウィンドウに合わせる"), this, [this] { SetZoom(true, 1.0); });
  menuFitWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
  menuFitWindow->setCheckable(true);
  menuActualSize = menuView->addAction(QStringLiteral("実寸表示"), this, [this] { SetZoom(false, 1.0); });
  menuActualSize->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_1));
  menuActualSize->setCheckable(true);
  menuZoomIn = menuView->addAction(QStringLiteral("拡大"), this, [this] { StepZoom(1); });
  menuZoomIn->setShortcuts(Distinct({QKeySequence(QKeySequence::ZoomIn), QKeySequence(Qt::CTRL | Qt::Key_Plus),
                                     QKeySequence(Qt::CTRL | Qt::Key_Equal)}));
  menuZoomOut = menuView->addAction(QStringLiteral("縮小"), this, [this] { StepZoom(-1); });
  menuZoomOut->setShortcuts(Distinct({QKeySequence(QKeySequence::ZoomOut), QKeySequence(Qt::CTRL | Qt::Key_Minus)}));
  menuView->addSeparator();
  menuFullScreen = menuView->addAction(QStringLiteral("全画面表示"), this, [this](bool on) { SetFullScreen(on); });
  menuFullScreen->setShortcut(QKeySequence(Qt::Key_F11));
  menuFullScreen->setCheckable(true);
  connect(menuView, &QMenu::aboutToShow, this, [this] {
    menuFitWindow->setChecked(fitMode_);
    menuActualSize->setChecked(!fitMode_ && zoom_ == 1.0);
  });
}

// ---- View scale -------------------------------------------------------------------------

void frmMain::LoadViewSettings() {
  fitMode_ = GetSettingText(kViewSection, QStringLiteral("Fit")) == QLatin1String("1");
  bool ok = false;
  const int percent = GetSettingText(kViewSection, QStringLiteral("Zoom")).toInt(&ok);
  zoom_ = 1.0;
  for (double step : kZoomSteps) {
    if (ok && qRound(step * 100) == percent) zoom_ = step;
  }
}

// The scale at which a picture of `size` is shown: 1 unless the user chose otherwise; fitting
// never enlarges.
double frmMain::DisplayScale(QSize size) const {
  if (!fitMode_) return zoom_;
  if (size.isEmpty()) return 1.0;
  QSize room = screen()->availableGeometry().size() - (frameGeometry().size() - ClientArea()->size());
  if (isFullScreen()) room = ClientArea()->size();
  // The room is counted in the screen's own pixels, as the picture is shown.
  const double ratio = devicePixelRatioF();
  return std::min({1.0, (room.width() - 2) * ratio / size.width(), (room.height() - 2) * ratio / size.height()});
}

void frmMain::SetZoom(bool fit, double zoom) {
  fitMode_ = fit;
  zoom_ = zoom;
  SaveSettingText(kViewSection, QStringLiteral("Fit"), fit ? QStringLiteral("1") : QStringLiteral("0"));
  SaveSettingText(kViewSection, QStringLiteral("Zoom"), QString::number(qRound(zoom * 100)));
  ShowAtScale();
}

void frmMain::StepZoom(int direction) {
  if (currentPicture_ != 0 && currentPicture_ != 1) return;
  const double now = DisplayScale(shownImage_[currentPicture_].size());
  double next = now;
  if (direction > 0) {
    for (double step : kZoomSteps) {
      if (step > now * 1.01) { next = step; break; }
    }
  } else {
    for (double step : kZoomSteps) {
      if (step < now * 0.99) next = step;
    }
  }
  SetZoom(false, next);
}

void frmMain::ShowAtScale() {
  if (currentPicture_ != 0 && currentPicture_ != 1) return;
  PutPicture(currentPicture_, QImage(shownImage_[currentPicture_]));
  FitWindow();
  CentreBox();
  SetCaption(PictureCaption());
}

QString frmMain::PictureCaption() const {
  const QSize size = shownImage_[currentPicture_].size();
  QString caption = pastedShown_ ? QStringLiteral("クリップボード (%1 × %2)").arg(size.width()).arg(size.height())
                                 : QStringLiteral("%1 ( %2×%3 )").arg(shownName_).arg(size.width()).arg(size.height());
  const double scale = DisplayScale(size);
  if (qAbs(scale - 1.0) > 1e-9) caption += QStringLiteral(" %1%").arg(qRound(scale * 100));
  return caption;
}

void frmMain::SetFullScreen(bool on) {
  menuFullScreen->setChecked(on);
  // The picture on black, as viewers show it on a whole screen.
  ClientArea()->setAutoFillBackground(on);
  QPalette palette = ClientArea()->palette();
  palette.setColor(QPalette::Window, on ? QColor(Qt::black) : QApplication::palette().color(QPalette::Window));
  ClientArea()->setPalette(palette);
  if (on) showFullScreen();
  else showNormal();
  ShowAtScale();
}

void frmMain::BuildPictureBoxes() {
  for (PictureBox*& box : Picture1) {
    box = new PictureBox(ClientArea());
    box->installEventFilter(this);
    box->hide();
  }
  viewIndicator_ = new ViewIndicator(ClientArea());
  viewIndicator_->setObjectName(QStringLiteral("viewIndicator"));
  statusText_ = new QLabel(ClientArea());
  statusText_->setObjectName(QStringLiteral("statusText"));
  statusText_->setAlignment(Qt::AlignCenter);
  statusText_->setWordWrap(true);
  statusText_->setTextFormat(Qt::PlainText);
  statusText_->setMargin(8);
  statusText_->hide();
}

// ---- Start-up ---------------------------------------------------------------------------

bool frmMain::Load(const QStringList& arguments, FirstPicture* first) {
  if (CheckRequiredDlls() == 1) return false;
  const bool firstRun = TakeFirstRun();

  const QSize screenSize = screen()->size();
  for (PictureBox* box : Picture1) box->setGeometry(QRect(QPoint(0, 0), screenSize));

  show();
  setEnabled(false);
  setCursor(Qt::WaitCursor);
  ProcessEvents();
  appRunning_ = true;
  currentPicture_ = -1;

  GeneralSettings& general = CurrentGeneralSettings();
  general = LoadGeneralSettings();
  CurrentConvertSettings() = LoadConvertSettings();
  if (firstRun) AdoptSusiePluginFolder(general);
  ConfigurePluginIsolation();
  VpSetPreparationNotice(ShowWindowsPreparation, this);
  std::optional<FirstPicture::Registration> early = first ? first->TakeRegistration(general) : std::nullopt;
  try {
    plugins_ = early ? std::move(early->plugins) : std::make_unique<CollectionSusie>();
  } catch (const SpiError& error) {
    ShowMessage(error.description(), MessageIcon::Critical, MessageButtons::Ok, {});
    return false;
  }
  SetPlugins(plugins_.get());
  LoadViewSettings();
  if (early) AdoptRegistration(*early, general);
  else RegisterPluginFolders(general);
  SetCaption(ReadyCaption());
  // The early load is taken by the picture the arguments name, or ends here: it uses the
  // collection, which outlives it no longer than this window.
  if (early) OfferStartedLoad(first);
  OpenArguments(arguments);
  if (StartedLoad* untaken = early ? OfferStartedLoad(nullptr) : nullptr) untaken->Abandon();
  setEnabled(true);
  unsetCursor();
  return true;
}

void frmMain::RegisterPluginFolders(GeneralSettings& general) {
  const auto registered = vistelle::RegisterPluginFolders(*plugins_, general, CaptionWriter());
  for (int k = 0; k < GeneralSettings::kPluginFolderCount; ++k) {
    if (registered[k]) menuPlugin[k]->setChecked(true);
  }
}

// What RegisterPluginFolders would have left, from the early registration.
void frmMain::AdoptRegistration(FirstPicture::Registration& registration, GeneralSettings& general) {
  for (const QString& caption : registration.captions) SetCaption(caption);
  general = registration.general;
  for (int k = 0; k < GeneralSettings::kPluginFolderCount; ++k) {
    if (registration.registered[k]) menuPlugin[k]->setChecked(true);
  }
}

// Each argument is one item: the shell has already split the command line, so a path with
// blanks arrives whole when the user quoted it.
void frmMain::OpenArguments(const QStringList& arguments) {
  if (arguments.size() == 1) {
    ViewPicture(arguments.first(), 0, 0, {});
  } else if (arguments.size() > 1) {
    QStringList list;
    for (const QString& item : arguments) list << GetLongPath(item);
    ControlBarWindow().LoadControlBar(list, 1, 0);
  }
}

QString frmMain::ReadyCaption() const {
  const int count = plugins_ ? plugins_->count() : 0;
  return QStringLiteral("Ready(%1個のPluginが登録されています)").arg(count);
}

std::function<void(const QString&)> frmMain::CaptionWriter() {
  return [this](const QString& text) { SetCaption(text); };
}

// ---- Picture view -----------------------------------------------------------------------

int32_t frmMain::ViewPicture(const QString& file, int32_t member, int32_t pluginHint, const QString& title) {
  if (!appRunning_) return 0;
  const bool wasEnabled = isEnabled();
  setEnabled(false);
  SetCaption(QStringLiteral("読み込み中:") + GetFileNamePart(file));
  ProcessEvents();
  QString target = QStringLiteral("ConvertToMemory");
  QString errorText;
  SplitDib picture{};
  const int32_t result =
      ConvertPictureFile(file, target, kViewSaveType, PluginProgress, ReduceProgress, errorText, picture, pluginHint);
  ProcessEvents();
  if (result > kConvertArchiveBase) return ShowArchiveMember(file, member, result - kConvertArchiveBase, errorText);
  // The running work enables the window when it is a load of its own; other work (a
  // conversion run) did not disable it, so it is given back as it was.
  if (result == kConvertBusy) {
    setEnabled(wasEnabled);
    return 0;
  }
  if (result != kConvertDone) return ShowFailure(file, errorText, 0);
  return ShowDecodedPicture(file, title, picture);
}

int32_t frmMain::ShowArchiveMember(const QString& file, int32_t member, int32_t plugin, const QString& errorText) {
  clsSusie* archive = plugins_ ? plugins_->Item(plugin) : nullptr;
  if (!archive) return ShowFailure(file, errorText, 0);
  if (member == 0) {
    ControlBarWindow().LoadControlBar({file}, 1, plugin);
    setEnabled(true);
    return 0;
  }
  const QString folder = GetTempFolder();
  if (!folder.isEmpty()) {
    const ExtractedMember extracted = ExtractMember(*archive, file, member, folder, false);
    if (extracted.Written()) ViewPicture(extracted.path, 0, 0, {});
    if (!extracted.path.isEmpty()) QFile::remove(extracted.path);
  }
  setEnabled(true);
  return 0;
}

int32_t frmMain::ShowDecodedPicture(const QString& file, const QString& title, SplitDib& picture) {
  ProcessEvents();
  QList<QRgb> palette;
  const QImage image = AdoptDibBitmap(picture, palette);
  if (image.isNull()) return ShowFailure(file, QStringLiteral("画像の展開に失敗しました"), 0);

  for (PictureBox* box : Picture1) box->hide();
  const int fresh = currentPicture_ == 0 ? 1 : 0;
  const int old = 1 - fresh;
  ClearBox(old);
  PutPicture(fresh, image);
  Picture1[old]->setGeometry(-10, -10, 5, 5);
  PictureBox* box = Picture1[fresh];
  box->move((ClientArea()->width() - box->width()) / 2, (ClientArea()->height() - box->height()) / 2);
  box->show();
  box->raise();
  statusText_->hide();
  currentPicture_ = fresh;
  FitWindow();
  UpdateViewIndicator();
  ProcessEvents();
  shownName_ = title.isEmpty() ? GetFileNamePart(file) : title;
  pastedShown_ = false;
  SetCaption(PictureCaption());
  setEnabled(true);
  return 0;
}

int32_t frmMain::ShowFailure(const QString& file, QString errorText, int32_t archivePlugin) {
  if (errorText.isEmpty()) errorText = QStringLiteral("画像を表示できません");
  QString caption = QStringLiteral("ERROR:") + errorText;
  if (clsSusie* plugin = (archivePlugin > 0 && plugins_) ? plugins_->Item(archivePlugin) : nullptr) {
    caption += QStringLiteral(" Plugin:") + GetFileNamePart(plugin->DllName());
  }
  SetCaption(caption);
  ClearBox(0);
  ClearBox(1);
  viewIndicator_->hide();
  ShowStatusText(FailureText(file, errorText));
  // Nothing is shown now, so the commands that need a picture say so.
  currentPicture_ = -1;
  if (!(windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen))) {
    const QSize half = screen()->availableGeometry().size() / 2;
    const QSize extra = frameGeometry().size() - size();
    const QSize outer = frameGeometry().size();
    resize(std::min(outer.width(), half.width()) - extra.width(), std::min(outer.height(), half.height()) - extra.height());
  }
  setEnabled(true);
  return -1;
}

void frmMain::PutPicture(int box, const QImage& image) {
  shownImage_[box] = image;
  const double scale = DisplayScale(image.size());
  QPixmap pixmap = CreatePictureObject(qAbs(scale - 1.0) > 1e-9 ? ScaledPicture(image, scale) : image);
  // At 1:1 one picture pixel is one pixel of the screen, also on a screen scaled by 2.
  pixmap.setDevicePixelRatio(devicePixelRatioF());
  Picture1[box]->setPixmap(pixmap);
  Picture1[box]->resize(pixmap.deviceIndependentSize().toSize() + QSize(2, 2));
}

void frmMain::ClearBox(int box) {
  shownImage_[box] = QImage();
  Picture1[box]->clear();
  Picture1[box]->hide();
}

void frmMain::FitWindow() {
  if (windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)) return;
  const QRect screenArea = screen()->availableGeometry();
  const QRect frame = frameGeometry();
  const QSize frameExtra = frame.size() - size();
  const PictureBox* box = Picture1[currentPicture_];
  int width = std::max(frame.width() - ClientArea()->width() + box->width(), MinimumWindowWidth());
  int height = std::max(frame.height() - ClientArea()->height() + box->height(), kMinimumWindowHeight);
  int x = frame.x() - screenArea.x();
  int y = frame.y() - screenArea.y();
  if (x + width > screenArea.width()) x = screenArea.width() - width;
  if (y + height > screenArea.height()) y = screenArea.height() - height;
  x = std::max(x, 0);
  y = std::max(y, 0);
  width = std::min(width, screenArea.width());
  height = std::min(height, screenArea.height());
  move(screenArea.x() + x, screenArea.y() + y);
  resize(width - frameExtra.width(), height - frameExtra.height());
}

// On a scaled screen a picture at 1:1 takes half the room or less, and a window fitted to a
// common photo would put menus behind the bar's overflow button: there the window is at least
// as wide as the whole menu bar.
int frmMain::MinimumWindowWidth() const {
  if (devicePixelRatioF() <= 1.0) return kMinimumWindowWidth;
  const int frameExtra = frameGeometry().width() - width();
  return std::max(kMinimumWindowWidth, menuBar()->sizeHint().width() + frameExtra);
}

void frmMain::CentreBox() {
  if (currentPicture_ != 0 && currentPicture_ != 1) return viewIndicator_->hide();
  PictureBox* box = Picture1[currentPicture_];
  box->move(std::max(0, (ClientArea()->width() - box->width()) / 2),
            std::max(0, (ClientArea()->height() - box->height()) / 2));
  UpdateViewIndicator();
}

void frmMain::UpdateViewIndicator() {
  if (currentPicture_ != 0 && currentPicture_ != 1) return viewIndicator_->hide();
  viewIndicator_->SetView(Picture1[currentPicture_]->geometry(), ClientArea()->size());
}

void frmMain::MoveBoxBy(int dx, int dy) {
  PictureBox* box = Picture1[currentPicture_];
  const QSize inner = box->contentsRect().size();
  box->move(MovedPosition(box->x(), dx, inner.width(), ClientArea()->width()),
            MovedPosition(box->y(), dy, inner.height(), ClientArea()->height()));
  UpdateViewIndicator();
}

void frmMain::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  CentreBox();
  statusText_->setGeometry(ClientArea()->rect());
}

// What the window's own area says when a file could not be shown: the caption holds the cause
// alone and is cut short on a narrow window, so the name and the cause are repeated here.
QString frmMain::FailureText(const QString& file, const QString& errorText) {
  const QFileInfo info(file);
  QString cause = errorText;
  if (!file.isEmpty() && !info.exists()) cause = QStringLiteral("ファイルが見つかりません");
  else if (info.isDir()) cause = QStringLiteral("フォルダです");
  const QString name = info.fileName().isEmpty() ? file : info.fileName();
  return name.isEmpty() ? cause : name + QStringLiteral("\n") + cause;
}

void frmMain::ShowStatusText(const QString& text) {
  statusText_->setText(text);
  statusText_->setGeometry(ClientArea()->rect());
  statusText_->show();
  statusText_->raise();
}

void frmMain::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && isFullScreen()) return SetFullScreen(false);
  if (currentPicture_ != 0 && currentPicture_ != 1) return QMainWindow::keyPressEvent(event);
  const bool modified = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
  const int step = modified ? kModifiedArrowStep : kArrowStep;
  switch (event->key()) {
    case Qt::Key_Left: MoveBoxBy(step, 0); break;
    case Qt::Key_Right: MoveBoxBy(-step, 0); break;
    case Qt::Key_Up: MoveBoxBy(0, step); break;
    case Qt::Key_Down: MoveBoxBy(0, -step); break;
    default: QMainWindow::keyPressEvent(event);
  }
}

// Ctrl+wheel zooms; the wheel moves a picture larger than the window, Shift+wheel sideways.
void frmMain::wheelEvent(QWheelEvent* event) {
  if (currentPicture_ != 0 && currentPicture_ != 1) return QMainWindow::wheelEvent(event);
  const QPoint delta = event->angleDelta();
  if (event->modifiers() & Qt::ControlModifier) {
    if (delta.y() != 0) StepZoom(delta.y() > 0 ? 1 : -1);
    return event->accept();
  }
  const int steps = (delta.y() != 0 ? delta.y() : delta.x()) / 120 * kArrowStep * 2;
  const bool sideways = (event->modifiers() & Qt::ShiftModifier) || delta.y() == 0;
  MoveBoxBy(sideways ? steps : 0, sideways ? 0 : steps);
  event->accept();
}

bool frmMain::eventFilter(QObject* watched, QEvent* event) {
  auto* box = qobject_cast<PictureBox*>(watched);
  if (!box || (box != Picture1[0] && box != Picture1[1])) return QMainWindow::eventFilter(watched, event);
  if (event->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const QPoint cursor = mouse->position().toPoint();
    dragX_ = box->x() + cursor.x();
    dragY_ = box->y() + cursor.y();
    return true;
  }
  if (event->type() == QEvent::MouseMove) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (dragX_ == -1 || !(mouse->buttons() & Qt::LeftButton) || handlingDrag_ || box != Picture1[currentPicture_]) {
      return false;
    }
    handlingDrag_ = true;
    const QPoint cursor = mouse->position().toPoint();
    const QPoint before = box->pos();
    MoveBoxBy(before.x() + cursor.x() - dragX_, before.y() + cursor.y() - dragY_);
    dragX_ = before.x() + cursor.x();
    dragY_ = before.y() + cursor.y();
    ProcessEvents();
    handlingDrag_ = false;
    return true;
  }
  if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    dragX_ = -1;
    dragY_ = -1;
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

bool frmMain::AcceptsDrop(const QMimeData* data) const {
  if (!data || PictureBusy()) return false;
  const QList<QUrl> urls = data->urls();
  return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
}

void frmMain::dragEnterEvent(QDragEnterEvent* event) {
  if (AcceptsDrop(event->mimeData())) event->acceptProposedAction();
  else event->ignore();
}

void frmMain::dragMoveEvent(QDragMoveEvent* event) {
  if (AcceptsDrop(event->mimeData())) event->acceptProposedAction();
  else event->ignore();
}

void frmMain::dropEvent(QDropEvent* event) {
  if (!AcceptsDrop(event->mimeData())) return event->ignore();
  QStringList files;
  for (const QUrl& url : event->mimeData()->urls()) {
    if (url.isLocalFile()) files << url.toLocalFile();
  }
  if (files.isEmpty()) return event->ignore();
  event->acceptProposedAction();
  if (files.size() == 1) {
    for (QMenu* menu : {menuTitle1, menuAppSet, menuHelp}) menu->setEnabled(false);
    ViewPicture(files.first(), 0, 0, {});
    for (QMenu* menu : {menuTitle1, menuAppSet, menuHelp}) menu->setEnabled(true);
  } else {
    ControlBarWindow().LoadControlBar(files, 1, 0);
  }
}

// ---- Shutdown ---------------------------------------------------------------------------

void frmMain::closeEvent(QCloseEvent* event) {
  if (!appRunning_) return event->accept();
  BeginShutdown();
  event->ignore();
}

void frmMain::BeginShutdown() {
  hide();
  appRunning_ = false;
  Skipping([&] {
    ClearBox(0);
    ClearBox(1);
  });
  Skipping([&] {
    if (controlBar_) controlBar_->Unload();
  });
  // A plug-in that is still decoding returns at its next progress call; its collection is
  // released by the timer once it has.
  Skipping([&] {
    if (!PictureBusy()) ReleasePlugins();
  });
  Skipping([&] {
    GeneralSettings& general = CurrentGeneralSettings();
    for (int k = 0; k < GeneralSettings::kPluginFolderCount; ++k) general.LoadSPI(k) = menuPlugin[k]->isChecked();
    SaveGeneralSettings(general);
  });
  Skipping([&] { EmptyTempFolder(); });
  timerEndApp->start();
}

void frmMain::EndTimerTick() {
  if ((controlBar_ && controlBar_->Busy()) || PictureBusy()) {
    if (++endTicks_ >= kEndTickLimit) std::_Exit(0);
    return;
  }
  timerEndApp->stop();
  ReleasePlugins();
  if (controlBar_) controlBar_->Unload();
  close();
  emit Ended();
}

void frmMain::ReleasePlugins() {
  // The early load of the first picture may still be decoding through this collection.
  if (StartedLoad* untaken = OfferStartedLoad(nullptr)) untaken->Abandon();
  if (!plugins_) return;
  SetPlugins(nullptr);
  plugins_.reset();
}

void frmMain::EmptyTempFolder() {
  const QString folder = GetTempFolder();
  if (folder.isEmpty()) return;
  QDir dir(folder);
  for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
    const QString path = dir.filePath(name);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    QFile::remove(path);
  }
}

// ---- Commands ---------------------------------------------------------------------------

void frmMain::OpenFile() {
  GeneralSettings& general = CurrentGeneralSettings();
  ComDlg dialog;
  dialog.OwnerWindow = this;
  dialog.Filter = plugins_ ? plugins_->GetCommonDialogString() : QString();
  dialog.InitDir = general.OpenPath;
  dialog.Flags = kOpenFlags;
  setEnabled(false);
  dialog.ShowOpen();
  ProcessEvents();
  raise();
  activateWindow();
  setEnabled(true);

  const ChosenFiles chosen = SplitChosenFiles(dialog.FileName);
  general.OpenPath = chosen.folder;
  if (dialog.FileName.isEmpty()) return;
  setCursor(Qt::WaitCursor);
  if (controlBar_) controlBar_->Unload();
  if (chosen.paths.size() == 1) ViewPicture(chosen.paths.first(), 0, 0, {});
  else if (chosen.paths.size() > 1) ControlBarWindow().LoadControlBar(chosen.paths, 1, 0);
  unsetCursor();
}

void frmMain::SaveAs() {
  if (currentPicture_ != 0 && currentPicture_ != 1) {
    ShowMessage(QStringLiteral("ファイルが開かれていません"), MessageIcon::Exclamation, MessageButtons::Ok, {});
    return;
  }
  const QImage& shown = shownImage_[currentPicture_];
  const QString temporary = GetTempFolder() + QStringLiteral("~savetmp.bmp");
  int32_t result = -1;
  if (!GetTempFolder().isEmpty() && WriteShownPicture(shown, temporary)) {
    ComDlg dialog;
    dialog.OwnerWindow = this;
    dialog.Flags = kSaveFlags;
    dialog.DefaultExt = QStringLiteral("BMP");
    dialog.Filter = kSaveFilter;
    dialog.InitDir = CurrentGeneralSettings().SavePath;
    dialog.ShowSave();
    QString chosen = dialog.FileName;
    if (chosen.isEmpty()) {
      result = 0;
    } else if (SaveTypeForFileName(chosen) == kJpegSaveType && !IsFullColour(shown)) {
      // A JPEG holds full colour only; the user chooses another format instead of finding a
      // BMP under another name.
      QFile::remove(temporary);
      ShowMessage(kNotFullColourForJpeg, MessageIcon::Information, MessageButtons::Ok, {});
      return;
    } else {
      const QString remembered = Caption();
      SetCaption(QStringLiteral("画像を保存しています (") + GetFileNamePart(chosen) + QStringLiteral(")"));
      QString errorText;
      SplitDib unused{};
      result = ConvertPictureFile(temporary, chosen, SaveTypeForFileName(chosen), nullptr, nullptr, errorText, unused, 0);
      SetCaption(remembered);
    }
  }
  QFile::remove(temporary);
  if (result != 0) {
    ShowMessage(QStringLiteral("保存に失敗しました。パス名が正しいか、ディスクの空き容量は十分かを確認してください。"),
                MessageIcon::Information, MessageButtons::Ok, {});
  }
}

void frmMain::CopyPicture() {
  if ((currentPicture_ != 0 && currentPicture_ != 1) || shownImage_[currentPicture_].isNull()) {
    SetCaption(QStringLiteral("クリップボードにデータをコピーできません"));
    return;
  }
  QApplication::clipboard()->setImage(shownImage_[currentPicture_]);
}

void frmMain::PastePicture() {
  if (currentPicture_ != 0 && currentPicture_ != 1) currentPicture_ = 0;
  PictureBox* box = Picture1[currentPicture_];
  box->hide();
  const QImage image = QApplication::clipboard()->image();
  if (image.isNull()) {
    SetCaption(QStringLiteral("クリップボードのデータを張り付けできません"));
    return;
  }
  PutPicture(currentPicture_, image);
  statusText_->hide();
  FitWindow();
  // A window that keeps its size gets no resize, and the box may lie where the last load put
  // the old one away.
  CentreBox();
  box->show();
  box->raise();
  pastedShown_ = true;
  SetCaption(PictureCaption());
}

void frmMain::EnableEditItems() {
  menuCopyPicture->setEnabled(currentPicture_ == 0 || currentPicture_ == 1);
  const QMimeData* data = QApplication::clipboard()->mimeData();
  menuVastePicture->setEnabled(data && data->hasImage());
}

void frmMain::EnablePluginItems() {
  const GeneralSettings& general = CurrentGeneralSettings();
  for (int k = 0; k < GeneralSettings::kPluginFolderCount; ++k) menuPlugin[k]->setEnabled(!general.SPIFolder(k).isEmpty());
}

void frmMain::TogglePluginFolder(int k, bool checked) {
  if (!plugins_) return;
  const QString remembered = Caption();
  const QString tag = QString::number(k);
  if (checked) {
    plugins_->AddSPI(AddPathSeparator(CurrentGeneralSettings().SPIFolder(k)), CaptionWriter(), tag);
  } else {
    // Downward, so that the numbers of the plug-ins still to be visited stay valid.
    for (int32_t i = plugins_->count(); i >= 1; --i) {
      if (plugins_->Item(i)->Tag() == tag) plugins_->Remove(i);
    }
  }
  if (controlBar_ && controlBar_->IsLoaded()) controlBar_->ResetSPI();
  SetCaption(currentPicture_ == -1 ? ReadyCaption() : remembered);
}

void frmMain::ShowVersion() {
  frmAbout about(this);
  about.exec();
}

void frmMain::ShowPluginVersions() {
  if (!plugins_) return;
  frmSPIAbout about(*plugins_, this);
  about.exec();
}

// ---- Host -------------------------------------------------------------------------------

void frmMain::SetCaption(const QString& text) { setWindowTitle(text); }

QString frmMain::Caption() const { return windowTitle(); }

void frmMain::ProcessEvents() { QCoreApplication::processEvents(); }

MessageAnswer frmMain::ShowMessage(const QString& text, MessageIcon icon, MessageButtons buttons, const QString& title) {
  QMessageBox box(BoxIcon(icon), title.isEmpty() ? QString::fromLatin1(kProductName) : title, text,
                  BoxButtons(buttons), isVisible() ? this : nullptr);
  return AnswerOf(box.exec());
}

OverwriteAnswer frmMain::AskOverwriteQuestion(const QString& path) {
  frmOverWrite question(path, isVisible() ? this : nullptr);
  return question.Ask();
}

// A desktop without a program for text files opens nothing: the user is told where the file is.
// The message does not wait for an answer, so that the run that wrote the file can end.
void frmMain::OpenTextFile(const QString& path) {
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(path))) return;
  auto* box = new QMessageBox(QMessageBox::Information, QString::fromLatin1(kProductName),
                              QStringLiteral("ファイルを開くプログラムが見つかりません:\n") + QDir::toNativeSeparators(path),
                              QMessageBox::Ok, isVisible() ? this : nullptr);
  box->setObjectName(QStringLiteral("openTextFileFailed"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->open();
}

void frmMain::Beep() { QApplication::beep(); }
