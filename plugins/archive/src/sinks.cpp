#include "sinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace archive_plugin {
namespace {

// The interface has no code of its own for a failed write; the file error is the nearest.
constexpr int kWriteFailed = SPI_FILE_READ_ERROR;

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

}  // namespace

MemorySink::~MemorySink() {
  if (block_) LocalFree(block_);
}

int MemorySink::begin(const SpiFileInfo&, std::optional<uint64_t> declared_size) {
  if (!declared_size) return SPI_OK;
  if (*declared_size > kMaxMemoryMember) return SPI_NO_MEMORY;
  declared_ = static_cast<size_t>(*declared_size);
  size_known_ = true;
  block_ = LocalAlloc(LMEM_FIXED, declared_);
  return block_ ? SPI_OK : SPI_NO_MEMORY;
}

int MemorySink::write(const void* data, size_t size) {
  if (!size_known_) {
    if (size > kMaxMemoryMember - growing_.size()) return SPI_NO_MEMORY;
    growing_.insert(growing_.end(), static_cast<const char*>(data), static_cast<const char*>(data) + size);
    return SPI_OK;
  }
  if (size > declared_ - filled_) return SPI_BROKEN_DATA;  // more data than the header said
  std::memcpy(static_cast<char*>(block_) + filled_, data, size);
  filled_ += size;
  return SPI_OK;
}

int MemorySink::finish() {
  if (size_known_) {
    if (filled_ != declared_) return SPI_BROKEN_DATA;
  } else {
    block_ = LocalAlloc(LMEM_FIXED, growing_.size());
    if (!block_) return SPI_NO_MEMORY;
    if (!growing_.empty()) std::memcpy(block_, growing_.data(), growing_.size());
  }
  finished_ = true;
  return SPI_OK;
}

HLOCAL MemorySink::release() {
  if (!finished_) return nullptr;
  HLOCAL block = block_;
  block_ = nullptr;
  return block;
}

FolderSink::~FolderSink() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

int FolderSink::begin(const SpiFileInfo& member, std::optional<uint64_t> declared_size) {
  if (declared_size && *declared_size > kMaxFolderMember) return SPI_NO_MEMORY;
  if (folder_.empty()) return kWriteFailed;
  if (folder_.back() != '/') folder_ += '/';
  const std::string name(member.filename, strnlen(member.filename, sizeof member.filename));
  target_ = folder_ + name;
  std::string pattern = folder_ + "." + name + ".XXXXXX";
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) return kWriteFailed;
  temporary_ = pattern;
  fchmod(fd_, 0644);
  return SPI_OK;
}

int FolderSink::write(const void* data, size_t size) {
  if (size > kMaxFolderMember - written_) return SPI_NO_MEMORY;
  if (!writeAll(fd_, static_cast<const char*>(data), size)) return kWriteFailed;
  written_ += size;
  return SPI_OK;
}

int FolderSink::finish() {
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0 || std::rename(temporary_.c_str(), target_.c_str()) != 0) return kWriteFailed;
  temporary_.clear();
  return SPI_OK;
}

}  // namespace archive_plugin
