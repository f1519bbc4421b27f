#include "reader_cache.h"

#include <mutex>

namespace archive_plugin {
namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

struct Kept {
  std::mutex lock;
  FileIdentity identity;
  std::unique_ptr<OpenArchive> archive;
};

Kept& kept() {
  static Kept slot;
  return slot;
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size && offset == other.offset &&
         sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

FileIdentity identityOf(const struct stat& info, int64_t offset) {
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim, offset};
}

std::unique_ptr<OpenArchive> takeKeptArchive(const FileIdentity& identity, uint32_t ordinal) {
  std::unique_ptr<OpenArchive> taken;
  {
    Kept& slot = kept();
    const std::lock_guard<std::mutex> hold(slot.lock);
    if (slot.archive && slot.identity == identity) taken = std::move(slot.archive);
  }
  // A member behind the reader needs a fresh one; this one is closed outside the lock.
  if (taken && taken->nextOrdinal() > ordinal) taken.reset();
  return taken;
}

void keepArchive(const FileIdentity& identity, std::unique_ptr<OpenArchive> archive) {
  Kept& slot = kept();
  std::unique_lock<std::mutex> hold(slot.lock);
  slot.identity = identity;
  std::swap(slot.archive, archive);
  hold.unlock();
}

}  // namespace archive_plugin
