#ifndef VISTELLE_WRITERS_STAGED_FILE_H
#define VISTELLE_WRITERS_STAGED_FILE_H

#include <cstdio>
#include <string>
#include <utility>

#include "vistelle_staging.h"

namespace writers {

// A file written under a temporary name in its target's folder and renamed over the target
// only once it is complete. Until Commit succeeds the target is untouched, and the
// temporary file is removed when the object goes away or the process is ended by a signal.
class StagedFile {
 public:
  enum class Outcome { kDone, kWriteFailed, kRenameFailed };

  // `tag` names the writer in the temporary file's name.
  StagedFile(std::string target, const char* tag) : target_(std::move(target)), tag_(tag) {}
  ~StagedFile() { VpStageDiscard(file_); }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the temporary file; false when the folder does not allow it.
  bool Open();
  FILE* Stream() const { return VpStageStream(file_); }
  // Closes the stream and, when every write reached the file, renames it to the target.
  Outcome Commit();

 private:
  std::string target_;
  const char* tag_;
  VpStagedFile* file_ = nullptr;
};

}  // namespace writers

#endif
