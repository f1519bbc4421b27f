// Whether an existing target file may be replaced.
//
// The mode outlives every question: outside conversion runs it is 2 (overwrite without asking);
// a run sets it to -1 at its start, so that each existing target is asked about, and to 2 at its
// end. "Yes to all" and "no to all" hold until the run ends.
#pragma once

#include <QString>

#include <cstdint>

namespace vistelle {

enum OverwriteMode : int32_t {
  kAskUser = -1,
  kAnsweredYes = 0,   // only until the question returns
  kAnsweredNo = 1,    // only until the question returns
  kYesToAll = 2,
  kNoToAll = 3,
};

class OverwritePolicy {
 public:
  void SetOverwriteMode(int32_t mode) { mode_ = mode; }
  int32_t Mode() const { return mode_; }

  // True when `path` may be overwritten. Asks through the current host when the mode is -1;
  // closing the question without an answer counts as No for this file only.
  bool AskOverwrite(const QString& path);

 private:
  int32_t mode_ = kYesToAll;
};

// The single instance that the picture routines and the conversion run share.
OverwritePolicy& OverwritePrompt();

}  // namespace vistelle
