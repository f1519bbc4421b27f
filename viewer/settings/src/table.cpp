#include <QtGlobal>

#include <limits>

#include "store.h"
#include "viewer_paths.h"
#include "viewer_settings.h"

namespace {

constexpr int32_t kI16Min = std::numeric_limits<int16_t>::min();
constexpr int32_t kI16Max = std::numeric_limits<int16_t>::max();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

constexpr SettingKey Int16(const char* section, const char* key, const char* def,
                           int32_t lo = kI16Min, int32_t hi = kI16Max) {
  return {section, key, SettingType::Int16, def, false, lo, hi};
}
constexpr SettingKey Int32(const char* section, const char* key, const char* def,
                           int32_t lo = kI32Min, int32_t hi = kI32Max) {
  return {section, key, SettingType::Int32, def, false, lo, hi};
}
constexpr SettingKey Bool(const char* section, const char* key, const char* def) {
  return {section, key, SettingType::Bool, def, false, 0, 0};
}
constexpr SettingKey Text(const char* section, const char* key, const char* def = "") {
  return {section, key, SettingType::Text, def, false, 0, 0};
}
constexpr SettingKey StartFolderPath(const char* section, const char* key) {
  return {section, key, SettingType::Text, "", true, 0, 0};
}

constexpr char kGeneral[] = "General";
constexpr char kConvert[] = "CONVERT_PARM";

// Every number carries the range in which it has a meaning; a stored text outside it reads
// as the default. A switch that means "1 = on, anything else off" and defaults to 0 is 0..1
// (what lies outside reads as off either way); a key for which every value has its own meaning
// (non-zero flags, a flag whose default is 1, positions the control bar clamps itself, a value
// only written back) keeps its type's whole range.
constexpr SettingKey kTable[] = {
    Int16(kGeneral, "UseSPI", "0", 0, 1),
    Text(kGeneral, "SPIFolder_1"),
    Text(kGeneral, "SPIFolder_2"),
    Text(kGeneral, "SPIFolder_3"),
    Bool(kGeneral, "LoadSPI_1", "True"),
    Bool(kGeneral, "LoadSPI_2", "False"),
    Bool(kGeneral, "LoadSPI_3", "False"),
    Int16(kGeneral, "SlideShowTime", "500", 0, kI16Max),  // milliseconds
    Int16(kGeneral, "ReduceColor", "0", 0, 1),
    Int16(kGeneral, "Reduce256ModeOnly", "0", 0, 1),
    Int16(kGeneral, "SaveReducedPicture", "0"),
    Int16(kGeneral, "ReduceType", "0", 0, 2),
    Int16(kGeneral, "ReduceColorNum", "256", 1, 256),
    Int16(kGeneral, "ReduceQuality", "0", 0, 2),
    StartFolderPath(kGeneral, "OpenPath"),
    StartFolderPath(kGeneral, "SavePath"),
    Int16(kGeneral, "DynamicSPILoad", "0", 0, 1),
    Int16(kGeneral, "SPIExt", "0", 0, 1),

    StartFolderPath(kConvert, "OpenPath"),
    StartFolderPath(kConvert, "SavePath"),
    Text(kConvert, "FileMask", "*.*"),
    Int32(kConvert, "SaveType1", "0", 0, 2),
    Int32(kConvert, "SaveType2", "0", 0, 1),
    Int16(kConvert, "UnpackArchive", "1"),  // 1 expands, every other value skips
    Int16(kConvert, "NoExpandSmall", "0", 0, 1),
    Int32(kConvert, "MinExpandSize", "0", 0, 100000000),  // pixels, as the options window takes them
    Text(kConvert, "ExpandFileMask", "*.*"),
    Int16(kConvert, "ExpandFileMaskSet", "0", 0, 1),
    Int16(kConvert, "ExpandUnknownFile", "0"),  // non-zero keeps
    Int16(kConvert, "ReduceColor", "0", 0, 1),
    Int16(kConvert, "OutputErrorLog", "0", 0, 1),
    Text(kConvert, "ErrorLogFileName"),
    Int16(kConvert, "OutputAddMode", "0", 0, 1),
    // The JPEG word is progressive x 512 + optimise x 256 + quality: each part stays in its bits.
    Int16(kConvert, "jpgSaveProgressiveJPEG", "0", 0, 1),
    Int16(kConvert, "jpgSaveQuality", "80", 1, 100),
    Int16(kConvert, "jpgOptimizeHC", "0", 0, 1),
    // 0 strongest, 1 normal, 2 fastest: no other value chooses a PNG writer mode.
    Int32(kConvert, "pngSaveMode", "1", 0, 2),
    Int16(kConvert, "pngSaveInterless", "0", 0, 1),

    Text("Init", "Run"),
    Bool("ControlBar", "RollUP", "False"),
    Int32("WindowPos", "ControlBar_Cx", "0"),
    Int32("WindowPos", "ControlBar_Cy", "0"),
    Text("SPI_CALLLOG", "Function"),
    Text("SPI_CALLLOG", "SPI"),
    Text("SPI_CALLLOG", "File"),

    // Plug-ins in worker processes: 0 in process, 1 every plug-in isolated.
    Int32("Plugins", "Isolation", "0", 0, 1),
    // Seconds a plug-in call may go without an answer or a progress call; 0 = never.
    Int32("Plugins", "PluginTimeout", "30", 0, 86400),
};

std::optional<int64_t> ParseInteger(const QString& text) {
  bool ok = false;
  const qlonglong value = text.trimmed().toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return value;
}

std::optional<int32_t> InRange(std::optional<int64_t> value, int64_t lo, int64_t hi) {
  if (!value || *value < lo || *value > hi) return std::nullopt;
  return static_cast<int32_t>(*value);
}

const SettingKey* Row(const QString& section, const QString& key, SettingType type) {
  const SettingKey* row = FindSettingKey(section, key);
  if (!row || row->type != type) {
    qWarning("settings: no key %s/%s of the asked type", qUtf8Printable(section),
             qUtf8Printable(key));
    return nullptr;
  }
  return row;
}

// The stored text when it converts within the row's range, else the row's default.
int32_t ReadNumber(const SettingKey& row) {
  const auto parse = [&row](const QString& text) {
    return InRange(ParseInteger(text), row.minimum, row.maximum);
  };
  const std::optional<QString> stored = ReadStoredText(row.section, row.key);
  if (stored) {
    if (const std::optional<int32_t> value = parse(*stored)) return *value;
  }
  return parse(QString::fromUtf8(row.defaultText)).value_or(0);
}

}  // namespace

