// A member that would convert into a file of its own name is moved aside first, to a name of
// the run's own in its folder: ".cvt_member_<process id>_<n>_<name>". The process id tells a
// later run which of them an ended (killed) process left behind.
#pragma once

#include <QString>

namespace vistelle {

// A name in `folder` (with a trailing "/") that nothing has yet, for `memberName`; its
// extension is kept so that the plug-ins still know the file by its name.
QString MemberAsideName(const QString& folder, const QString& memberName);

// Removes from `folder` the asides of processes that no longer run, and those of this process
// but the one in hand (an earlier process with the same id).
void RemoveStaleAsides(const QString& folder);

// The aside in hand, "" for none; RemoveAsideInHand removes it.
void HoldAside(const QString& path);
// For a handler of SIGTERM or SIGINT: removes the aside in hand (only async-signal-safe calls).
void RemoveAsideInHand();

}  // namespace vistelle
