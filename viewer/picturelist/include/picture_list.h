// picture_list.h - the control bar's core: the list of pictures or of one archive's members,
// the current entry, the slide show that steps through it, and the file work on chosen
// entries (extract, convert, delete). It reaches its window only through a
// PictureListObserver and shows entries through the main window's PictureViewer, so it runs
// without widgets; the clock, the plug-in collection and the decoder are handed to it.
//
// Every entry is first written to the temporary BMP file "~viewtmp.bmp", which the main window
// then shows.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "decode_ahead.h"

class CollectionSusie;
class clsSusie;

namespace vistelle {

// What the control bar needs of the main window.
class PictureViewer {
 public:
  virtual ~PictureViewer() = default;
  // Shows `file` (or, with `member` from 1, that member of the archive `file`) with `title` in
  // the caption in place of the file name when it is not empty; `pluginHint` above 0 tries that
  // plug-in first. 0 after a picture was shown or an archive handed on, -1 after a failure.
  virtual int32_t ViewPicture(const QString& file, int32_t member, int32_t pluginHint, const QString& title) = 0;
};

// The slide show's clock: monotonic milliseconds (wrapping at 2^32).
using MillisecondClock = std::function<uint32_t()>;

// What the list tells its window. The defaults do nothing, so an observer takes only what it
// shows.
class PictureListObserver {
 public:
  virtual ~PictureListObserver() = default;
  // The list is being opened: the window takes its roll state and place.
  virtual void Opening() {}
  // The entries were listed anew (opened, filled or closed): the window lists Entries().
  virtual void EntriesListed() {}
  // The list is filled and about to show its first entry: the window shows itself.
  virtual void Opened() {}
  // The first entry was shown (the main window may have fitted itself to it).
  virtual void FirstEntryShown() {}
  // The list is being closed: the window stores its roll state and place.
  virtual void Closing() {}
  // The list was closed; its entries go next.
  virtual void Closed() {}
  // Entry `row` left the list.
  virtual void EntryRemoved(int /*row*/) {}
  // The list itself made `row` the current entry (and the only chosen one).
  virtual void CurrentChanged(int /*row*/) {}
  // A slide show or a step begins: no entry stays chosen.
  virtual void SelectionCleared() {}
  // The show stopped (Stop pressed, by the user or at an end of the list).
  virtual void Stopped() {}
  // The entries cannot be chosen while one is being decoded.
  virtual void SetEntriesEnabled(bool) {}
  // Everything is disabled while file work runs.
  virtual void SetControlsEnabled(bool) {}
  // A folder the user chooses, starting at `start`; "" when the choice was cancelled.
  virtual QString ChooseFolder(const QString& /*title*/, const QString& /*start*/) { return {}; }
};

// What the list uses of the rest of the program. DefaultPictureListServices() gives the
// program's own; tests replace single members.
struct PictureListServices {
  MillisecondClock clock;
  // The registered plug-ins; null while there are none.
  std::function<CollectionSusie*()> plugins;
  // Writes the picture `source` as the BMP file `target`: a result of ConvertPictureFile.
  std::function<int32_t(const QString& source, const QString& target)> convertToBitmap;
  // True while a picture is being decoded by anyone: a slide-show step waits for it.
  std::function<bool()> decoderBusy;
  // The viewer's temporary folder, ending in "/"; "" when none can be had.
  std::function<QString()> tempFolder;
  // The decoder of the entries next to the one shown, for the plug-ins `plugins` (null when
  // none are registered), extracting archive members into `memberFolder`; none (the default of
  // a test) or an empty one decodes nothing ahead.
  std::function<AheadDecoder(CollectionSusie* plugins, const QString& memberFolder)> aheadDecoder;
};
// An empty `clock` uses the system's monotonic clock.
PictureListServices DefaultPictureListServices(MillisecondClock clock = {});

class PictureList {
 public:
  enum PlayModes : int32_t { kFastBackward = 1, kBackward = 2, kStopped = 3, kForward = 4, kFastForward = 5 };

  struct Entry {
    QString text;    // as listed: a file's name, or a member's path inside the archive
    QString path;    // the file's path, or the member's path inside the archive
    int32_t member;  // from 1 for archive members, else 0
  };

  PictureList(PictureViewer& viewer, PictureListObserver& observer, PictureListServices services);
  ~PictureList();
  PictureList(const PictureList&) = delete;
  PictureList& operator=(const PictureList&) = delete;

  // Opens the list with `files` in their order: several paths form a plain list; one path is
  // an archive (its members are listed) or a single picture. `pluginIndex` from 1 to the number
  // of registered plug-ins names a plug-in already known to read the one file. When the list is
  // open already, `replace` 0 leaves it and fails, any other value closes it first. The first
  // entry is shown. 0 on success, -1 on failure.
  int32_t Load(const QStringList& files, int32_t replace, int32_t pluginIndex);
  // Closes the list; an archive's plug-in lets the archive go (after the running decode, when
  // called from inside one). Nothing when it is closed.
  void Unload();
  // Looks the archive up again after the plug-in set changed; closes the list when no plug-in
  // reads it any more. 0, or -1 when the list was closed.
  int32_t ResetSPI();

