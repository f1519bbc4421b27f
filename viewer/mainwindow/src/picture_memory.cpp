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
}

void UseSmallPages() { prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); }
