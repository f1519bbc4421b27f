// The lines of a pass, read ahead of it and written behind it on threads of their own.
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

// Takes a pass's index lines, in order from the top, for its target. With a built-in writer, a
// thread of its own writes them behind the pass from a ring, so that the pass's thread spends no
// time in the writes; a line is then reported written when it is in the ring, and a failed
// write is met a few lines later, the pass ending with it all the same. A caller's own writer,
// whose calls must come in order with the pass's other calls, is called on the pass's thread
// when a line is done, as is any writer when the ring or its thread cannot be had.
class LineWriter {
 public:
  explicit LineWriter(const Context& context);
  // Writes the lines done so far, then ends the thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  bool Allocated() const { return line_ != nullptr || ring_ != nullptr; }

  // Where the indices of line `y`, the line after the one done before, are to be put, from
  // index 1 (a byte either side is free for the pass's own use).
  uint8_t* Place(int32_t y);
  // Line `y` is done; false when it or a line before it could not be written.
  bool Done(int32_t y);
  // Waits until every line done is written; false when one could not be.
  bool Finish();

 private:
  void WriteBehind();
  uint8_t* Slot(int32_t y) const { return ring_.get() + static_cast<size_t>((y - 1) % slots_) * slotBytes_; }

  const Context& context_;
  const int32_t width_;
  const int32_t height_;
  const size_t slotBytes_;
  Buffer line_;  // the line written on the pass's thread
  Buffer ring_;
  int32_t slots_ = 0;

  std::mutex mutex_;
  std::condition_variable lineWritten_;
  std::condition_variable linesDone_;
  int32_t done_ = 0;     // lines done by the pass
  int32_t written_ = 0;  // lines written so far
  bool failed_ = false;  // a line could not be written
  bool placerWaits_ = false;
  bool writerWaits_ = false;
  bool finishing_ = false;
  std::thread writer_;
};

}  // namespace quantix

#endif  // QUANTIX_READ_AHEAD_H
