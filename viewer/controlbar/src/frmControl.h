// frmControl - the control bar: a small tool window above the main window with the list of
// pictures (ListPicture) and a tool bar (CoolBar) that steps through the list or plays it as a
// slide show. What the bar does lives in its PictureList; the window shows it, forwards the
// user's actions to it and keeps its own roll state and place.
#pragma once

#include <QPoint>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

#include "control_bar.h"
#include "picture_list.h"

class QAction;
class QFrame;
class QListWidget;
class QTimer;
class QToolBar;
class QToolButton;

namespace vistelle {

// What the bar uses of the rest of the program: its list's services and the folder chooser.
// DefaultControlBarServices() gives the program's own; tests replace single members.
struct ControlBarServices : PictureListServices {
  // A folder the user chooses, starting at `start`; "" when the choice was cancelled.
  std::function<QString(QWidget* parent, const QString& title, const QString& start)> chooseFolder;
};
ControlBarServices DefaultControlBarServices(MillisecondClock clock = {});

class frmControl final : public QWidget, public ControlBar, private PictureListObserver {
  Q_OBJECT

 public:
  using enum PictureList::PlayModes;
  // The virtual screen in which the bar's position is stored.
  static constexpr int kVirtualWidth = kVirtualScreenWidth;
  static constexpr int kVirtualHeight = kVirtualScreenHeight;
  static constexpr int kTimerInterval = PictureList::kTickInterval;
  // Pixels between the main window and a bar placed beside it.
  static constexpr int kOwnerGap = 8;

  frmControl(PictureViewer& viewer, QWidget* owner, ControlBarServices services);
  ~frmControl() override;

  int32_t LoadControlBar(const QStringList& files, int32_t replace, int32_t pluginIndex) override;
  int32_t ResetSPI() override { return list_.ResetSPI(); }
  bool IsLoaded() const override { return list_.IsLoaded(); }
  bool Busy() const override { return list_.Busy(); }
  void Unload() override { list_.Unload(); }
  void StepEntry(int step) override { list_.StepEntry(step); }
  void DeleteChosen() override;

  // One step of the slide show; Timer1 runs it every 100 ms while the bar is loaded.
  void Timer1_Timer() { list_.Tick(); }

  const PictureList& List() const { return list_; }
  int32_t PlayMode() const { return list_.PlayMode(); }
  bool RolledUp() const { return rolledUp_; }
  bool IsArchive() const { return list_.IsArchive(); }
  const QString& ArchivePath() const { return list_.ArchivePath(); }
  int32_t PluginIndex() const { return list_.PluginIndex(); }
  // The path of the file of entry `row`, or the archive member's name.
  QString EntryPath(int row) const { return list_.EntryPath(row); }
  // The tool bar button (or button-menu entry) of that key, such as "Play" or "Stop".
  QAction* Button(const QString& key) const;

  QTimer* Timer1 = nullptr;
  QToolBar* CoolBar = nullptr;
  QListWidget* ListPicture = nullptr;
  QFrame* Shape1 = nullptr;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // PictureListObserver
  void Opening() override;
  void EntriesListed() override;
  void Opened() override;
  void FirstEntryShown() override;
  void Closing() override;
  void Closed() override;
  void EntryRemoved(int row) override;
  void CurrentChanged(int row) override;
  void SelectionCleared() override;
  void Stopped() override;
  void SetEntriesEnabled(bool enabled) override;
  void SetControlsEnabled(bool enabled) override;
  QString ChooseFolder(const QString& title, const QString& start) override;

  void BuildToolBar();
  QAction* AddButton(const char* key, const QString& toolTip, int image, bool playGroup = false);
  QToolButton* AddMenuButton(const char* key, int image, QAction* first, QAction* second);
  QAction* MakeAction(const char* key, const QString& text, int image);

  void PlaceWindow(int32_t barX, int32_t barY);
  static bool HasStoredPosition();
  void PlaceBesideOwner();
  QRect ScreenArea() const;

  void Roll(bool up);
  std::vector<int> SelectedRows() const;
  std::vector<int> AllRows() const;
  void UpdateFileButtons();

  ControlBarServices services_;
  PictureList list_;
  QWidget* owner_;

  QAction* rollButton_ = nullptr;
  QToolButton* extractButton_ = nullptr;
  QToolButton* convertButton_ = nullptr;

  bool rolledUp_ = false;
  // No place of the bar's own is stored: it goes beside the main window.
  bool besideOwner_ = false;
  // The list follows its core: a row set from there is no user's choice.
  bool settingRow_ = false;
  // The list had the focus when it was disabled for a decode.
  bool listHadFocus_ = false;
  bool dragging_ = false;
  QPoint dragOffset_;
};

}  // namespace vistelle
