// Allocates 256 MiB after 256 MiB and keeps every block, until the allocator gives up.
#include <cstddef>
#include <new>
#include <vector>

#include "misbehaving.h"

const char kMisbehaviour[] = "allocate";
void Misbehave() {
  std::vector<char*> kept;
  for (;;) kept.push_back(new char[std::size_t{256} << 20]);
}
