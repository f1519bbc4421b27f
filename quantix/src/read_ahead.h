// The source lines of a pass, read ahead on a thread of their own.
#ifndef QUANTIX_READ_AHEAD_H
#define QUANTIX_READ_AHEAD_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "quantix_internal.h"

namespace quantix {

// Gives a pass its source lines in order, from the top. With a built-in reader, a thread of its
// own reads a ring of lines ahead, so that the pass's thread neither waits for the reads nor has
// its caches filled with the file's bytes; a caller's own reader, whose calls must come in order
// with the pass's other calls, is called on the pass's thread when a line is taken, as is any
// reader when the ring or its thread cannot be had.
class LineReader {
 public:
  explicit LineReader(const Context& context);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool Allocated() const { return line_ != nullptr || ring_ != nullptr; }

  // The pixels of line `y`, the line after the one taken before; null when it cannot be read.
  // They stay in place until the next call.
  const uint8_t* Take(int32_t y);

 private:
  void ReadAhead();
  uint8_t* Slot(int32_t y) const { return ring_.get() + static_cast<size_t>((y - 1) % slots_) * lineBytes_; }

  const Context& context_;
  const int32_t width_;
  const int32_t height_;
  const size_t lineBytes_;
  Buffer line_;  // the line read on the pass's thread
  Buffer ring_;
  int32_t slots_ = 0;
  FileSource file_{};  // a window of its own on a file source
  void* handle_ = nullptr;

  std::mutex mutex_;
  std::condition_variable lineRead_;
  std::condition_variable slotsFreed_;
  int32_t read_ = 0;      // lines read into the ring so far
  int32_t failed_ = 0;    // the line that could not be read; 0 while none
  int32_t released_ = 0;  // lines whose slots may be filled again
  bool takerWaits_ = false;
  bool readerWaits_ = false;
  bool stop_ = false;
  std::thread reader_;
};

}  // namespace quantix

#endif  // QUANTIX_READ_AHEAD_H
