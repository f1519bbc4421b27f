#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "vistelle_platform.h"

TEST(Memory, FixedBlockHandleIsItsAddressAndZeroFilled) {
  HGLOBAL block = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, 4096);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(LocalLock(block), block);
  EXPECT_EQ(LocalSize(block), 4096u);
  EXPECT_EQ(LocalFlags(block), 0u);
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(LocalUnlock(block), 0);
  // A fixed global block is released by LocalFree too.
  EXPECT_EQ(LocalFree(block), nullptr);
  EXPECT_EQ(LocalFlags(block), LMEM_INVALID_HANDLE);
}

TEST(Memory, MoveableBlockCountsLocks) {
  HLOCAL handle = LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, 10);
  ASSERT_NE(handle, nullptr);
  void* address = LocalLock(handle);
  ASSERT_NE(address, nullptr);
  EXPECT_NE(address, handle);
  EXPECT_EQ(LocalLock(handle), address);
  EXPECT_EQ(LocalFlags(handle), 2u);
  EXPECT_EQ(LocalUnlock(handle), 1);
  EXPECT_EQ(LocalUnlock(handle), 0);
  EXPECT_EQ(LocalFlags(handle), 0u);
  EXPECT_EQ(LocalSize(handle), 10u);
  // The address of a moveable block is not a handle.
  EXPECT_EQ(LocalFlags(address), LMEM_INVALID_HANDLE);
  EXPECT_EQ(LocalFree(handle), nullptr);
}

TEST(Memory, DeadAndForeignValuesAreInvalidWithoutTouchingMemory) {
  int on_stack = 0;
  void* values[] = {nullptr, &on_stack, reinterpret_cast<void*>(0x10), reinterpret_cast<void*>(~uintptr_t{0})};
  for (void* value : values) {
    EXPECT_EQ(LocalFlags(value), LMEM_INVALID_HANDLE);
    EXPECT_EQ(LocalSize(value), 0u);
    EXPECT_EQ(LocalLock(value), nullptr);
    EXPECT_EQ(LocalFree(value), value);
    EXPECT_EQ(GlobalFree(value), value);
  }
  HLOCAL handle = LocalAlloc(LPTR, 8);
  ASSERT_EQ(LocalFree(handle), nullptr);
  EXPECT_EQ(LocalFree(handle), handle) << "a second free is refused";
}

TEST(Memory, ZeroSizeBlocksAreDistinctAndLive) {
  HLOCAL a = LocalAlloc(LPTR, 0);
  HLOCAL b = LocalAlloc(LPTR, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(LocalSize(a), 0u);
  EXPECT_EQ(LocalFlags(a), 0u);
  LocalFree(a);
  LocalFree(b);
}

TEST(Memory, AbsurdSizeFailsCleanly) { EXPECT_EQ(GlobalAlloc(GPTR, SIZE_MAX / 2), nullptr); }

TEST(Memory, ThreadsAllocateAndFreeConcurrently) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5000; ++i) {
        HLOCAL h = LocalAlloc((i & 1) ? LHND : LPTR, static_cast<size_t>(i % 97 + t));
        ASSERT_NE(h, nullptr);
        std::memset(LocalLock(h), 0xAB, LocalSize(h));
        LocalUnlock(h);
        ASSERT_EQ(LocalFree(h), nullptr);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(Memory, BlockSizeAnswersForTheAddressAPictureIsHandedOverBy) {
  HLOCAL fixed = LocalAlloc(LPTR, 48);
  HLOCAL moveable = LocalAlloc(LHND, 104);
  void* moved = LocalLock(moveable);
  HLOCAL empty = LocalAlloc(LPTR, 0);
  int on_stack = 0;
  EXPECT_EQ(VpBlockSize(fixed), 48u);
  EXPECT_EQ(VpBlockSize(moved), 104u);
  EXPECT_EQ(VpBlockSize(moveable), VP_BLOCK_SIZE_UNKNOWN) << "a moveable block's handle is no address of its memory";
  EXPECT_EQ(VpBlockSize(static_cast<char*>(fixed) + 4), VP_BLOCK_SIZE_UNKNOWN) << "only the start of a block counts";
  EXPECT_EQ(VpBlockSize(&on_stack), VP_BLOCK_SIZE_UNKNOWN);
  EXPECT_EQ(VpBlockSize(empty), 0u) << "an empty block holds nothing, which is a size too";
  ASSERT_EQ(LocalFree(empty), nullptr);
  LocalUnlock(moveable);
  ASSERT_EQ(LocalFree(moveable), nullptr);
  ASSERT_EQ(LocalFree(fixed), nullptr);
  EXPECT_EQ(VpBlockSize(moved), VP_BLOCK_SIZE_UNKNOWN);
  EXPECT_EQ(VpBlockSize(fixed), VP_BLOCK_SIZE_UNKNOWN);
}

namespace {

size_t ResidentPages(const void* data, size_t bytes) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  const size_t length = reinterpret_cast<uintptr_t>(data) + bytes - begin;
  std::vector<unsigned char> states((length + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(begin), length, states.data()) != 0) return 0;
  size_t resident = 0;
  for (unsigned char state : states) resident += state & 1;
  return resident;
}

}  // namespace

