#include <QDateTime>
#include <QFileInfo>

#include <limits>

#include "viewer_settings.h"
#include "viewer_spi_support.h"

namespace {

const QString kCallLog = QStringLiteral("SPI_CALLLOG");
const QString kFunction = QStringLiteral("Function");
const QString kSpi = QStringLiteral("SPI");
const QString kFile = QStringLiteral("File");
const QString kTotal = QStringLiteral("Total");
const QString kDateTime = QStringLiteral("SPI_DATETIME");

int32_t ReadCounter(const QString& section, const QString& name) {
  return ParseInt32(GetSettingText(section, name, QStringLiteral("0"))).value_or(0);
}

void Increment(const QString& section, const QString& name) {
  const int32_t count = ReadCounter(section, name);
  const int32_t next = count == std::numeric_limits<int32_t>::max() ? count : count + 1;
  SaveSettingText(section, name, QString::number(next));
}

// Counts one fault of `function` (when named) and the plug-in's total; on disk at return.
void CountFault(const QString& spi, const QString& function) {
  const QString section = ErrorLogSection(spi);
  if (!function.isEmpty()) Increment(section, function);
  Increment(section, kTotal);
  SyncSettings();
}

}  // namespace

void WriteCallLog(const QString& function, const QString& spi, const QString& file) {
  SaveSettingTexts(kCallLog, {{kFunction, function}, {kSpi, GetFileNamePart(spi)}, {kFile, file}});
}

void DeleteCallLog() { DeleteSetting(kCallLog); }

bool CountInterruptedCall() {
  const QString spi = GetSettingText(kCallLog, kSpi);
  if (spi.isEmpty()) return false;
  // Counted before the log is blanked: dying in between counts the crash twice rather than
  // forgetting it.
  CountFault(spi, GetSettingText(kCallLog, kFunction));
  SaveSettingTexts(kCallLog, {{kSpi, QString()}, {kFunction, QString()}, {kFile, QString()}});
  return true;
}

QString ErrorLogSection(const QString& spi) {
  return QStringLiteral("SPI_ERRORLOG_") + GetFileNamePart(spi);
}

int32_t SpiSEHError(const QString& spi, const QString& function) {
  CountFault(spi, function);
  return 0;
}

int32_t ErrorCount(const QString& spi, const QString& function) {
  return ReadCounter(ErrorLogSection(spi), function.isEmpty() ? kTotal : function);
}

bool RecordPluginDateTime(const QString& pluginPath) {
  const QFileInfo info(pluginPath);
  if (!info.exists()) return false;
  const QString stamp = info.lastModified().toUTC().toString(Qt::ISODateWithMs);
  const QString name = info.fileName();
  if (GetSettingText(kDateTime, name) == stamp) return false;
  SaveSettingText(kDateTime, name, stamp);
  DeleteSetting(ErrorLogSection(name));
  SyncSettings();
  return true;
}
