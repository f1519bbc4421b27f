// The two destinations of an extracted member: a local memory block, or a file in a folder.
#pragma once

#include <string>
#include <vector>

#include "members.h"

namespace archive_plugin {

// Collects the member in a fixed local memory block of at most kMaxMemoryMember bytes.
class MemorySink : public MemberSink {
 public:
  ~MemorySink() override;
  int begin(const SpiFileInfo& member, std::optional<uint64_t> declared_size) override;
  int write(const void* data, size_t size) override;
  int finish() override;
  // The finished block; the caller owns it from here.
  HLOCAL release();

 private:
  HLOCAL block_ = nullptr;
  size_t declared_ = 0;
  size_t filled_ = 0;
  bool size_known_ = false;
  std::vector<char> growing_;  // for members whose size the archive does not state
  bool finished_ = false;
};

// Writes the member as folder/name, where name is the member's listed (safe) file name. The
// bytes go to a temporary file first that is renamed into place once the member is whole, so
// an existing link of that name is replaced, never followed, and a failed or cancelled
// extraction leaves nothing behind.
class FolderSink : public MemberSink {
 public:
  explicit FolderSink(std::string folder) : folder_(std::move(folder)) {}
  ~FolderSink() override;
  int begin(const SpiFileInfo& member, std::optional<uint64_t> declared_size) override;
  int write(const void* data, size_t size) override;
  int finish() override;

 private:
  std::string folder_;
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  uint64_t written_ = 0;
};

}  // namespace archive_plugin
