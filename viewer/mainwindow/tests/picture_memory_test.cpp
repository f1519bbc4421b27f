#include "picture_memory.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr size_t kPicture = 36'000'000;  // a 12-megapixel photo in 24 bits

size_t HeapBytes() { return mallinfo2().arena; }

// Its own program: the heap's settings hold for the whole process.
TEST(PictureMemory, APictureLoadedOnAnotherThreadLeavesItsMemoryToTheNextPicture) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has heaps of its own";
#endif
  KeepPictureMemoryInHeap();
  void* first = nullptr;
  std::thread loader([&] {
    first = std::calloc(1, kPicture);
    if (first) std::memset(first, 1, kPicture);
  });
  loader.join();
  ASSERT_NE(first, nullptr);
  const size_t withFirst = HeapBytes();
  EXPECT_GE(withFirst, kPicture) << "the block comes from the heap, not from a mapping of its own";
  std::free(first);
  void* second = std::calloc(1, kPicture);
  ASSERT_NE(second, nullptr);
  std::memset(second, 2, kPicture);
  EXPECT_LT(HeapBytes(), withFirst + kPicture / 2) << "the second picture reuses the first one's memory";
  std::free(second);
}

}  // namespace
