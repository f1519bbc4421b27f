// plugin_folders.h - the plug-in folders of the settings and what the viewer does with them at
// start-up: the first run's folder, the collection's switches, the registration of the chosen
// folders and the switch to automatic unloading once many plug-ins are registered.
#ifndef VISTELLE_PLUGIN_FOLDERS_H
#define VISTELLE_PLUGIN_FOLDERS_H

#include <QList>
#include <QString>

#include <array>
#include <functional>

#include "viewer_settings.h"

class CollectionSusie;

namespace vistelle {

// From this many registered plug-ins on, a start-up with DynamicSPILoad 0 switches to
// automatic unloading and remembers it.
inline constexpr int kAutoUnloadPluginCount = 50;

// Marks the program as run ("Init"/"Run" = "1", on disk at return); true when it had never
// run before.
bool TakeFirstRun();

// The first run's plug-ins: the Susie viewer's plug-in folder becomes folder 1, and plug-ins are
// used when it names one. Saved at once, so that a first run that does not end normally still
// leaves the folder for the next start.
void AdoptSusiePluginFolder(GeneralSettings& general);

// Automatic unloading when DynamicSPILoad is 1; every plug-in asked about a file unless SPIExt
// is 1 (then the extension decides).
void ApplyPluginSwitches(CollectionSusie& plugins, const GeneralSettings& general);

// The folders the settings register, in the order 1, 2, 3: plug-ins are used (UseSPI 1), the
// folder is named and its load flag is set. `index` is 0 to 2; `folder` ends in "/".
struct ChosenPluginFolder {
  int index;
  QString folder;
};
QList<ChosenPluginFolder> ChosenPluginFolders(const GeneralSettings& general);

// The start-up registration: the switches, then each chosen folder with its index as the tag
// ("0" to "2"), its progress going to `caption`; then, with kAutoUnloadPluginCount plug-ins or
// more and DynamicSPILoad 0, DynamicSPILoad becomes 1 and automatic unloading goes on. Which
// folders were registered, by index.
std::array<bool, GeneralSettings::kPluginFolderCount> RegisterPluginFolders(
    CollectionSusie& plugins, GeneralSettings& general, const std::function<void(const QString&)>& caption);

}  // namespace vistelle

#endif
