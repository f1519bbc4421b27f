#include "read_ahead.h"

#include <algorithm>
#include <exception>

namespace quantix {
namespace {

// The ring holds about this many bytes of lines, and at least kFewestSlots lines; wider lines
// are read on the pass's thread.
constexpr size_t kRingBytes = 1 << 20;
constexpr int32_t kFewestSlots = 16;
constexpr int32_t kMostSlots = 128;

// Waking the reader costs the pass's thread a system call and the processors an interrupt; the
// reader, once the ring is full, is woken only when this few of its lines are still unread, a
// few times per picture rather than once per line.
int32_t RefillMark(int32_t slots) { return slots / 4; }
// Likewise the writer, once it has caught up, is woken only when this many lines wait for it.
int32_t WakeMark(int32_t slots) { return slots - RefillMark(slots); }

bool BuiltIn(uint16_t kind) { return kind == QUANTIX_KIND_MEMORY || kind == QUANTIX_KIND_FILE; }

int32_t SlotsFor(size_t lineBytes) { return static_cast<int32_t>(std::min<size_t>(kRingBytes / lineBytes, kMostSlots)); }

}  // namespace

LineReader::LineReader(const Context& context)
    : context_(context),
      width_(context.source.biWidth),
      height_(context.source.biHeight),
      lineBytes_(Columns(context.source.biWidth) * 3) {
  const QuantixRequest& request = context.request;
  if (BuiltIn(request.sourceKind) && height_ > 1 && lineBytes_ > 0 && lineBytes_ <= kRingBytes / kFewestSlots) {
    slots_ = SlotsFor(lineBytes_);
    ring_ = AllocateBuffer(static_cast<size_t>(slots_) * lineBytes_);
  }
  if (ring_) {
    file_.file = context.fileSource.file;
    handle_ = request.sourceKind == QUANTIX_KIND_FILE ? &file_ : context.sourceHandle;
    try {
      reader_ = std::thread(&LineReader::ReadAhead, this);
    } catch (const std::exception&) {
      ring_.reset();
    }
  }
  if (!ring_) line_ = AllocateBuffer(lineBytes_);
}

LineReader::~LineReader() {
  if (!reader_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  slotsFreed_.notify_one();
  reader_.join();
}

const uint8_t* LineReader::Take(int32_t y) {
  const QuantixRequest& request = context_.request;
  if (!ring_) return request.readLine(context_.sourceHandle, y, height_, width_, line_.get()) ? line_.get() : nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  released_ = y - 1;
  if (readerWaits_ && read_ - released_ <= RefillMark(slots_)) slotsFreed_.notify_one();
  if (read_ < y && failed_ == 0) {
    takerWaits_ = true;
    lineRead_.wait(lock, [&] { return read_ >= y || failed_ != 0; });
    takerWaits_ = false;
  }
  return read_ >= y ? Slot(y) : nullptr;
}

void LineReader::ReadAhead() {
  const QuantixRequest& request = context_.request;
  for (int32_t y = 1; y <= height_; ++y) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (y - released_ > slots_) {
        readerWaits_ = true;
        slotsFreed_.wait(lock, [&] { return stop_ || read_ - released_ <= RefillMark(slots_); });
        readerWaits_ = false;
      }
      if (stop_) return;
    }
    const bool read = request.readLine(handle_, y, height_, width_, Slot(y)) != 0;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (read) {
      read_ = y;
    } else {
      failed_ = y;
    }
    if (takerWaits_) lineRead_.notify_one();
    if (!read) return;
  }
}

LineWriter::LineWriter(const Context& context)
    : context_(context),
      width_(context.source.biWidth),
      height_(context.source.biHeight),
      slotBytes_(Columns(context.source.biWidth) + 3) {
  const QuantixRequest& request = context.request;
  if (BuiltIn(request.targetKind) && height_ > 1 && slotBytes_ <= kRingBytes / kFewestSlots) {
    slots_ = SlotsFor(slotBytes_);
    ring_ = AllocateBuffer(static_cast<size_t>(slots_) * slotBytes_);
  }
  if (ring_) {
    try {
      writer_ = std::thread(&LineWriter::WriteBehind, this);
    } catch (const std::exception&) {
      ring_.reset();
    }
  }
  if (!ring_) line_ = AllocateBuffer(slotBytes_);
}

LineWriter::~LineWriter() {
  if (writer_.joinable()) Finish();
}

uint8_t* LineWriter::Place(int32_t y) {
  if (!ring_) return line_.get();
  std::unique_lock<std::mutex> lock(mutex_);
  if (y - written_ > slots_ && !failed_) {
    placerWaits_ = true;
    lineWritten_.wait(lock, [&] { return y - written_ <= slots_ || failed_; });
    placerWaits_ = false;
  }
  return Slot(y);
}

bool LineWriter::Done(int32_t y) {
  const QuantixRequest& request = context_.request;
  if (!ring_) return request.writeLine(context_.targetHandle, y, height_, width_, line_.get() + 1) != 0;
  const std::lock_guard<std::mutex> lock(mutex_);
  done_ = y;
  if (writerWaits_ && done_ - written_ >= WakeMark(slots_)) linesDone_.notify_one();
  return !failed_;
}

bool LineWriter::Finish() {
  if (!writer_.joinable()) return true;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  linesDone_.notify_one();
  writer_.join();
  return !failed_;
}

void LineWriter::WriteBehind() {
  const QuantixRequest& request = context_.request;
  for (int32_t y = 1; y <= height_; ++y) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (done_ < y && !finishing_) {
        writerWaits_ = true;
        linesDone_.wait(lock, [&] { return finishing_ || done_ - written_ >= WakeMark(slots_); });
        writerWaits_ = false;
      }
      if (done_ < y) return;
    }
    const bool written = request.writeLine(context_.targetHandle, y, height_, width_, Slot(y) + 1) != 0;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (written) {
      written_ = y;
    } else {
      failed_ = true;
    }
    if (placerWaits_) lineWritten_.notify_one();
    if (!written) return;
  }
}

}  // namespace quantix
