// Memory handles with the Windows flag values. A fixed block's handle is its address; a
// moveable block's handle is the address of a small token owned by this table, so both kinds
// are unique live heap addresses and one table answers for both.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "vistelle_platform.h"

namespace {

struct Block {
  void* data;
  size_t size;
  bool moveable;
  uint32_t locks;
};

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
    void* data = (flags & GMEM_ZEROINIT) ? std::calloc(1, real) : std::malloc(real);
    if (!data) return nullptr;
    const bool moveable = (flags & GMEM_MOVEABLE) != 0;
    void* handle = data;
    if (moveable) {
      handle = new (std::nothrow) MoveableToken{};
      if (!handle) {
        std::free(data);
        return nullptr;
      }
    }
    std::lock_guard lock(mutex_);
    blocks_[handle] = Block{data, bytes, moveable, 0};
    if (moveable) moveable_data_[data] = handle;
    return handle;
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
    std::free(block.data);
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

}  // extern "C"
