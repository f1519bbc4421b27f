// Folders made inside a folder of the run's own (an expansion folder, a member's folder) one
// component at a time, so that a link planted there never takes a member or a converted
// picture elsewhere.
#pragma once

#include <QString>

namespace vistelle {

enum class InsideFolder {
  kReady,        // every component is a real folder now
  kLink,         // a component is a link (or ".."): not followed
  kFailed,       // a component cannot be made (a file in the way, no permission)
};

// Makes the folders of `relative` ("a/b/c") under the existing folder `root`. The root itself
// is taken as it is: it is the user's target folder or a folder checked before.
InsideFolder MakeFolderInside(const QString& root, const QString& relative);

// Clears the way for a file the run is about to write at `path`: whatever is there and is no
// folder (a link, a named pipe, a second name of another file) is removed, so the new file
// never reaches anything through it. False when a folder is in the way.
bool ClearFileName(const QString& path);

}  // namespace vistelle
