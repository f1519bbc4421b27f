#include "worker_area.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "memory_internal.h"

namespace vp::worker {

namespace {

// Address space for the mapping of one area. Nothing is reserved by it: only pages that hold
// blocks are real. Blocks beyond it are copied as they come.
constexpr size_t kSpan = size_t{64} << 30;
// Free pages an area keeps for the next calls, beyond twice what the last call handed back (a
// plug-in's scratch blocks of a picture's size come and go in the area as well); the rest goes
// back to the system.
constexpr uint64_t kKeptFree = uint64_t{64} << 20;

uint64_t Aligned(uint64_t bytes) { return (bytes + VSH_AREA_ALIGNMENT - 1) / VSH_AREA_ALIGNMENT * VSH_AREA_ALIGNMENT; }

uint64_t FileSize(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// Bytes of the file that memory stands behind (holes and untouched pages take none).
uint64_t Populated(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_blocks) * 512 : 0;
}

bool Grow(int fd, uint64_t end) { return FileSize(fd) >= end || ftruncate(fd, static_cast<off_t>(end)) == 0; }

bool WriteAt(int fd, const void* data, uint64_t size, uint64_t offset) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t put = pwrite(fd, in, size, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    in += put;
    offset += static_cast<uint64_t>(put);
    size -= static_cast<uint64_t>(put);
  }
  return true;
}

bool ReadAt(int fd, void* out, uint64_t size, uint64_t offset) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t got = pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<uint64_t>(got);
  }
  return true;
}

// Ranges overlap when they share a byte; a block of no bytes counts as one, so that no two
// blocks can share an address.
bool Overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
  return a < b + std::max<uint64_t>(b_size, 1) && b < a + std::max<uint64_t>(a_size, 1);
}

}  // namespace

std::shared_ptr<TransferArea> TransferArea::Create(int fd) {
  if (fd < 0) fd = memfd_create("vistelle-transfer", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  void* mapped = mmap(nullptr, kSpan, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
  auto* base = mapped == MAP_FAILED ? nullptr : static_cast<unsigned char*>(mapped);
  return std::shared_ptr<TransferArea>(new TransferArea(fd, base, base ? kSpan : 0));
}

TransferArea::~TransferArea() {
  if (base_) munmap(base_, span_);
  close(fd_);
}

std::vector<std::pair<uint64_t, uint64_t>> TransferArea::InUse() const {
  std::vector<std::pair<uint64_t, uint64_t>> used(taken_.begin(), taken_.end());
  used.insert(used.end(), held_.begin(), held_.end());
  for (auto& range : used) range.second = Aligned(range.second);
  std::sort(used.begin(), used.end());
  return used;
}

bool TransferArea::Prepare(const void* image, uint64_t image_size, VshCall& call) {
  std::lock_guard lock(mutex_);
  calling_ = true;
  uint64_t end = 0;
  call.hole_offset = call.hole_size = 0;
  for (const auto& [offset, size] : InUse()) {
    // The first gap that would have held the last call's blocks.
    if (call.hole_size == 0 && last_need_ > 0 && offset >= end + last_need_) {
      call.hole_offset = end;
      call.hole_size = offset - end;
    }
    end = std::max(end, offset + size);
  }
  call.source_offset = image ? end : 0;
  call.tail_offset = Aligned(end + (image ? image_size : 0));
  if (!image) return true;
  grown_ = true;
  if (!Grow(fd_, end + image_size)) return false;
  if (base_ && end + image_size <= span_) {
    std::memcpy(base_ + end, image, image_size);
    return true;
  }
  return WriteAt(fd_, image, image_size, end);
}

bool TransferArea::Accept(const std::vector<VshBlock>& placed) {
  std::lock_guard lock(mutex_);
  if (placed.empty() && held_.empty()) return true;
  const uint64_t file_size = FileSize(fd_);
  std::vector<std::pair<uint64_t, uint64_t>> held;
  uint64_t need = 0;
  for (size_t n = 0; n < placed.size(); ++n) {
    const VshBlock& block = placed[n];
    if (block.transfer_offset % VSH_AREA_ALIGNMENT != 0 || block.transfer_offset > file_size ||
        block.size > file_size - block.transfer_offset) {
      return false;
    }
    for (size_t m = 0; m < n; ++m) {
      if (Overlap(block.transfer_offset, block.size, placed[m].transfer_offset, placed[m].size)) return false;
    }
    for (const auto& [offset, size] : taken_) {
      if (Overlap(block.transfer_offset, block.size, offset, size)) return false;
    }
    if (block.role == VSH_ROLE_HELD) {
      held.emplace_back(block.transfer_offset, block.size);
    } else {
      need += Aligned(block.size);
    }
  }
  held_ = std::move(held);
  if (!placed.empty()) grown_ = true;
  // A call that hands back nothing large says nothing of the next picture's size.
  if (need > 0) last_need_ = need;
  return true;
}

HLOCAL TransferArea::Copy(const VshBlock& block) {
  HLOCAL handle = LocalAlloc(block.flags, static_cast<size_t>(block.size));
  if (!handle) return nullptr;
  const bool copied = ReadAt(fd_, LocalLock(handle), block.size, block.transfer_offset);
  LocalUnlock(handle);
  if (!copied) {
    LocalFree(handle);
    return nullptr;
  }
  return handle;
}

HLOCAL TransferArea::Take(const VshBlock& block) {
  if (!base_ || block.transfer_offset + block.size > span_) return Copy(block);
  auto* owner = new (std::nothrow) std::shared_ptr<TransferArea>(shared_from_this());
  if (!owner) return nullptr;
  {
    std::lock_guard lock(mutex_);
    taken_[block.transfer_offset] = block.size;
  }
  return vp::AdoptBlock(block.flags, base_ + block.transfer_offset, static_cast<size_t>(block.size),
                        &TransferArea::Release, owner);
}

void TransferArea::Release(void* owner, void* data, size_t) {
  auto* keeper = static_cast<std::shared_ptr<TransferArea>*>(owner);
  TransferArea& area = **keeper;
  {
    std::lock_guard lock(area.mutex_);
    area.taken_.erase(static_cast<uint64_t>(static_cast<unsigned char*>(data) - area.base_));
    area.grown_ = true;
    area.TrimIfIdle();
  }
  delete keeper;
}

void TransferArea::Finish() {
  std::lock_guard lock(mutex_);
  calling_ = false;
  TrimIfIdle();
}

void TransferArea::WorkerEnded() {
  std::lock_guard lock(mutex_);
  held_.clear();
}

// Gives free pages beyond what the next calls are likely to use back to the system; never
// while a call runs, since the worker may be placing blocks in any free range.
void TransferArea::TrimIfIdle() {
  if (calling_ || !grown_) return;
  grown_ = false;
  uint64_t used = 0, end = 0;
  const auto in_use = InUse();
  for (const auto& [offset, size] : in_use) {
    used += size;
    end = std::max(end, offset + size);
  }
  if (Populated(fd_) <= used + kKeptFree + 2 * last_need_) return;
  if (ftruncate(fd_, static_cast<off_t>(end)) != 0) return;
  uint64_t from = 0;
  for (const auto& [offset, size] : in_use) {
    if (offset > from) fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                                 static_cast<off_t>(offset - from));
    from = std::max(from, offset + size);
  }
}

}  // namespace vp::worker
