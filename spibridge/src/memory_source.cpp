#include "memory_source.h"

namespace spibridge {

namespace {

bool IsCSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

uintptr_t ParseMemorySource(const char* text) {
  if (!text) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (IsCSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint64_t value = 0;  // unsigned, so that overflow wraps as the conversion's callers expect
  for (; IsDigit(*p); ++p) value = value * 10u + (*p - '0');
  return static_cast<uintptr_t>(negative ? 0u - value : value);
}

}  // namespace spibridge
