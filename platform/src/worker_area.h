// The user's side of a worker's transfer area (one shared memory file per isolated module).
// The area is mapped here once; blocks the worker hands back in it become blocks of this
// process in place, so a large picture is never copied, and the pages of a freed block serve
// the next call again. The area is shared out from here: each call is told which ranges are
// free, so that no block lands on a range that a block of this process or the worker still
// uses. Blocks made here keep the area alive after the module is gone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vistelle_platform.h"
#include "vistelle_worker_protocol.h"

namespace vp::worker {

class TransferArea : public std::enable_shared_from_this<TransferArea> {
 public:
  // nullptr when no shared memory file can be made. With `fd`, the area is that file (a
  // worker that cannot inherit descriptors opens it by name); it is closed with the area.
  static std::shared_ptr<TransferArea> Create(int fd = -1);
  ~TransferArea();
  TransferArea(const TransferArea&) = delete;
  TransferArea& operator=(const TransferArea&) = delete;

  int fd() const { return fd_; }

  // Fills the call's free ranges and writes its memory image (if any) at source_offset;
  // false when the image cannot be written. A call is running until Finish.
  bool Prepare(const void* image, uint64_t image_size, VshCall& call);
  // Checks an answer's blocks in the area (handed back and held): aligned, inside the file, no
  // two overlapping and none on a block of this process. The held ranges are then reserved.
  bool Accept(const std::vector<VshBlock>& placed);
  // This process's block for a block of the area that Accept passed; nullptr without memory.
  HLOCAL Take(const VshBlock& block);
  // The call is over: blocks freed meanwhile may give their pages back.
  void Finish();
  // A worker that ends holds nothing any more.
  void WorkerEnded();

 private:
  TransferArea(int fd, unsigned char* base, size_t span) : fd_(fd), base_(base), span_(span) {}
  static void Release(void* owner, void* data, size_t size);
  std::vector<std::pair<uint64_t, uint64_t>> InUse() const;
  void TrimIfIdle();
  HLOCAL Copy(const VshBlock& block);

  const int fd_;
  unsigned char* const base_;  // nullptr when the area could not be mapped: blocks are copied
  const size_t span_;
  std::mutex mutex_;
  bool calling_ = false;
  bool grown_ = false;  // free pages may have grown since the last trim
  uint64_t last_need_ = 0;
  std::map<uint64_t, uint64_t> taken_;               // offset -> size of this process's blocks
  std::vector<std::pair<uint64_t, uint64_t>> held_;  // the worker's ranges
};

}  // namespace vp::worker
