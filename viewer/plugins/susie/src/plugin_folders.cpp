#include "plugin_folders.h"

#include "CollectionSusie.h"
#include "viewer_paths.h"

namespace vistelle {

bool TakeFirstRun() {
  const QString section = QStringLiteral("Init");
  const QString key = QStringLiteral("Run");
  const QString marker = GetSettingText(section, key);
  // A marker that already stands is not written again: a save rewrites the whole file.
  if (marker == QLatin1String("1")) return false;
  SaveSettingText(section, key, QStringLiteral("1"));
  SyncSettings();
  return marker.isEmpty();
}

void AdoptSusiePluginFolder(GeneralSettings& general) {
  general.SPIFolder_1 = GetSusiePluginFolder();
  if (!general.SPIFolder_1.isEmpty()) general.UseSPI = 1;
  SaveGeneralSettings(general);
}

void ApplyPluginSwitches(CollectionSusie& plugins, const GeneralSettings& general) {
  plugins.setAutoUnload(general.DynamicSPILoad == 1);
  plugins.setScanAllSPI(general.SPIExt != 1);
}

QList<ChosenPluginFolder> ChosenPluginFolders(const GeneralSettings& general) {
  QList<ChosenPluginFolder> chosen;
  if (general.UseSPI != 1) return chosen;
  for (int k = 0; k < GeneralSettings::kPluginFolderCount; ++k) {
    if (general.LoadSPI(k) && !general.SPIFolder(k).isEmpty()) chosen.append({k, AddPathSeparator(general.SPIFolder(k))});
  }
  return chosen;
}

std::array<bool, GeneralSettings::kPluginFolderCount> RegisterPluginFolders(
    CollectionSusie& plugins, GeneralSettings& general, const std::function<void(const QString&)>& caption) {
  ApplyPluginSwitches(plugins, general);
  std::array<bool, GeneralSettings::kPluginFolderCount> registered{};
  for (const ChosenPluginFolder& chosen : ChosenPluginFolders(general)) {
    plugins.AddSPI(chosen.folder, caption, QString::number(chosen.index));
    registered[chosen.index] = true;
  }
  if (plugins.count() >= kAutoUnloadPluginCount && general.DynamicSPILoad == 0) {
    general.DynamicSPILoad = 1;
    plugins.setAutoUnload(true);
  }
  return registered;
}

}  // namespace vistelle
