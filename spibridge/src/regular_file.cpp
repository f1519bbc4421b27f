#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace spibridge {

FilePtr OpenRegularFile(const char* name) {
  if (!name || !*name) return nullptr;
  // O_NONBLOCK keeps a named pipe from blocking the open; it is refused just after.
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return nullptr;
  }
  FilePtr file(fdopen(fd, "rb"));
  if (!file) close(fd);
  return file;
}

long long FileSize(std::FILE* file) {
  struct stat status {};
  if (fstat(fileno(file), &status) != 0) return -1;
  return static_cast<long long>(status.st_size);
}

size_t ReadUpTo(std::FILE* file, void* buffer, size_t capacity) {
  return std::fread(buffer, 1, capacity, file);
}

}  // namespace spibridge
