// What the rest of the platform layer may do with the handle table beyond its public functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vistelle_platform.h"

namespace vp {

// Makes a live block of `size` bytes over memory that is already there; freeing the block
// calls release(owner, data, size) instead of the heap. nullptr (release called) on failure.
HLOCAL AdoptBlock(uint32_t flags, void* data, size_t size, void (*release)(void* owner, void* data, size_t size),
                  void* owner);

// Bytes from `address` to the end of the live block whose memory holds it; 0 when none does.
size_t ExtentAfter(const void* address);

}  // namespace vp
