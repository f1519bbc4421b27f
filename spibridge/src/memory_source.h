// The address of a memory image that the caller wrote as a decimal number.
#pragma once

#include <cstdint>

namespace spibridge {

// Reads the number as the C library's decimal conversion does: leading white space, an
// optional sign, digits up to the first non-digit, wrapping modulo 2^64, no error reporting.
// A null, empty or non-numeric text gives 0.
uintptr_t ParseMemorySource(const char* text);

}  // namespace spibridge
