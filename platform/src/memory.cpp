// Memory handles with the Windows flag values. A fixed block's handle is its address; a
// moveable block's handle is the address of a small token owned by this table, so both kinds
// are unique live heap addresses and one table answers for both. A block's memory is the
// heap's, unless it came from a block source or was adopted: then its owner takes it back.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "memory_internal.h"
#include "vistelle_platform.h"

namespace {

using Release = void (*)(void* context, void* data, size_t bytes);

// Forks of this process so far, counted in each child: a forked copy has the blocks but not the
// threads faulting them in, and must not touch those threads' handles.
std::atomic<unsigned> g_forks{0};

bool CountForks() {
  static const bool counted = ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); }) == 0;
  return counted;
}

// The pages of a picture-sized fresh block are faulted in on a thread of their own while the
// caller fills the block: the first touch of a picture's pixels otherwise costs its decoder about
// as much again as the decoding. Only zero-filled blocks (the DIBs plug-ins hand over) of at most
// kLargestBlock: a block sized from what a file declares may never be filled, and its pages would
// all become resident. From the end down, as a bottom-up DIB's top rows come first; in small
// steps, so that a release waits little and the process's other mappings are not held up.
class Prefault {
 public:
  // nullptr for a block it does not take, one whose pages are already there, or no thread to
  // spare.
  static Prefault* Start(uint32_t flags, void* data, size_t bytes) {
    constexpr size_t kSmallestBlock = size_t{4} << 20;
    constexpr size_t kLargestBlock = size_t{64} << 20;
    if (!(flags & GMEM_ZEROINIT) || bytes < kSmallestBlock || bytes > kLargestBlock || !CountForks()) return nullptr;
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    if (end <= begin || Resident(end - page)) return nullptr;
    // Called from plug-ins' frames: nothing may be thrown through them.
    try {
      return new Prefault(begin, end);
    } catch (...) {
      return nullptr;
    }
  }

  ~Prefault() {
    stop_ = true;
    if (g_forks.load() == forks_) {
      thread_.join();
    } else {
      // The handle names no thread here, or one this copy made since: it is left alone.
      static_cast<void>(new std::thread(std::move(thread_)));
    }
  }

 private:
  Prefault(uintptr_t begin, uintptr_t end) : forks_(g_forks.load()), thread_([this, begin, end] { Run(begin, end); }) {}

  static bool Resident(uintptr_t page) {
    unsigned char state = 0;
    return ::mincore(reinterpret_cast<void*>(page), 1, &state) == 0 && (state & 1) != 0;
  }

  void Run(uintptr_t begin, uintptr_t end) {
    constexpr uintptr_t kStep = 32 * 1024;
    while (end > begin && !stop_.load(std::memory_order_relaxed)) {
      const uintptr_t from = end - std::min(kStep, end - begin);
      // Faulting in for writing leaves what the caller already wrote as it is; a kernel
      // without it simply refuses.
      if (::madvise(reinterpret_cast<void*>(from), end - from, MADV_POPULATE_WRITE) != 0) return;
      end = from;
    }
  }

  std::atomic<bool> stop_{false};
  const unsigned forks_;
  std::thread thread_;
};

struct Block {
  void* data;
  size_t size;
  bool moveable;
  uint32_t locks;
  Release release;  // nullptr: the heap's memory
  void* owner;
  Prefault* prefault;  // owned; nullptr when none runs
};

void StopPrefault(Block& block) {
  delete block.prefault;
  block.prefault = nullptr;
}

std::atomic<const VpBlockSource*> g_source{nullptr};

void ReleaseMemory(Block& block) {
  StopPrefault(block);
  if (block.release) {
    block.release(block.owner, block.data, block.size);
  } else {
    std::free(block.data);
  }
}

// Memory from the block source for a large block, else nullptr.
void* SourcedMemory(uint32_t flags, size_t bytes, Release& release, void*& owner) {
  const VpBlockSource* source = g_source.load();
  if (!source || bytes < source->minimum) return nullptr;
  void* data = source->allocate(source->context, bytes);
  if (!data) return nullptr;
  // The source hands out memory that earlier blocks used.
  if (flags & GMEM_ZEROINIT) std::memset(data, 0, bytes);
  release = source->release;
  owner = source->context;
  return data;
}

struct MoveableToken {
  unsigned char unused;
};

class HandleTable {
 public:
  void* allocate(uint32_t flags, size_t bytes) {
    // No block of a picture or a file comes near 1 TiB; a size beyond that is a corrupt count
    // and fails here, before any allocator sees it.
    constexpr size_t kLargestBlock = size_t{1} << 40;
    if (bytes > kLargestBlock) return nullptr;
    // A zero-size request still yields a distinct live block, as on Windows.
    const size_t real = bytes == 0 ? 1 : bytes;
    Release release = nullptr;
    void* owner = nullptr;
    void* data = SourcedMemory(flags, bytes, release, owner);
    Prefault* prefault = nullptr;
    if (!data) {
      data = (flags & GMEM_ZEROINIT) ? std::calloc(1, real) : std::malloc(real);
      if (!data) return nullptr;
      prefault = Prefault::Start(flags, data, bytes);
    }
    return insert(Block{data, bytes, (flags & GMEM_MOVEABLE) != 0, 0, release, owner, prefault});
  }

