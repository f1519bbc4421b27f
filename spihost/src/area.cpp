#include "area.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace spihost {

namespace {

// Smaller blocks travel in the answer frame itself.
constexpr size_t kPlacedBlock = VSH_INLINE_LIMIT + 1;

uint64_t Aligned(uint64_t bytes) { return (bytes + VSH_AREA_ALIGNMENT - 1) / VSH_AREA_ALIGNMENT * VSH_AREA_ALIGNMENT; }

}  // namespace

Area::Area(int fd, size_t span) : fd_(fd) {
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
  if (mapped != MAP_FAILED) {
    base_ = static_cast<unsigned char*>(mapped);
    span_ = span;
  }
  source_ = VpBlockSource{kPlacedBlock, &Area::Allocate, &Area::Release, this};
}

Area::~Area() {
  if (base_) munmap(base_, span_);
}

void Area::BeginCall(const VshCall& call) {
  std::lock_guard lock(mutex_);
  calling_ = true;
  hole_next_ = call.hole_offset;
  hole_end_ = call.hole_offset + call.hole_size;
  tail_next_ = call.tail_offset;
}

void Area::EndCall() {
  std::lock_guard lock(mutex_);
  calling_ = false;
}

bool Area::Cover(uint64_t end) {
  struct stat info {};
  if (fstat(fd_, &info) != 0) return false;
  return static_cast<uint64_t>(info.st_size) >= end || ftruncate(fd_, static_cast<off_t>(end)) == 0;
}

std::optional<uint64_t> Area::Place(uint64_t bytes) {
  const uint64_t size = Aligned(bytes);
  if (!calling_ || !base_ || live_.size() >= VSH_MAX_HELD) return std::nullopt;
  uint64_t* next = nullptr;
  if (hole_end_ - hole_next_ >= size) {
    next = &hole_next_;
  } else if (tail_next_ <= span_ && span_ - tail_next_ >= size) {
    next = &tail_next_;
  } else {
    return std::nullopt;
  }
  const uint64_t offset = *next;
  if (!Cover(offset + size)) return std::nullopt;
  *next += size;
  live_[offset] = size;
  return offset;
}

void* Area::Allocate(void* self, size_t bytes) {
  auto& area = *static_cast<Area*>(self);
  std::lock_guard lock(area.mutex_);
  const std::optional<uint64_t> offset = area.Place(bytes);
  return offset ? area.base_ + *offset : nullptr;
}

void Area::Release(void* self, void* data, size_t) {
  auto& area = *static_cast<Area*>(self);
  std::lock_guard lock(area.mutex_);
  const uint64_t offset = static_cast<uint64_t>(static_cast<unsigned char*>(data) - area.base_);
  auto it = area.live_.find(offset);
  if (it == area.live_.end()) return;
  // A scratch block freed before anything came after it leaves its room to the next.
  for (uint64_t* next : {&area.hole_next_, &area.tail_next_}) {
    if (*next == offset + it->second) *next = offset;
  }
  area.live_.erase(it);
}

std::optional<uint64_t> Area::OffsetOf(const void* data) const {
  std::lock_guard lock(mutex_);
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!base_ || bytes < base_ || bytes >= base_ + span_) return std::nullopt;
  const uint64_t offset = static_cast<uint64_t>(bytes - base_);
  if (live_.count(offset) == 0) return std::nullopt;
  return offset;
}

void Area::HandOver(const void* data) {
  std::lock_guard lock(mutex_);
  live_.erase(static_cast<uint64_t>(static_cast<const unsigned char*>(data) - base_));
}

uint64_t Area::TakeTail(uint64_t size) {
  std::lock_guard lock(mutex_);
  const uint64_t offset = tail_next_;
  tail_next_ += Aligned(size);
  return offset;
}

std::vector<std::pair<uint64_t, uint64_t>> Area::Held() const {
  std::lock_guard lock(mutex_);
  return {live_.begin(), live_.end()};
}

}  // namespace spihost
