#include "staged_file.h"

namespace writers {

bool StagedFile::Open() {
  file_ = VpStageOpen(target_.c_str(), tag_);
  return file_ != nullptr;
}

StagedFile::Outcome StagedFile::Commit() {
  const int32_t result = VpStageCommit(file_);
  file_ = nullptr;
  switch (result) {
    case VP_STAGE_DONE: return Outcome::kDone;
    case VP_STAGE_RENAME_FAILED: return Outcome::kRenameFailed;
    default: return Outcome::kWriteFailed;
  }
}

}  // namespace writers
