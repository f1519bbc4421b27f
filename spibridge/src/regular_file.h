// Reading the files that callers name: only regular files are opened, so that a folder or a
// named pipe is refused at once instead of failing late or blocking the caller.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

namespace spibridge {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The file opened for binary reading, or null when it is missing, unreadable or not regular.
FilePtr OpenRegularFile(const char* name);
// The size of an open file in bytes, or -1 when it cannot be told.
long long FileSize(std::FILE* file);
// Reads up to `capacity` bytes; returns how many were read.
size_t ReadUpTo(std::FILE* file, void* buffer, size_t capacity);

}  // namespace spibridge
