// The worker's side of the transfer area: while a call runs, the plug-in's large blocks are
// placed in the free ranges the call names, so that the user takes them over in place instead
// of receiving a copy. Blocks the plug-in keeps after its call stay where they are, and are
// reported as held until it frees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vistelle_platform.h"
#include "vistelle_worker_protocol.h"

namespace spihost {

class Area {
 public:
  // Maps the first `span` bytes of the area; without that mapping blocks come from the heap.
  Area(int fd, size_t span);
  ~Area();
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  // The source the handle table asks for large blocks.
  const VpBlockSource* source() const { return &source_; }

  // Blocks may be placed in the call's free ranges from here until EndCall.
  void BeginCall(const VshCall& call);
  void EndCall();

  // Where a block placed here lies in the area.
  std::optional<uint64_t> OffsetOf(const void* data) const;
  // The user owns the block's range from now on.
  void HandOver(const void* data);
  // Room for `size` bytes copied to the tail after everything placed in this call.
  uint64_t TakeTail(uint64_t size);
  // The ranges the plug-in still holds: offset and size.
  std::vector<std::pair<uint64_t, uint64_t>> Held() const;

 private:
  static void* Allocate(void* self, size_t bytes);
  static void Release(void* self, void* data, size_t bytes);
  std::optional<uint64_t> Place(uint64_t bytes);
  bool Cover(uint64_t end);

  int fd_;
  unsigned char* base_ = nullptr;
  size_t span_ = 0;
  VpBlockSource source_{};
  mutable std::mutex mutex_;
  bool calling_ = false;
  uint64_t hole_next_ = 0, hole_end_ = 0, tail_next_ = 0;
  std::map<uint64_t, uint64_t> live_;  // offset -> size of every block placed and not handed over
};

}  // namespace spihost
