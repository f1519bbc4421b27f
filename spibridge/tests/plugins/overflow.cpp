#include <cstdlib>

#include "misbehaving.h"

const char kMisbehaviour[] = "overflow";

namespace {

// Zero, but the compiler cannot know it, so the recursion is neither folded nor bounded.
volatile unsigned g_depth_limit = 0;

__attribute__((noinline)) unsigned Recurse(unsigned depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (g_depth_limit != 0 && depth >= g_depth_limit) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

}  // namespace

void Misbehave() {
  Recurse(0);
  std::abort();
}
