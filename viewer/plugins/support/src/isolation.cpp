// How plug-ins run, from the "Plugins" settings: the platform layer hears it once at start-up,
// before the first plug-in is loaded.
#include <QFile>
#include <QFileInfo>

#include "viewer_settings.h"
#include "viewer_spi_support.h"
#include "vistelle_platform.h"

QString PluginErrorLogPath() {
  return QFileInfo(SettingsFilePath()).path() + QStringLiteral("/plugin-errors.log");
}

void ConfigurePluginIsolation(bool isolate) {
  const QString group = QStringLiteral("Plugins");
  const int32_t mode = isolate ? VP_ISOLATE_PLUGINS : GetSettingInt32(group, QStringLiteral("Isolation"));
  const int32_t timeout = GetSettingInt32(group, QStringLiteral("PluginTimeout"));
  VpConfigureIsolation(mode, timeout, QFile::encodeName(PluginErrorLogPath()).constData());
}