TEST(Memory, ALargeFreshBlockIsFaultedInWhileItsCallerFillsIt) {
  constexpr size_t kBytes = size_t{64} << 20;
  constexpr size_t kWritten = size_t{8} << 20;
  HLOCAL block = LocalAlloc(LPTR, kBytes);
  ASSERT_NE(block, nullptr);
  auto* bytes = static_cast<unsigned char*>(block);
  // The caller writes from the start while the pages come in from the end.
  for (size_t i = 0; i < kWritten; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  const size_t pages = kBytes / static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ResidentPages(bytes, kBytes) < pages && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(ResidentPages(bytes, kBytes), pages) << "the untouched pages never came in";
  for (size_t i = 0; i < kWritten; ++i) ASSERT_EQ(bytes[i], static_cast<unsigned char>(i * 7 + 1)) << i;
  for (size_t i = kWritten; i < kBytes; i += 4093) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(LocalFree(block), nullptr);
}

TEST(Memory, LargeBlocksFreedOrTakenAtOnceStopTheirFaultingIn) {
  for (int round = 0; round < 20; ++round) {
    HLOCAL freed = LocalAlloc(LPTR, size_t{48} << 20);
    ASSERT_NE(freed, nullptr);
    ASSERT_EQ(LocalFree(freed), nullptr);
    HLOCAL taken = LocalAlloc(LPTR, size_t{48} << 20);
    ASSERT_NE(taken, nullptr);
    void* memory = VpDetachBlock(taken);
    ASSERT_EQ(memory, taken);
    std::free(memory);
  }
}

TEST(Memory, BlocksThatMayNeverBeFilledAreNotFaultedIn) {
  struct Case {
    uint32_t flags;
    size_t bytes;
    const char* what;
  };
  for (const Case& c : {Case{LMEM_FIXED, size_t{32} << 20, "asked for without zero fill, as a declared size is"},
                        Case{LPTR, size_t{256} << 20, "larger than any picture it helps"}}) {
    HLOCAL block = LocalAlloc(c.flags, c.bytes);
    ASSERT_NE(block, nullptr) << c.what;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t pages = c.bytes / static_cast<size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_LT(ResidentPages(block, c.bytes), pages / 100) << c.what;
    EXPECT_EQ(LocalFree(block), nullptr);
  }
}

// A forked copy has the block but not the thread that faulted it in; freeing the block there
// must leave the copy's own threads alone. The fork waits until the pages are in, so that no
// thread of this process is inside the allocator as it forks.
TEST(Memory, AForkedCopyFreesALargeBlockWithoutTouchingItsOwnThreads) {
  constexpr size_t kBytes = size_t{32} << 20;
  HLOCAL block = LocalAlloc(LPTR, kBytes);
  ASSERT_NE(block, nullptr);
  const size_t pages = kBytes / static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ResidentPages(block, kBytes) < pages && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool joined = false;
    try {
      std::thread own([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
      LocalFree(block);
      own.join();
      joined = true;
    } catch (...) {
    }
    _exit(joined ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(LocalFree(block), nullptr);
}
