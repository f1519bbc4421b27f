// decode_ahead.h - the entries next to the one shown, decoded on a thread of their own, so that
// a step to them finds their temporary BMP file written already.
//
// The thread works through the entries wanted, most wanted first, one at a time, and keeps at
// most kMostAhead prepared files; whatever is no longer wanted is dropped (a running decode is
// asked to stop at its next progress callback, a prepared file is removed). Its decoder has
// plug-in objects of its own, and every plug-in object passes the plug-in gate, so a decode
// ahead never runs inside a plug-in beside the viewer's own and stops when the viewer waits.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "spi_interface.h"

class CollectionSusie;

namespace vistelle {

struct AheadEntry {
  QString path;     // the picture file, or the member's path inside `archive`
  QString archive;  // the archive holding the member; "" for a picture file
  int32_t member = 0;
  bool operator==(const AheadEntry&) const = default;
};

// Writes `entry` as the BMP file `target` as the list's own decoder would; kConvertDone when it
// did. Runs on the thread; `progress` goes to the plug-ins and answers "stop" once the entry is
// no longer wanted or the viewer's thread waits for the plug-ins.
using AheadDecoder = std::function<int32_t(const AheadEntry& entry, const QString& target, SpiProgressCallback progress)>;

class DecodeAhead {
 public:
  static constexpr size_t kMostAhead = 2;

  // Prepared files go into `folder` (ending in "/", the thread's own), which is made when
  // missing and removed with everything in it at the end.
  DecodeAhead(AheadDecoder decoder, QString folder);
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // The entries to have ready, most wanted first; only the first kMostAhead count.
  void Want(std::vector<AheadEntry> entries);
  // Moves the prepared file of `entry` to `target` (replacing it), after waiting for a running
  // decode of it; the entry is no longer wanted then. False when there is none.
  bool Take(const AheadEntry& entry, const QString& target);
  // The entries with a prepared file, for tests.
  std::vector<AheadEntry> Ready() const;

 private:
  struct Prepared {
    AheadEntry entry;
    QString file;
  };
  void Run();
  std::optional<AheadEntry> NextWanted() const;
  QString FreeFileName() const;
  bool IsWanted(const AheadEntry& entry) const;
  void Finish(const AheadEntry& entry, const QString& file, int32_t result, bool yielded);

  AheadDecoder decoder_;
  const QString folder_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::vector<AheadEntry> wanted_;
  std::vector<AheadEntry> failed_;
  std::vector<Prepared> ready_;
  std::optional<AheadEntry> running_;
  // Files that Take moved aside, for the thread to remove.
  QStringList gone_;
  uint64_t asideCount_ = 0;
  // Asks the running decode to stop; the thread's plug-in gate gives up on it too.
  std::atomic<bool> stopRunning_{false};
  bool quit_ = false;
  std::thread thread_;
};

// The decoder of the program: plug-in objects of its own for the plug-in files of `plugins`, in
// their order (registered now, on the calling thread), that never release the modules they
// share with `plugins`. Archive members are extracted into `folder` first. An empty decoder
// when no plug-in object can be had.
AheadDecoder MakePluginAheadDecoder(CollectionSusie& plugins, const QString& folder);

}  // namespace vistelle
