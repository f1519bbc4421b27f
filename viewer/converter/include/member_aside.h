// A member that would convert into a file of its own name is moved aside first, to a temporary
// name of the platform's shape in its folder ("." "cvt_member" "-" owner "-" serial "_" name):
// the owner process in the name tells a later run which asides a killed process left behind.
#pragma once

#include <QString>

namespace vistelle {

// A name in `folder` (with a trailing "/") that nothing has yet, for `memberName`; the member's
// extension is kept so that the plug-ins still know the file by its name.
QString MemberAsideName(const QString& folder, const QString& memberName);

// Removes from `folder` the temporary files of processes that no longer run.
void RemoveStaleAsides(const QString& folder);

// The aside in hand, removed when a signal ends the process; "" for none.
void HoldAside(const QString& path);

}  // namespace vistelle
