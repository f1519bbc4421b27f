#include <gtest/gtest.h>

#include <cstring>

#include "viewer_spi_support.h"
#include "viewer_test_support.h"

namespace {

TEST(LocalHandles, FreeUnlocksEveryLockThenFreesAndClearsTheHandle) {
  HLOCAL handle = LocalAlloc(LMEM_MOVEABLE, 64);
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(LockLocalHandle(handle), nullptr);
  ASSERT_NE(LockLocalHandle(handle), nullptr);
  ASSERT_EQ(LocalFlags(handle) & LMEM_LOCKCOUNT, 2u);
  HLOCAL copy = handle;
  EXPECT_EQ(FreeLocalHandle(handle), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_FALSE(IsValidLocalHandle(copy));
  // A second free through a stale copy only forgets it.
  EXPECT_EQ(FreeLocalHandle(copy), 0);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(FreeLocalHandle(copy), 1);
}

TEST(LocalHandles, FixedBlocksOfBothFamiliesAreFreed) {
  for (HLOCAL handle : {LocalAlloc(LPTR, 16), GlobalAlloc(GPTR, 16)}) {
    ASSERT_TRUE(IsValidLocalHandle(handle));
    EXPECT_EQ(GetLocalHandleSize(handle), 16);
    EXPECT_EQ(FreeLocalHandle(handle), 0);
    EXPECT_EQ(handle, nullptr);
  }
}

TEST(LocalHandles, InvalidHandlesAreAnsweredWithoutTouchingMemory) {
  int notABlock = 0;
  HLOCAL bogus = &notABlock;
  for (HLOCAL handle : {HLOCAL{nullptr}, bogus}) {
    EXPECT_FALSE(IsValidLocalHandle(handle));
    EXPECT_EQ(LockLocalHandle(handle), nullptr);
    EXPECT_EQ(UnlockLocalHandle(handle), -1);
    EXPECT_EQ(GetLocalHandleSize(handle), -1);
  }
  EXPECT_EQ(notABlock, 0);
}

TEST(LocalHandles, LockAndUnlockFollowTheLockCount) {
  HLOCAL handle = LocalAlloc(LHND, 8);
  EXPECT_EQ(UnlockLocalHandle(handle), -1);  // not locked yet
  auto* bytes = static_cast<unsigned char*>(LockLocalHandle(handle));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::memcmp(bytes, "\0\0\0\0\0\0\0\0", 8), 0);
  LockLocalHandle(handle);
  EXPECT_NE(UnlockLocalHandle(handle), 0);  // still locked once
  EXPECT_EQ(UnlockLocalHandle(handle), 0);
  EXPECT_EQ(UnlockLocalHandle(handle), -1);
  EXPECT_EQ(FreeLocalHandle(handle), 0);
}

}  // namespace
