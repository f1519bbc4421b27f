// frmControl - the control bar: a small tool window above the main window with the list of
// pictures (ListPicture) and a tool bar (CoolBar) that steps through the list or plays it as a
// slide show. Every entry is first written to the temporary BMP file "~viewtmp.bmp", which the
// main window then shows.
#pragma once

#include <QPoint>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

#include "control_bar.h"

class QAction;
class QFrame;
class QListWidget;
class QTimer;
class QToolBar;
class QToolButton;
class clsSusie;

namespace vistelle {

// What the bar uses of the rest of the program. DefaultControlBarServices() gives the
// program's own; tests replace single members.
struct ControlBarServices {
  MillisecondClock clock;
  // Writes the picture `source` as the BMP file `target`: a result of ConvertPictureFile.
  std::function<int32_t(const QString& source, const QString& target)> convertToBitmap;
  // The viewer's temporary folder, ending in "/"; "" when none can be had.
  std::function<QString()> tempFolder;
  // A folder the user chooses, starting at `start`; "" when the choice was cancelled.
  std::function<QString(QWidget* parent, const QString& title, const QString& start)> chooseFolder;
};
ControlBarServices DefaultControlBarServices(MillisecondClock clock = {});

class frmControl final : public QWidget, public ControlBar {
  Q_OBJECT

 public:
  enum PlayModes : int32_t { kFastBackward = 1, kBackward = 2, kStopped = 3, kForward = 4, kFastForward = 5 };
  // The virtual screen in which the bar's position is stored.
  static constexpr int kVirtualWidth = 640;
  static constexpr int kVirtualHeight = 480;
  static constexpr int kTimerInterval = 100;
  // Pixels between the main window and a bar placed beside it.
  static constexpr int kOwnerGap = 8;

  frmControl(PictureViewer& viewer, QWidget* owner, ControlBarServices services);
  ~frmControl() override;

  int32_t LoadControlBar(const QStringList& files, int32_t replace, int32_t pluginIndex) override;
  int32_t ResetSPI() override;
  bool IsLoaded() const override { return isLoaded_; }
  bool Busy() const override { return timerBusy_; }
  void Unload() override;
  void StepEntry(int step) override;
  void DeleteChosen() override;

  // One step of the slide show; Timer1 runs it every 100 ms while the bar is loaded.
  void Timer1_Timer();
  // The list's click action: shows the current entry in the main window.
  void ListPicture_Click();

  int32_t PlayMode() const { return playMode_; }
  bool RolledUp() const { return rolledUp_; }
  bool IsArchive() const { return isArchive_; }
  const QString& ArchivePath() const { return archivePath_; }
  int32_t PluginIndex() const { return pluginIndex_; }
  // The path of the file of entry `row`, or the archive member's name.
  QString EntryPath(int row) const;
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
  class DecodeScope;

  void BuildToolBar();
  QAction* AddButton(const char* key, const QString& toolTip, int image, bool playGroup = false);
  QToolButton* AddMenuButton(const char* key, int image, QAction* first, QAction* second);
  QAction* MakeAction(const char* key, const QString& text, int image);

  void LoadWindow();
  int32_t LoadSingle(const QString& path, int32_t pluginIndex);
  void FillList(const QStringList& entries, int32_t firstMember);
  void ShowBar();
  void ShowFirstEntry();
  void PlaceWindow(int32_t barX, int32_t barY);
  static bool HasStoredPosition();
  void PlaceBesideOwner();
  QRect ScreenArea() const;

  void SetListIndex(int row);
  void PressStop();
  void StartPlaying(int32_t mode);
  void StepBy(int step);
  void FastStep(int step, int index);
  void NormalStep(int step, int index);
  bool AtEnd(int step, int index) const;

  int32_t DecodeEntry(int row);
  int32_t ExtractAndConvert(int32_t member);
  clsSusie* SelectArchivePlugin();
  void ReleasePluginFile(int32_t plugin);
  QString EntryTitle(int row) const;
  QString ArchiveName() const;
  int32_t MemberOf(int row) const;
  QString BitmapPath() const;

  void Roll(bool up);
  std::vector<int> SelectedRows() const;
  std::vector<int> AllRows() const;
  void UpdateFileButtons();
  void ExtractMembers(const std::vector<int>& rows);
  void ConvertEntries(const std::vector<int>& rows);
  QStringList ExtractForConversion(const std::vector<int32_t>& members, const QString& workFolder);
  void DeleteFiles(const std::vector<int>& rows);
  // Runs `work` with the bar disabled and the slide show stopped.
  void RunFileWork(const std::function<void()>& work);

  PictureViewer& viewer_;
  QWidget* owner_;
  ControlBarServices services_;

  QAction* rollButton_ = nullptr;
  QToolButton* extractButton_ = nullptr;
  QToolButton* convertButton_ = nullptr;

  bool isLoaded_ = false;
  QString archivePath_;
  bool isArchive_ = false;
  int32_t playMode_ = kStopped;
  bool nextReady_ = false;
  int preparedRow_ = -1;
  uint32_t lastShowTime_ = 0;
  bool suppressClick_ = false;
  int32_t pluginIndex_ = 0;
  bool rolledUp_ = false;
  // No place of the bar's own is stored: it goes beside the main window.
  bool besideOwner_ = false;

  bool timerBusy_ = false;
  bool fileWork_ = false;
  bool settingRow_ = false;
  int decoding_ = 0;
  int32_t deferredRelease_ = 0;
  // Counts loads and unloads, so that work resumed after letting events run can tell that the
  // list it was working on is gone.
  uint64_t generation_ = 0;
  bool dragging_ = false;
  QPoint dragOffset_;
};

}  // namespace vistelle
