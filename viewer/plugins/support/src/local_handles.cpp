#include "viewer_spi_support.h"

namespace {

// LocalFlags bits beyond the lock count.
constexpr uint32_t kLockCountMask = 0x00FF;
constexpr uint32_t kFreeDirectly = 0x0F00;  // all of bits 8..11: release without unlocking
constexpr uint32_t kInvalidOrDiscarded = 0x1000;

bool FreedDirectly(uint32_t flags) { return (flags & kFreeDirectly) == kFreeDirectly; }

}  // namespace

bool IsValidLocalHandle(HLOCAL handle) {
  return handle != nullptr && LocalFlags(handle) < kInvalidOrDiscarded;
}

void* LockLocalHandle(HLOCAL handle) {
  if (!IsValidLocalHandle(handle)) return nullptr;
  return LocalLock(handle);
}

int32_t UnlockLocalHandle(HLOCAL handle) {
  if (!IsValidLocalHandle(handle) || (LocalFlags(handle) & kLockCountMask) == 0) return -1;
  return LocalUnlock(handle);
}

int32_t FreeLocalHandle(HLOCAL& handle) {
  if (handle == nullptr) return 1;
  const uint32_t flags = LocalFlags(handle);
  // A dead handle is only forgotten: freeing it again could release someone else's block.
  if (flags >= kInvalidOrDiscarded) {
    handle = nullptr;
    return 0;
  }
  if (FreedDirectly(flags)) {
    LocalFree(handle);
    handle = nullptr;
    return 0;
  }
  for (uint32_t locks = flags & kLockCountMask; locks > 0; --locks) {
    if (LocalUnlock(handle) == 0) break;
    if (FreedDirectly(LocalFlags(handle))) break;
  }
  if (IsValidLocalHandle(handle)) LocalFree(handle);
  if (IsValidLocalHandle(handle)) return -1;
  handle = nullptr;
  return 0;
}

int64_t GetLocalHandleSize(HLOCAL handle) {
  if (!IsValidLocalHandle(handle)) return -1;
  return static_cast<int64_t>(LocalSize(handle));
}
