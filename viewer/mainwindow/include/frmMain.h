// frmMain.h - the viewer's main window: start-up and shutdown, the picture view, the menu
// commands, and the Qt host through which the headless routines reach the user.
//
// The window's caption is the viewer's status line. Two picture boxes take turns: a new
// picture is built in the hidden one before the old one is cleared, so the old picture stays
// until the new one is ready.
#pragma once

#include <QImage>
#include <QMainWindow>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "PictureBox.h"
#include "control_bar.h"
#include "first_picture.h"
#include "viewer_host.h"
#include "vistelle_dib.h"

class CollectionSusie;
class QAction;
class QLabel;
class QMenu;
class QMimeData;
class QTimer;
struct GeneralSettings;

class frmMain : public QMainWindow, public vistelle::Host, public vistelle::PictureViewer {
  Q_OBJECT

 public:
  using ControlBarFactory =
      std::function<std::unique_ptr<vistelle::ControlBar>(vistelle::PictureViewer& viewer, QWidget* owner)>;

  // `controlBar` makes the control bar when it is first needed; empty: the program's own.
  explicit frmMain(ControlBarFactory controlBar = {});
  ~frmMain() override;

  // The start-up: library check, settings, plug-in folders, then `arguments` (one item is
  // shown, several go to the control bar). False when a library is missing; the program then
  // ends. `first`, when given, loaded the one argument while the window was made: its plug-ins
  // and picture are taken when it read the same settings; it is done when Load returns.
  bool Load(const QStringList& arguments, FirstPicture* first = nullptr);

  int32_t ViewPicture(const QString& file, int32_t member, int32_t pluginHint, const QString& title) override;

  // Index of the picture box that shows the current picture; -1 while none is shown.
  int CurrentPicture() const { return currentPicture_; }
  // The picture of the box as it is shown (the reduced one when it was reduced for display).
  const QImage& ShownPicture(int box) const { return shownImage_.at(box); }
  // The client area in which the picture boxes lie.
  QWidget* ClientArea() const;
  // The control bar, made on first use.
  vistelle::ControlBar& ControlBarWindow();

  // The host.
  void SetCaption(const QString& text) override;
  QString Caption() const override;
  void ProcessEvents() override;
  bool AppRunning() const override { return appRunning_; }
  vistelle::MessageAnswer ShowMessage(const QString& text, vistelle::MessageIcon icon,
                                      vistelle::MessageButtons buttons, const QString& title) override;
  vistelle::OverwriteAnswer AskOverwriteQuestion(const QString& path) override;
  void OpenTextFile(const QString& path) override;
  void Beep() override;

  std::array<PictureBox*, 2> Picture1{};
  QMenu* menuTitle1 = nullptr;
  QAction* menuOpenFIle = nullptr;
  QAction* menuSaveAs = nullptr;
  QAction* menuConvert = nullptr;
  QAction* menuEnd = nullptr;
  QMenu* menuEdit = nullptr;
  QAction* menuCopyPicture = nullptr;
  QAction* menuVastePicture = nullptr;
  QMenu* menuAppSet = nullptr;
  QAction* menuSetQuantix = nullptr;
  std::array<QAction*, 3> menuPlugin{};
  QMenu* menuHelp = nullptr;
  QAction* menuShowVersion = nullptr;
  QAction* menuAboutSPI = nullptr;
  // The view menu, after the others: fit, 1:1 (the default), zoom and full screen.
  QMenu* menuView = nullptr;
  QAction* menuFitWindow = nullptr;
  QAction* menuActualSize = nullptr;
  QAction* menuZoomIn = nullptr;
  QAction* menuZoomOut = nullptr;
  QAction* menuFullScreen = nullptr;
  QTimer* timerEndApp = nullptr;

 signals:
  // The second unload went through: the program may end.
  void Ended();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildMenus();
  void BuildPictureBoxes();
  void BuildViewMenu();
  void LoadViewSettings();
  double DisplayScale(QSize size) const;
  void SetZoom(bool fit, double zoom);
  void StepZoom(int direction);
  void ShowAtScale();
  QString PictureCaption() const;
  void SetFullScreen(bool on);
  void RegisterPluginFolders(GeneralSettings& general);
  void AdoptRegistration(FirstPicture::Registration& registration, GeneralSettings& general);
  void OpenArguments(const QStringList& arguments);
  QString ReadyCaption() const;
  std::function<void(const QString&)> CaptionWriter();

  int32_t ShowArchiveMember(const QString& file, int32_t member, int32_t plugin, const QString& errorText);
  int32_t ShowDecodedPicture(const QString& file, const QString& title, SplitDib& picture);
  int32_t ShowFailure(const QString& file, QString errorText, int32_t archivePlugin);
  static QString FailureText(const QString& file, const QString& errorText);
  void ShowStatusText(const QString& text);
  void PutPicture(int box, const QImage& image);
  void ClearBox(int box);
  void FitWindow();
  int MinimumWindowWidth() const;
  void CentreBox();
  void UpdateViewIndicator();
  void MoveBoxBy(int dx, int dy);
  bool AcceptsDrop(const QMimeData* data) const;

  void BeginShutdown();
  void EndTimerTick();
  void ReleasePlugins();
  void EmptyTempFolder();

  void OpenFile();
  void SaveAs();
  void CopyPicture();
  void PastePicture();
  void EnableEditItems();
  void EnablePluginItems();
  void TogglePluginFolder(int k, bool checked);
  void ShowVersion();
  void ShowPluginVersions();

  ControlBarFactory controlBarFactory_;
  std::unique_ptr<vistelle::ControlBar> controlBar_;
  std::unique_ptr<CollectionSusie> plugins_;
  std::array<QImage, 2> shownImage_;
  // Says which file could not be shown and why, while no picture is shown.
  QLabel* statusText_ = nullptr;
  ViewIndicator* viewIndicator_ = nullptr;
  bool appRunning_ = false;
  int currentPicture_ = -1;
  // How the picture is scaled on screen; 1:1 unless the user chose otherwise.
  bool fitMode_ = false;
  double zoom_ = 1.0;
  // What the caption names: the title or file name of the shown picture, or the clipboard.
  QString shownName_;
  bool pastedShown_ = false;
  int dragX_ = -1;
  int dragY_ = -1;
  bool handlingDrag_ = false;
  int endTicks_ = 0;
};
