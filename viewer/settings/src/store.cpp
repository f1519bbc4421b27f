#include "store.h"

#include <QDir>
#include <QHash>
#include <QStandardPaths>
#include <QVariant>

#include <memory>
#include <mutex>

#include "call_log_file.h"
#include "viewer_settings.h"

namespace {

const QString kCallLogSection = QStringLiteral("SPI_CALLLOG");

QString ConfigFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

bool IsCallLog(const QString& section) {
  return section.compare(kCallLogSection, Qt::CaseInsensitive) == 0;
}

std::optional<QString> FindIn(const QStringList& names, const QString& name) {
  for (const QString& stored : names) {
    if (stored.compare(name, Qt::CaseInsensitive) == 0) return stored;
  }
  return std::nullopt;
}

// A value that QSettings parsed into a list (an unquoted "a,b" in a hand-edited file) is
// still one text to us.
QString AsText(const QVariant& value) {
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(u',');
  return value.toString();
}

struct Store {
  Store()
      : ini(SettingsFilePath(), QSettings::IniFormat), callLog(CallLogFilePath()) {
    ini.setFallbacksEnabled(false);
    // Never rewrite the file in place: a sync writes a temporary file and renames it.
    ini.setAtomicSyncRequired(true);
  }
  // The stored "group/key" of a value, found without regard to case, or nullopt when missing.
  // Listing groups and keys walks the whole file, and the plug-in collection reads every
  // plug-in's counters for every plug-in it registers, so answers are kept until the next
  // write, delete or sync.
  std::optional<QString> StoredValuePath(const QString& section, const QString& key) {
    const QString id = section.toCaseFolded() + u'\n' + key.toCaseFolded();
    if (const auto hit = lookups.constFind(id); hit != lookups.constEnd()) return *hit;
    std::optional<QString> path;
    if (const std::optional<QString> group = FindGroup(ini, section)) {
      if (const std::optional<QString> stored = FindKey(ini, *group, key)) {
        path = *group + u'/' + *stored;
      }
    }
    lookups.insert(id, path);
    return path;
  }
  QSettings ini;
  CallLogFile callLog;
  QHash<QString, std::optional<QString>> lookups;
};

std::mutex storeMutex;
std::unique_ptr<Store> store;

Store& TheStore() {
  if (!store) store = std::make_unique<Store>();
  return *store;
}

QString StoredPath(QSettings& ini, const QString& section, const QString& key) {
  const std::optional<QString> group = FindGroup(ini, section);
  if (!group) return section + u'/' + key;
  return *group + u'/' + FindKey(ini, *group, key).value_or(key);
}

}  // namespace

std::optional<QString> FindGroup(QSettings& ini, const QString& section) {
  return FindIn(ini.childGroups(), section);
}

std::optional<QString> FindKey(QSettings& ini, const QString& storedGroup, const QString& key) {
  ini.beginGroup(storedGroup);
  const QStringList keys = ini.childKeys();
  ini.endGroup();
  return FindIn(keys, key);
}

std::optional<QString> ReadIniText(QSettings& ini, const QString& section, const QString& key) {
  const std::optional<QString> group = FindGroup(ini, section);
  if (!group) return std::nullopt;
  const std::optional<QString> stored = FindKey(ini, *group, key);
  if (!stored) return std::nullopt;
  return AsText(ini.value(*group + u'/' + *stored));
}

std::optional<QString> ReadStoredText(const QString& section, const QString& key) {
  std::lock_guard lock(storeMutex);
  Store& s = TheStore();
  if (IsCallLog(section)) return s.callLog.Value(key);
  const std::optional<QString> path = s.StoredValuePath(section, key);
  const QVariant value = path ? s.ini.value(*path) : QVariant();
  if (!value.isValid()) return std::nullopt;  // also a key that another process removed
  return AsText(value);
}

QString GetSettingText(const QString& section, const QString& key, const QString& fallback) {
  return ReadStoredText(section, key).value_or(fallback);
}

void SaveSettingText(const QString& section, const QString& key, const QString& value) {
  SaveSettingTexts(section, {{key, value}});
}

void SaveSettingTexts(const QString& section, const QList<std::pair<QString, QString>>& values) {
  std::lock_guard lock(storeMutex);
  Store& s = TheStore();
  if (IsCallLog(section)) {
    s.callLog.SetValues(values);
    return;
  }
  for (const auto& [key, value] : values) {
    if (!key.isEmpty()) s.ini.setValue(StoredPath(s.ini, section, key), value);
  }
  s.lookups.clear();
}

void DeleteSetting(const QString& section, const QString& key) {
  std::lock_guard lock(storeMutex);
  Store& s = TheStore();
  if (IsCallLog(section)) {
    if (key.isEmpty()) s.callLog.Clear();
    else s.callLog.Remove(key);
    return;
  }
  s.lookups.clear();
  const std::optional<QString> group = FindGroup(s.ini, section);
  if (!group) return;
  if (key.isEmpty()) {
    s.ini.remove(*group);
  } else if (const std::optional<QString> stored = FindKey(s.ini, *group, key)) {
    s.ini.remove(*group + u'/' + *stored);
  }
}

QStringList GetSettingKeys(const QString& section) {
  std::lock_guard lock(storeMutex);
  Store& s = TheStore();
  if (IsCallLog(section)) return s.callLog.Keys();
  const std::optional<QString> group = FindGroup(s.ini, section);
  if (!group) return {};
  s.ini.beginGroup(*group);
  const QStringList keys = s.ini.childKeys();
  s.ini.endGroup();
  return keys;
}

bool SyncSettings() {
  std::lock_guard lock(storeMutex);
  Store& s = TheStore();
  s.ini.sync();  // may bring in what other processes wrote
  s.lookups.clear();
  return s.ini.status() == QSettings::NoError;
}

QString SettingsFilePath() { return ConfigFolder() + QStringLiteral("/Vistelle/Vistelle.ini"); }

QString CallLogFilePath() { return ConfigFolder() + QStringLiteral("/Vistelle/Vistelle.calllog"); }

void ReopenSettingsStore() {
  std::lock_guard lock(storeMutex);
  store.reset();  // QSettings syncs pending writes as it goes
}
