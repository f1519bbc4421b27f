// Any call-log file reads without harm, and what was read writes back and reads again the same.
#include <QFile>
#include <QList>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "viewer_settings.h"

namespace {

using Values = QList<std::pair<QString, QString>>;
const QString kLog = QStringLiteral("SPI_CALLLOG");

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

Values ReadLog() {
  Values values;
  for (const QString& key : GetSettingKeys(kLog)) values.append({key, GetSettingText(kLog, key)});
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QTemporaryDir config;
  static const bool ready = [] {
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    ReopenSettingsStore();
    SaveSettingText(kLog, QStringLiteral("SPI"), QString());  // makes the folder
    ReopenSettingsStore();
    return true;
  }();
  Check(ready);
  {
    QFile file(CallLogFilePath());
    Check(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
  }
  ReopenSettingsStore();
  const Values read = ReadLog();
  DeleteSetting(kLog);
  if (!read.isEmpty()) SaveSettingTexts(kLog, read);
  ReopenSettingsStore();
  Check(ReadLog() == read);
  return 0;
}
