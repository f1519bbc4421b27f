// Internal: case-insensitive lookups on a QSettings INI file.
#ifndef VISTELLE_VIEWER_SETTINGS_STORE_H
#define VISTELLE_VIEWER_SETTINGS_STORE_H

#include <QSettings>
#include <QString>

#include <optional>

// The stored spelling of a top-level group, or nullopt.
std::optional<QString> FindGroup(QSettings& ini, const QString& section);
// The stored spelling of a key inside a stored group, or nullopt.
std::optional<QString> FindKey(QSettings& ini, const QString& storedGroup, const QString& key);
// The text of a value found without regard to case in section and key, or nullopt.
std::optional<QString> ReadIniText(QSettings& ini, const QString& section, const QString& key);
// The stored text of a key of the store, or nullopt when section or key is missing.
std::optional<QString> ReadStoredText(const QString& section, const QString& key);

#endif
