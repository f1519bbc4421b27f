#include "picture_list.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <memory>

#include "CollectionSusie.h"
#include "archive_member.h"
#include "conversion_run.h"
#include "overwrite_policy.h"
#include "picture_pipeline.h"
#include "view_bitmap.h"
#include "viewer_host.h"
#include "viewer_paths.h"
#include "viewer_settings.h"
#include "vistelle_platform.h"

namespace vistelle {
namespace {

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

}  // namespace

PictureListServices DefaultPictureListServices(MillisecondClock clock) {
  PictureListServices services;
  services.clock = clock ? std::move(clock) : SteadyClock();
  services.plugins = Plugins;
  services.convertToBitmap = ConvertToViewBitmap;
  services.decoderBusy = PictureBusy;
  services.tempFolder = GetTempFolder;
  // Plug-ins in worker processes, or so many that they are released after each use, would be
  // started or loaded a second time for the decoder's own objects: nothing is decoded ahead then.
  services.aheadDecoder = [](CollectionSusie* plugins, const QString& memberFolder) {
    if (!plugins || plugins->AutoUnload() || VpIsolationMode() != VP_IN_PROCESS) return AheadDecoder{};
    return MakePluginAheadDecoder(*plugins, memberFolder);
  };
  return services;
}

// Marks a decode or extraction of the list's own on the stack. The plug-in object must not be
// released under a call of its own, so an unload inside one (from a message run) leaves the
// release to the end of the outermost decode.
class PictureList::DecodeScope {
 public:
  explicit DecodeScope(PictureList& list) : list_(list) { ++list_.decoding_; }
  ~DecodeScope() {
    if (--list_.decoding_ != 0 || list_.deferredRelease_ == 0) return;
    list_.ReleasePluginFile(list_.deferredRelease_);
    list_.deferredRelease_ = 0;
  }
  DecodeScope(const DecodeScope&) = delete;
  DecodeScope& operator=(const DecodeScope&) = delete;

