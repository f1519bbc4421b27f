#include "staged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace writers {
namespace {

constexpr int kNameAttempts = 100;

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A short name of its own, so that a target whose name is already at the length limit
// still gets a temporary file; the dot keeps it out of ordinary folder listings.
std::string TemporaryName(const std::string& folder, const char* tag) {
  static std::atomic<unsigned> serial{0};
  char name[48];
  std::snprintf(name, sizeof name, ".%.16s-%ld-%u.tmp", tag, long(getpid()), serial++);
  return folder + name;
}

}  // namespace

StagedFile::StagedFile(std::string target, const char* tag) : target_(std::move(target)), tag_(tag) {}

StagedFile::~StagedFile() {
  if (stream_) fclose(stream_);
  if (!temp_.empty() && !committed_) unlink(temp_.c_str());
}

bool StagedFile::Open() {
  const std::string folder = FolderOf(target_);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = TemporaryName(folder, tag_);
    // O_EXCL never reuses a file that is already there; mode 0666 lets the umask decide.
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    temp_ = std::move(name);
    stream_ = fdopen(fd, "wb");
    if (!stream_) close(fd);
    return stream_ != nullptr;
  }
  return false;
}

StagedFile::Outcome StagedFile::Commit() {
  const bool stream_failed = ferror(stream_) != 0;
  const bool close_failed = fclose(stream_) != 0;
  stream_ = nullptr;
  if (stream_failed || close_failed) return Outcome::kWriteFailed;
  if (rename(temp_.c_str(), target_.c_str()) != 0) return Outcome::kRenameFailed;
  committed_ = true;
  return Outcome::kDone;
}

}  // namespace writers
