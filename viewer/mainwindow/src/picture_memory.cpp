#include "picture_memory.h"

#include <malloc.h>
#include <sys/prctl.h>

namespace {

// Blocks up to this size come from the heap, and this much free memory at its top stays there:
// a 64-megapixel picture in 32 bits.
constexpr int kPictureHeapBytes = 256 * 1024 * 1024;

}  // namespace

void KeepPictureMemoryInHeap() {
  mallopt(M_MMAP_THRESHOLD, kPictureHeapBytes);
  mallopt(M_TRIM_THRESHOLD, kPictureHeapBytes);
  // One heap for every thread: a block freed into the heap of the thread that loaded the
  // picture would stay there, out of reach of the window's next picture.
  mallopt(M_ARENA_MAX, 1);
}

void UseSmallPages() { prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); }
