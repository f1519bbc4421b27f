// control_bar.h - how the main window and the control bar (frmControl) call each other.
//
// The control bar holds a list of pictures, the members of one archive or a single picture,
// steps through it and plays it as a slide show. It shows each entry through the main window's
// ViewPicture and writes the main window's caption through the current host (viewer_host.h).
// The main window hands it lists (command line, open dialog, drops, archives), asks it to look
// its archive up again after the plug-in set changed, and waits for its timer step to return
// before it ends the program.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

#include "picture_list.h"

class QWidget;

namespace vistelle {

// What the main window needs of the control bar.
class ControlBar {
 public:
  virtual ~ControlBar() = default;
  // Opens the bar with `files` in their order: several paths form a plain list; one path is an
  // archive (its members are listed) or a single picture. `pluginIndex` from 1 to the number of
  // registered plug-ins names a plug-in already known to read the one file; any other value
  // means none is known. When the bar is open already, `replace` 0 leaves it unchanged and
  // fails, any other value closes it and builds it anew. 0 on success, -1 on failure.
  virtual int32_t LoadControlBar(const QStringList& files, int32_t replace, int32_t pluginIndex) = 0;
  // Looks the archive of an archive list up again in the plug-in collection after the plug-in
  // set has changed, and closes the bar when no plug-in reads it any more. 0, or -1 when the
  // bar was closed.
  virtual int32_t ResetSPI() = 0;
  // True while the bar is open.
  virtual bool IsLoaded() const = 0;
  // True while the bar's own timer step is running (it may be inside a picture decode).
  virtual bool Busy() const = 0;
  // Closes the bar, saving its position and roll state; nothing when it is closed.
  virtual void Unload() = 0;
  // The next (1) or previous (-1) entry, as the bar's own step buttons; nothing when closed.
  virtual void StepEntry(int) {}
  // The bar's delete of the chosen entries, with its question; nothing when closed.
  virtual void DeleteChosen() {}
};

// The control bar of the program, a tool window above `owner`, that shows its pictures through
// `viewer`. An empty `clock` uses the system's monotonic clock.
std::unique_ptr<ControlBar> CreateControlBar(PictureViewer& viewer, QWidget* owner, MillisecondClock clock = {});

}  // namespace vistelle