  // Enters a block whose memory is already there; nullptr (memory released) on failure.
  void* insert(Block block) {
    void* handle = block.data;
    if (block.moveable) {
      handle = new (std::nothrow) MoveableToken{};
      if (!handle) {
        ReleaseMemory(block);
        return nullptr;
      }
    }
    std::lock_guard lock(mutex_);
    blocks_[handle] = block;
    if (block.moveable) moveable_data_[block.data] = handle;
    return handle;
  }

  // Takes a block out of the table; its memory, or nullptr for a dead handle.
  void* detach(void* handle) {
    Block block;
    {
      std::lock_guard lock(mutex_);
      auto it = blocks_.find(handle);
      if (it == blocks_.end()) return nullptr;
      block = it->second;
      blocks_.erase(it);
      if (block.moveable) moveable_data_.erase(block.data);
    }
    if (block.moveable) delete static_cast<MoveableToken*>(handle);
    StopPrefault(block);
    return block.data;
  }

  // Returns false when the handle is not live.
  bool release(void* handle) {
    Block block;
    {
      std::lock_guard lock(mutex_);
      auto it = blocks_.find(handle);
      if (it == blocks_.end()) return false;
      block = it->second;
      blocks_.erase(it);
      if (block.moveable) moveable_data_.erase(block.data);
    }
    ReleaseMemory(block);
    if (block.moveable) delete static_cast<MoveableToken*>(handle);
    return true;
  }

  void* lock(void* handle) {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(handle);
    if (it == blocks_.end()) return nullptr;
    Block& block = it->second;
    if (block.moveable && block.locks < LMEM_LOCKCOUNT) ++block.locks;
    return block.data;
  }

  int32_t unlock(void* handle) {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(handle);
    if (it == blocks_.end()) return 0;
    Block& block = it->second;
    if (block.locks > 0) --block.locks;
    return block.locks > 0 ? 1 : 0;
  }

  uint32_t flags(void* handle) {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(handle);
    if (it == blocks_.end()) return LMEM_INVALID_HANDLE;
    return it->second.locks & LMEM_LOCKCOUNT;
  }

  size_t size(void* handle) {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(handle);
    return it == blocks_.end() ? 0 : it->second.size;
  }

  size_t sizeAt(const void* address) {
    std::lock_guard lock(mutex_);
    void* key = const_cast<void*>(address);
    if (auto it = blocks_.find(key); it != blocks_.end() && it->second.data == address) return it->second.size;
    auto moved = moveable_data_.find(key);
    return moved == moveable_data_.end() ? VP_BLOCK_SIZE_UNKNOWN : blocks_.at(moved->second).size;
  }

  // A walk over every block: only for calls as rare as an extraction from memory.
  size_t extentAfter(const void* address) {
    const auto* at = static_cast<const unsigned char*>(address);
    std::lock_guard lock(mutex_);
    for (const auto& [handle, block] : blocks_) {
      const auto* data = static_cast<const unsigned char*>(block.data);
      if (at >= data && at < data + block.size) return static_cast<size_t>(data + block.size - at);
    }
    return 0;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<void*, Block> blocks_;
  std::unordered_map<void*, void*> moveable_data_;  // a moveable block's memory -> its handle
};

// Never destroyed: plug-ins and static destructors of other modules may still free blocks
// while the process exits.
HandleTable& table() {
  static HandleTable* instance = new HandleTable;
  return *instance;
}

}  // namespace

namespace vp {

HLOCAL AdoptBlock(uint32_t flags, void* data, size_t size, void (*release)(void*, void*, size_t), void* owner) {
  return table().insert(Block{data, size, (flags & GMEM_MOVEABLE) != 0, 0, release, owner, nullptr});
}

size_t ExtentAfter(const void* address) { return table().extentAfter(address); }

}  // namespace vp

extern "C" {

VP_EXPORT HGLOBAL WINAPI GlobalAlloc(uint32_t flags, size_t bytes) { return table().allocate(flags, bytes); }

VP_EXPORT HGLOBAL WINAPI GlobalFree(HGLOBAL handle) { return table().release(handle) ? nullptr : handle; }

VP_EXPORT HLOCAL WINAPI LocalAlloc(uint32_t flags, size_t bytes) { return table().allocate(flags, bytes); }

VP_EXPORT void* WINAPI LocalLock(HLOCAL handle) { return table().lock(handle); }

VP_EXPORT int32_t WINAPI LocalUnlock(HLOCAL handle) { return table().unlock(handle); }

VP_EXPORT HLOCAL WINAPI LocalFree(HLOCAL handle) { return table().release(handle) ? nullptr : handle; }

VP_EXPORT uint32_t WINAPI LocalFlags(HLOCAL handle) { return table().flags(handle); }

VP_EXPORT size_t WINAPI LocalSize(HLOCAL handle) { return table().size(handle); }

VP_EXPORT size_t WINAPI VpBlockSize(const void* address) { return table().sizeAt(address); }

VP_EXPORT void VpSetBlockSource(const VpBlockSource* source) { g_source.store(source); }

VP_EXPORT void* VpDetachBlock(HLOCAL handle) { return table().detach(handle); }

}  // extern "C"