std::optional<int16_t> ParseInt16(const QString& text) {
  const std::optional<int32_t> value = InRange(ParseInteger(text), kI16Min, kI16Max);
  if (!value) return std::nullopt;
  return static_cast<int16_t>(*value);
}

std::optional<int32_t> ParseInt32(const QString& text) {
  return InRange(ParseInteger(text), kI32Min, kI32Max);
}

std::optional<bool> ParseBool(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.compare(u"True", Qt::CaseInsensitive) == 0) return true;
  if (trimmed.compare(u"False", Qt::CaseInsensitive) == 0) return false;
  if (const std::optional<int64_t> number = ParseInteger(trimmed)) return *number != 0;
  return std::nullopt;
}

QString BoolText(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

std::span<const SettingKey> SettingsTable() { return kTable; }

const SettingKey* FindSettingKey(const QString& section, const QString& key) {
  for (const SettingKey& row : kTable) {
    if (section.compare(QLatin1String(row.section), Qt::CaseInsensitive) == 0 &&
        key.compare(QLatin1String(row.key), Qt::CaseInsensitive) == 0) {
      return &row;
    }
  }
  return nullptr;
}

QString SettingDefaultText(const SettingKey& row) {
  if (row.defaultIsStartFolder) return GetUserStartFolder();
  return QString::fromUtf8(row.defaultText);
}

int16_t GetSettingInt16(const QString& section, const QString& key) {
  const SettingKey* row = Row(section, key, SettingType::Int16);
  return row ? static_cast<int16_t>(ReadNumber(*row)) : 0;
}

int32_t GetSettingInt32(const QString& section, const QString& key) {
  const SettingKey* row = Row(section, key, SettingType::Int32);
  return row ? ReadNumber(*row) : 0;
}

bool GetSettingBool(const QString& section, const QString& key) {
  const SettingKey* row = Row(section, key, SettingType::Bool);
  if (!row) return false;
  const std::optional<QString> stored = ReadStoredText(row->section, row->key);
  if (stored) {
    if (const std::optional<bool> value = ParseBool(*stored)) return *value;
  }
  return ParseBool(QString::fromUtf8(row->defaultText)).value_or(false);
}

QString GetSettingString(const QString& section, const QString& key) {
  const SettingKey* row = Row(section, key, SettingType::Text);
  if (!row) return QString();
  return ReadStoredText(row->section, row->key).value_or(SettingDefaultText(*row));
}
