// The archive file of the last extraction, kept open for the next one. The viewer extracts the
// members of an archive one GetFile call at a time, in their order; reading each from the start
// would make the whole extraction cost the square of the member count.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>

#include "members.h"

namespace archive_plugin {

// What tells one archive file from another, or from the same file changed since.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  int64_t offset = 0;  // where the archive begins in the file
  bool operator==(const FileIdentity& other) const;
};

FileIdentity identityOf(const struct stat& info, int64_t offset);

// The kept archive when it is `identity` and can still reach `ordinal`; else nullptr. The caller
// owns it until it gives it back, so that threads never share one reader.
std::unique_ptr<OpenArchive> takeKeptArchive(const FileIdentity& identity, uint32_t ordinal);

// Keeps `archive` for the next call, in place of the one kept before.
void keepArchive(const FileIdentity& identity, std::unique_ptr<OpenArchive> archive);

}  // namespace archive_plugin
