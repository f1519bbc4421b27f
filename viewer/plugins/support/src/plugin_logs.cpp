#include <QDateTime>
#include <QFileInfo>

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

// Counts one fault of `function` (when named) and the plug-in's total.
void CountFault(const QString& spi, const QString& function) {
  QStringList counters;
  if (!function.isEmpty()) counters << function;
  counters << kTotal;
  IncrementSettingCounters(ErrorLogSection(spi), counters);
}

}  // namespace

void WriteCallLog(const QString& function, const QString& spi, const QString& file) {
  SaveSettingTexts(kCallLog, {{kFunction, function}, {kSpi, GetFileNamePart(spi)}, {kFile, file}});
}

void DeleteCallLog() { DeleteSetting(kCallLog); }

// Every process has a call log of its own, so a log left by a process that has ended is a
// call that never returned; the logs of processes still running are not touched.
bool CountInterruptedCall() {
  bool counted = false;
  TakeEndedCallLogs([&](const QList<std::pair<QString, QString>>& log) {
    const auto value = [&log](const QString& key) {
      for (const auto& [stored, text] : log) {
        if (stored.compare(key, Qt::CaseInsensitive) == 0) return text;
      }
      return QString();
    };
    if (value(kSpi).isEmpty()) return;
    CountFault(value(kSpi), value(kFunction));
    counted = true;
  });
  return counted;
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
  // Decided again on what the file holds now: a process that registered the same plug-in a
  // moment ago may have recorded it and counted faults since.
  bool changed = false;
  UpdateSettings([&] {
    if (GetSettingText(kDateTime, name) == stamp) return;
    SaveSettingText(kDateTime, name, stamp);
    DeleteSetting(ErrorLogSection(name));
    changed = true;
  });
  return changed;
}
