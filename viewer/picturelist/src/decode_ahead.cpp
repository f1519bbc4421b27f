#include "decode_ahead.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include "CollectionSusie.h"
#include "archive_member.h"
#include "picture_pipeline.h"
#include "plugin_gate.h"
#include "view_bitmap.h"
#include "viewer_paths.h"

namespace vistelle {
namespace {

// How long the thread keeps away after giving way to the viewer's thread.
constexpr auto kYieldPause = std::chrono::milliseconds(20);

thread_local const std::atomic<bool>* t_stop = nullptr;
thread_local bool t_yielded = false;

int32_t WINAPI AheadProgress(int32_t, int32_t, intptr_t) {
  if (t_stop && t_stop->load()) return 1;
  if (PluginGateWanted()) {
    t_yielded = true;
    return 1;
  }
  return 0;
}

template <class List, class Item>
bool Contains(const List& list, const Item& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

DecodeAhead::DecodeAhead(AheadDecoder decoder, QString folder)
    : decoder_(std::move(decoder)), folder_(std::move(folder)) {
  // What a program that ended without clearing it left there goes first.
  QDir(folder_).removeRecursively();
  QDir().mkpath(folder_);
  thread_ = std::thread([this] { Run(); });
}

DecodeAhead::~DecodeAhead() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    stopRunning_ = true;
  }
  work_.notify_all();
  thread_.join();
  QDir(folder_).removeRecursively();
}

void DecodeAhead::Want(std::vector<AheadEntry> entries) {
  if (entries.size() > kMostAhead) entries.resize(kMostAhead);
  {
    std::lock_guard lock(mutex_);
    wanted_ = std::move(entries);
    std::erase_if(ready_, [this](const Prepared& prepared) {
      if (IsWanted(prepared.entry)) return false;
      QFile::remove(prepared.file);
      return true;
    });
    std::erase_if(failed_, [this](const AheadEntry& entry) { return !IsWanted(entry); });
    if (running_ && !IsWanted(*running_)) stopRunning_ = true;
  }
  work_.notify_all();
}

bool DecodeAhead::Take(const AheadEntry& entry, const QString& target) {
  std::unique_lock lock(mutex_);
  // Waiting while holding the plug-in gate would keep the thread from finishing.
  if (running_ == entry && !PluginGateHeldHere()) finished_.wait(lock, [&] { return running_ != entry; });
  const auto found = std::find_if(ready_.begin(), ready_.end(), [&](const Prepared& p) { return p.entry == entry; });
  if (found == ready_.end()) return false;
  // Moved while the lock is held: the thread would take the name for its next file. A file
  // renamed over another makes the file system write it out first, and removing a large file
  // takes a while too: the old one is moved aside and the thread removes it.
  const QString file = found->file;
  ready_.erase(found);
  // Shown now: not to be decoded again until it is wanted anew.
  std::erase(wanted_, entry);
  const QString aside = folder_ + QStringLiteral("~gone%1.bmp").arg(++asideCount_);
  if (std::rename(QFile::encodeName(target).constData(), QFile::encodeName(aside).constData()) == 0) {
    gone_.push_back(aside);
    work_.notify_all();
  }
  if (std::rename(QFile::encodeName(file).constData(), QFile::encodeName(target).constData()) == 0) return true;
  QFile::remove(file);
  return false;
}

std::vector<AheadEntry> DecodeAhead::Ready() const {
  std::lock_guard lock(mutex_);
  std::vector<AheadEntry> entries;
  for (const Prepared& prepared : ready_) entries.push_back(prepared.entry);
  return entries;
}

bool DecodeAhead::IsWanted(const AheadEntry& entry) const { return Contains(wanted_, entry); }

std::optional<AheadEntry> DecodeAhead::NextWanted() const {
  for (const AheadEntry& entry : wanted_) {
    const bool ready = std::any_of(ready_.begin(), ready_.end(), [&](const Prepared& p) { return p.entry == entry; });
    if (!ready && !Contains(failed_, entry)) return entry;
  }
  return std::nullopt;
}

// One more name than files can be kept: the one being written.
QString DecodeAhead::FreeFileName() const {
  for (size_t n = 1;; ++n) {
    const QString name = folder_ + QStringLiteral("~ahead%1.bmp").arg(n);
    const bool used = std::any_of(ready_.begin(), ready_.end(), [&](const Prepared& p) { return p.file == name; });
    if (!used) return name;
  }
}

void DecodeAhead::Run() {
  SetBackgroundPluginThread(&stopRunning_);
  t_stop = &stopRunning_;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return quit_ || !gone_.empty() || NextWanted().has_value(); });
    if (quit_) break;
    if (!gone_.empty()) {
      const QStringList gone = std::exchange(gone_, {});
      lock.unlock();
      for (const QString& file : gone) QFile::remove(file);
      lock.lock();
      continue;
    }
    const AheadEntry entry = *NextWanted();
    const QString file = FreeFileName();
    running_ = entry;
    stopRunning_ = false;
    lock.unlock();
    t_yielded = false;
    QFile::remove(file);
    int32_t result = -1;
    try {
      result = decoder_(entry, file, AheadProgress);
    } catch (const std::exception&) {
      result = -1;
    }
    const bool yielded = t_yielded;
    lock.lock();
    Finish(entry, file, result, yielded);
    if (yielded && !quit_) {
      lock.unlock();
      std::this_thread::sleep_for(kYieldPause);
      lock.lock();
    }
  }
  SetBackgroundPluginThread(nullptr);
}

void DecodeAhead::Finish(const AheadEntry& entry, const QString& file, int32_t result, bool yielded) {
  const bool wanted = !quit_ && !stopRunning_ && IsWanted(entry);
  if (result == kConvertDone && wanted) {
    ready_.push_back({entry, file});
  } else {
    QFile::remove(file);
    // A decode that gave way is tried again; one that failed waits until it is wanted anew.
    if (wanted && !yielded) failed_.push_back(entry);
  }
  running_.reset();
  finished_.notify_all();
}

AheadDecoder MakePluginAheadDecoder(CollectionSusie& plugins, const QString& folder) {
  std::shared_ptr<CollectionSusie> own;
  try {
    own = std::make_shared<CollectionSusie>();
  } catch (const std::exception&) {
    return {};
  }
  own->setKeepModules(true);
  for (clsSusie& plugin : plugins.NewEnum()) own->Add(plugin.DllName(), plugin.Tag());
  return [own, folder](const AheadEntry& entry, const QString& target, SpiProgressCallback progress) -> int32_t {
    if (entry.archive.isEmpty()) {
      const int32_t saved = SavePictureAsBitmap(*own, entry.path, target, progress);
      if (saved != kConvertDone) return saved;
      return DropFourthByte(target) ? kConvertDone : kConvertNotSaved;
    }
    clsSusie* archive = own->Item(own->SetFile(entry.archive));
    if (!archive || archive->DllStyle() != clsSusie::kArchivePlugin) return -1;
    const ExtractedMember extracted = ExtractMember(*archive, entry.archive, entry.member, folder, false, progress);
    int32_t result = -1;
    if (extracted.Written()) {
      result = SavePictureAsBitmap(*own, extracted.path, target, progress);
      if (result == kConvertDone && !DropFourthByte(target)) result = kConvertNotSaved;
    }
    if (!extracted.path.isEmpty()) QFile::remove(extracted.path);
    return result;
  };
}

}  // namespace vistelle