 private:
  PictureList& list_;
};

PictureList::PictureList(PictureViewer& viewer, PictureListObserver& observer, PictureListServices services)
    : viewer_(viewer), observer_(observer), services_(std::move(services)) {}

PictureList::~PictureList() = default;

// ---- Loading and unloading ---------------------------------------------------------------

int32_t PictureList::Load(const QStringList& files, int32_t replace, int32_t pluginIndex) {
  // A load stops a running show even when it is refused.
  playMode_ = kStopped;
  nextReady_ = false;
  lastShowTime_ = 0;
  suppressShow_ = false;
  if (loaded_) {
    if (replace == 0) return -1;
    Unload();
  }
  int32_t result = 0;
  if (files.size() > 1) {
    Open();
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

void PictureList::Open() {
  archivePath_.clear();
  isArchive_ = false;
  pluginIndex_ = 0;
  playMode_ = kStopped;
  nextReady_ = false;
  preparedRow_ = -1;
  lastShowTime_ = 0;
  suppressShow_ = false;
  entries_.clear();
  current_ = -1;
  observer_.EntriesListed();
  observer_.Opening();
  ++generation_;
  loaded_ = true;
  lastStep_ = 1;
  StartAhead();
}

void PictureList::StartAhead() {
  ahead_.reset();
  const QString temp = services_.tempFolder();
  if (!services_.aheadDecoder || temp.isEmpty()) return;
  const QString folder = temp + QStringLiteral("~ahead/");
  if (AheadDecoder decoder = services_.aheadDecoder(services_.plugins(), folder + QStringLiteral("members/")))
    ahead_ = std::make_unique<DecodeAhead>(std::move(decoder), folder);
}

AheadEntry PictureList::AheadEntryOf(int row) const {
  return isArchive_ ? AheadEntry{EntryPath(row), archivePath_, MemberOf(row)} : AheadEntry{EntryPath(row), {}, 0};
}

void PictureList::WantAround(int row) {
  if (!ahead_) return;
  std::vector<AheadEntry> wanted;
  for (const int next : {row + lastStep_, row - lastStep_}) {
    if (next >= 0 && next < Count() && next != current_) wanted.push_back(AheadEntryOf(next));
  }
  ahead_->Want(std::move(wanted));
}

int32_t PictureList::LoadSingle(const QString& path, int32_t pluginIndex) {
  if (path.isEmpty()) return -1;
  CollectionSusie* plugins = services_.plugins();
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
      Open();
      archivePath_ = path;
      isArchive_ = true;
      pluginIndex_ = n;
      FillList(members.mid(1), 1);
      ShowFirstEntry();
      return 0;
    }
    if (plugin->DllStyle() != clsSusie::kPicturePlugin) return -1;
  }
  Open();
  archivePath_ = path;
  FillList({path}, 0);
  ShowFirstEntry();
  return 0;
}

void PictureList::FillList(const QStringList& entries, int32_t firstMember) {
  int32_t member = firstMember;
  for (const QString& entry : entries) {
    // Files are listed by name, so that the bar stays narrow.
    if (!entry.isEmpty()) entries_.push_back({firstMember == 0 ? GetFileNamePart(entry) : entry, entry, member});
    if (firstMember != 0) ++member;
  }
  observer_.EntriesListed();
}

void PictureList::ShowFirstEntry() {
  observer_.Opened();
  SetCurrent(0);
  if (loaded_) observer_.FirstEntryShown();
}

void PictureList::Unload() {
  if (!loaded_) return;
  observer_.Closing();
  loaded_ = false;
  ++generation_;
  ahead_.reset();
  if (isArchive_) {
    if (decoding_ > 0) {
      deferredRelease_ = pluginIndex_;
    } else {
      ReleasePluginFile(pluginIndex_);
    }
  }
  observer_.Closed();
  entries_.clear();
  current_ = -1;
  observer_.EntriesListed();
  nextReady_ = false;
  playMode_ = kStopped;
}

int32_t PictureList::ResetSPI() {
  if (!loaded_ || !isArchive_) return 0;
  CollectionSusie* plugins = services_.plugins();
  const int32_t n = plugins ? plugins->SetFile(archivePath_) : 0;
  clsSusie* plugin = n > 0 ? plugins->Item(n) : nullptr;
  if (plugin && plugin->DllStyle() == clsSusie::kArchivePlugin) {
    pluginIndex_ = n;
    // The entries ahead are decoded by plug-ins of the new set.
    StartAhead();
    return 0;
  }
  if (plugin) plugin->setFile(QString());
  // The old number may name another plug-in now: leave it alone.
  pluginIndex_ = 0;
  Unload();
  return -1;
}

QString PictureList::EntryPath(int row) const {
  return row >= 0 && row < Count() ? entries_[static_cast<size_t>(row)].path : QString();
}

int32_t PictureList::MemberOf(int row) const { return entries_[static_cast<size_t>(row)].member; }

// ---- Showing entries ---------------------------------------------------------------------

void PictureList::SetCurrent(int row) {
  current_ = row >= 0 && row < Count() ? row : -1;
  observer_.CurrentChanged(current_);
  if (!suppressShow_) ShowCurrent();
}

void PictureList::Choose(int row) {
  current_ = row >= 0 && row < Count() ? row : -1;
  ShowCurrent();
}

QString PictureList::BitmapPath() const {
  const QString folder = services_.tempFolder();
  return folder.isEmpty() ? QString() : ViewBitmapPath(folder);
}

QString PictureList::EntryTitle(int row) const {
  const QString entry = EntryPath(row);
  return isArchive_ ? GetFileNamePart(archivePath_) + QStringLiteral(" - ") + entry : GetFileNamePart(entry);
}

void PictureList::ReleasePluginFile(int32_t plugin) {
  CollectionSusie* plugins = services_.plugins();
  if (plugins && plugin >= 1 && plugin <= plugins->count()) plugins->Item(plugin)->setFile(QString());
}

clsSusie* PictureList::SelectArchivePlugin() {
  CollectionSusie* plugins = services_.plugins();
  clsSusie* plugin = plugins && pluginIndex_ != 0 ? plugins->Item(pluginIndex_) : nullptr;
  if (!plugin) return nullptr;
  if (plugin->File() != archivePath_) plugin->setFile(archivePath_);
  plugins->SetFile(archivePath_, pluginIndex_);
  return plugin;
}

int32_t PictureList::ExtractAndConvert(int32_t member) {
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

int32_t PictureList::DecodeEntry(int row) {
  DecodeScope scope(*this);
  if (ahead_) {
    const QString bitmap = BitmapPath();
    if (!bitmap.isEmpty() && ahead_->Take(AheadEntryOf(row), bitmap)) return kConvertDone;
  }
  if (isArchive_) return ExtractAndConvert(MemberOf(row));
  const QString bitmap = BitmapPath();
  if (bitmap.isEmpty()) return -1;
  return services_.convertToBitmap(EntryPath(row), bitmap);
}

void PictureList::ShowCurrent() {
  // Inside a decode of the list's own (a message run), a second one would only be refused.
  if (suppressShow_ || fileWork_ || decoding_ > 0) return;
  const int row = current_;
  if (row < 0) return;
  // Showing rewrites the temporary file: a picture prepared for the slide show is gone, and
  // no tick may prepare another while this lets events run.
  nextReady_ = false;
  DecodeScope scope(*this);
  const uint64_t generation = generation_;
  observer_.SetEntriesEnabled(false);
  CurrentHost().ProcessEvents();
  if (generation != generation_ || row >= Count()) {
    observer_.SetEntriesEnabled(true);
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
    WantAround(row);
  }
  observer_.SetEntriesEnabled(true);
}

// ---- Stepping and the slide show ---------------------------------------------------------

void PictureList::Play(int32_t mode) {
  if (mode != kStopped) observer_.SelectionCleared();
  playMode_ = mode;
}

void PictureList::PressStop() {
  playMode_ = kStopped;
  observer_.Stopped();
}

void PictureList::StepBy(int step) {
  lastStep_ = step;
  const int index = current_;
  if (!AtEnd(step, index)) {
    observer_.SelectionCleared();
    SetCurrent(index + step);
  }
  PressStop();
}

void PictureList::StepEntry(int step) {
  if (loaded_ && !fileWork_) StepBy(step < 0 ? -1 : 1);
}

bool PictureList::AtEnd(int step, int index) const { return step < 0 ? index < 1 : index >= Count() - 1; }

void PictureList::Tick() {
  if (playMode_ < kFastBackward || playMode_ > kFastForward || playMode_ == kStopped) return;
  // A step that comes while a picture is still being decoded waits for a later tick; it would
  // only be refused and pass the entry over.
  if (tickBusy_ || fileWork_ || decoding_ > 0 || services_.decoderBusy()) return;
  FlagScope busy(tickBusy_);
  const int step = playMode_ < kStopped ? -1 : 1;
  lastStep_ = step;
  const int index = current_;
  if (playMode_ == kFastBackward || playMode_ == kFastForward) {
    FastStep(step, index);
  } else {
    NormalStep(step, index);
  }
}

void PictureList::FastStep(int step, int index) {
  if (AtEnd(step, index)) {
    PressStop();
    return;
  }
  SetCurrent(index + step);
}

void PictureList::NormalStep(int step, int index) {
  if (nextReady_) {
    const uint32_t interval = static_cast<uint32_t>(std::max<int16_t>(CurrentGeneralSettings().SlideShowTime, 0));
    if (static_cast<uint32_t>(services_.clock() - lastShowTime_) <= interval) return;
    // The prepared picture is that of preparedRow_, whichever way the show runs now.
    suppressShow_ = true;
    SetCurrent(preparedRow_);
    suppressShow_ = false;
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
  observer_.SetEntriesEnabled(false);
  const int32_t result = DecodeEntry(next);
  observer_.SetEntriesEnabled(true);
  if (generation != generation_) return;
  if (result == kConvertDone) {
    CurrentHost().SetCaption(shownCaption);
    nextReady_ = true;
    preparedRow_ = next;
    WantAround(next);
    return;
  }
  if (result > kConvertArchiveBase) ReleasePluginFile(result - kConvertArchiveBase);
  suppressShow_ = true;
  SetCurrent(next);
  suppressShow_ = false;
}

// ---- Extracting, converting and deleting files -------------------------------------------

void PictureList::RunFileWork(const std::function<void()>& work) {
  PressStop();
  // File work has the plug-ins to itself.
  if (ahead_) ahead_->Want({});
  FlagScope scope(fileWork_);
  DecodeScope decoding(*this);
  observer_.SetControlsEnabled(false);
  work();
  observer_.SetControlsEnabled(true);
}

void PictureList::ExtractMembers(const std::vector<int>& rows) {
  if (!isArchive_ || rows.empty() || fileWork_) return;
  const QString folder =
      observer_.ChooseFolder(QStringLiteral("解凍先のフォルダを選択してください"), GetFolderPart(archivePath_));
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

QStringList PictureList::ExtractForConversion(const std::vector<int32_t>& members, const QString& workFolder) {
  QStringList files;
  for (int32_t member : members) {
    clsSusie* plugin = SelectArchivePlugin();
    if (!plugin) break;
    const ExtractedMember extracted = ExtractMember(*plugin, archivePath_, member, workFolder, true, PluginProgress);
    if (extracted.Written()) files << extracted.path;
  }
  return files;
}

void PictureList::ConvertEntries(const std::vector<int>& rows) {
  if (rows.empty() || fileWork_) return;
  const QString start = isArchive_ ? GetFolderPart(archivePath_) : GetFolderPart(EntryPath(rows.front()));
  const QString folder = observer_.ChooseFolder(QStringLiteral("変換先のフォルダを選択してください"), start);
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

void PictureList::RemoveEntry(int row) {
  entries_.erase(entries_.begin() + row);
  // A picture prepared for the show belongs to a row that may have moved.
  nextReady_ = false;
  // The entry above the current one that went becomes current, else the one below it.
  if (row < current_ || (row == current_ && row > 0)) {
    --current_;
  } else if (row == current_ && entries_.empty()) {
    current_ = -1;
  }
  observer_.EntryRemoved(row);
}

void PictureList::DeleteFiles(const std::vector<int>& rows) {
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
        RemoveEntry(*row);
      } else {
        failed.prepend(GetFileNamePart(path));
      }
    }
    CurrentHost().SetCaption(failed.isEmpty()
                                 ? QStringLiteral("%1 個のファイルを削除しました").arg(rows.size())
                                 : QStringLiteral("削除できなかったファイルがあります: ") + failed.join(QStringLiteral(", ")));
  });
}

// ---- The bar's place ---------------------------------------------------------------------

QPoint PlaceFromVirtual(int32_t virtualX, int32_t virtualY, const QRect& screen, const QSize& size) {
  virtualX = std::clamp(virtualX, 0, kVirtualScreenWidth);
  virtualY = std::clamp(virtualY, 0, kVirtualScreenHeight);
  int left = screen.x() + static_cast<int>(int64_t{virtualX} * screen.width() / kVirtualScreenWidth);
  int top = screen.y() + static_cast<int>(int64_t{virtualY} * screen.height() / kVirtualScreenHeight);
  // A bar placed at the far edge would lie wholly outside the screen; keep it reachable.
  left = std::max(screen.x(), std::min(left, screen.x() + screen.width() - size.width()));
  top = std::max(screen.y(), std::min(top, screen.y() + screen.height() - size.height()));
  return {left, top};
}

QPoint VirtualFromPlace(const QPoint& place, const QRect& screen) {
  const auto x = std::lround(double(place.x() - screen.x()) / std::max(screen.width(), 1) * kVirtualScreenWidth);
  const auto y = std::lround(double(place.y() - screen.y()) / std::max(screen.height(), 1) * kVirtualScreenHeight);
  return {static_cast<int>(x), static_cast<int>(y)};
}

QPoint PlaceBeside(const QRect& owner, const QSize& outer, const QRect& area, int gap, std::optional<int> clientTop) {
  int left = owner.right() + 1 + gap;
  int top = owner.top();
  if (left + outer.width() > area.right() + 1) left = owner.left() - gap - outer.width();
  if (left < area.left()) {
    left = area.right() + 1 - outer.width();
    if (clientTop) top = *clientTop;
  }
  left = std::max(area.left(), std::min(left, area.right() + 1 - outer.width()));
  top = std::max(area.top(), std::min(top, area.bottom() + 1 - outer.height()));
  return {left, top};
}

}  // namespace vistelle