  // The user made `row` the current entry: it is shown.
  void Choose(int row);
  // One entry on (1) or back (-1), then Stop.
  void StepBy(int step);
  // The main window's keys: as StepBy, but nothing while closed or busy with file work.
  void StepEntry(int step);
  // A play button: `mode` is one of PlayModes.
  void Play(int32_t mode);
  // One tick of the slide show, due every kTickInterval milliseconds while the list is open.
  void Tick();

  // File work on the rows given (ascending); each asks its question first.
  void ExtractMembers(const std::vector<int>& rows);
  void ConvertEntries(const std::vector<int>& rows);
  void DeleteFiles(const std::vector<int>& rows);

  bool IsLoaded() const { return loaded_; }
  // True while a tick is running (it may be inside a picture decode).
  bool Busy() const { return tickBusy_; }
  bool FileWork() const { return fileWork_; }
  int32_t PlayMode() const { return playMode_; }
  bool IsArchive() const { return isArchive_; }
  const QString& ArchivePath() const { return archivePath_; }
  int32_t PluginIndex() const { return pluginIndex_; }
  const std::vector<Entry>& Entries() const { return entries_; }
  int Count() const { return static_cast<int>(entries_.size()); }
  // -1 when there is none.
  int Current() const { return current_; }
  // The path of the file of entry `row`, or the archive member's name; "" past the end.
  QString EntryPath(int row) const;
  // Counts loads and unloads, so that work resumed after letting events run can tell that
  // the list it was working on is gone.
  uint64_t Generation() const { return generation_; }
  // The entries decoded ahead; null while nothing is.
  const DecodeAhead* Ahead() const { return ahead_.get(); }

  static constexpr int kTickInterval = 100;

 private:
  class DecodeScope;

  void Open();
  int32_t LoadSingle(const QString& path, int32_t pluginIndex);
  void FillList(const QStringList& entries, int32_t firstMember);
  void ShowFirstEntry();
  void SetCurrent(int row);
  void ShowCurrent();
  void PressStop();
  bool AtEnd(int step, int index) const;
  void FastStep(int step, int index);
  void NormalStep(int step, int index);

  int32_t DecodeEntry(int row);
  int32_t ExtractAndConvert(int32_t member);
  clsSusie* SelectArchivePlugin();
  void ReleasePluginFile(int32_t plugin);
  QString EntryTitle(int row) const;
  QString BitmapPath() const;
  int32_t MemberOf(int row) const;
  void RemoveEntry(int row);
  void StartAhead();
  AheadEntry AheadEntryOf(int row) const;
  // The entries on either side of `row`, the way the list last moved first.
  void WantAround(int row);
  QStringList ExtractForConversion(const std::vector<int32_t>& members, const QString& workFolder);
  // Runs `work` with the controls disabled and the slide show stopped.
  void RunFileWork(const std::function<void()>& work);

  PictureViewer& viewer_;
  PictureListObserver& observer_;
  PictureListServices services_;

  std::vector<Entry> entries_;
  int current_ = -1;
  bool loaded_ = false;
  QString archivePath_;
  bool isArchive_ = false;
  int32_t pluginIndex_ = 0;

  int32_t playMode_ = kStopped;
  // The picture of preparedRow_ waits in the temporary file for its time to be shown.
  bool nextReady_ = false;
  int preparedRow_ = -1;
  uint32_t lastShowTime_ = 0;
  bool suppressShow_ = false;

  bool tickBusy_ = false;
  bool fileWork_ = false;
  int decoding_ = 0;
  int32_t deferredRelease_ = 0;
  uint64_t generation_ = 0;
  int lastStep_ = 1;
  std::unique_ptr<DecodeAhead> ahead_;
};

// Where the bar is kept: a place in a virtual screen of this size, scaled to the real one.
inline constexpr int kVirtualScreenWidth = 640;
inline constexpr int kVirtualScreenHeight = 480;

// The place on `screen` of a bar of `size` stored at (virtualX, virtualY), which is first
// clamped to the virtual screen; a bar at the far edge is kept wholly on the screen.
QPoint PlaceFromVirtual(int32_t virtualX, int32_t virtualY, const QRect& screen, const QSize& size);
// The virtual place stored for a bar at `place` on `screen`.
QPoint VirtualFromPlace(const QPoint& place, const QRect& screen);
// A bar whose frame has size `outer` beside the main window's frame `owner` on the available
// area `area`: right of it, else left of it, `gap` pixels away with their tops level; when
// neither fits, at the area's right edge, at `clientTop` (below the main window's menu bar)
// when given. Always wholly inside the area.
QPoint PlaceBeside(const QRect& owner, const QSize& outer, const QRect& area, int gap, std::optional<int> clientTop);

}  // namespace vistelle
