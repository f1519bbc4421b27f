#include "overwrite_policy.h"

#include "viewer_host.h"

namespace vistelle {

bool OverwritePolicy::AskOverwrite(const QString& path) {
  if (mode_ != kAskUser) return mode_ == kYesToAll;
  const OverwriteAnswer answer = CurrentHost().AskOverwriteQuestion(path);
  if (answer >= kOverwriteYes && answer <= kOverwriteNoToAll) mode_ = answer;
  const bool overwrite = mode_ == kAnsweredYes || mode_ == kYesToAll;
  if (mode_ == kAnsweredYes || mode_ == kAnsweredNo) mode_ = kAskUser;
  return overwrite;
}

OverwritePolicy& OverwritePrompt() {
  static OverwritePolicy instance;
  return instance;
}

}  // namespace vistelle
