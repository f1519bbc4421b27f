#include <QtGlobal>

#include <algorithm>
#include <limits>
#include <type_traits>

#include "store.h"
#include "table.h"
#include "viewer_paths.h"
#include "viewer_settings.h"

namespace {

constexpr int32_t kI16Min = std::numeric_limits<int16_t>::min();
constexpr int32_t kI16Max = std::numeric_limits<int16_t>::max();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

constexpr char kGeneral[] = "General";
constexpr char kConvert[] = "CONVERT_PARM";

// Where a key is stored: its section, and the record field that holds it (if any). A field of
// a record lies in that record's section.
struct Place {
  const char* section;
  SettingMember member;
};
constexpr Place In(const char* section) { return {section, std::monostate{}}; }
template <typename T>
constexpr Place Field(T GeneralSettings::*member) { return {kGeneral, member}; }
template <typename T>
constexpr Place Field(T ConvertSettings::*member) { return {kConvert, member}; }

constexpr SettingKey Int16(Place at, const char* key, const char* def, int32_t lo = kI16Min, int32_t hi = kI16Max) {
  return {at.section, key, SettingType::Int16, def, false, lo, hi, at.member};
}
constexpr SettingKey Int32(Place at, const char* key, const char* def, int32_t lo = kI32Min, int32_t hi = kI32Max) {
  return {at.section, key, SettingType::Int32, def, false, lo, hi, at.member};
}
constexpr SettingKey Bool(Place at, const char* key, const char* def) {
  return {at.section, key, SettingType::Bool, def, false, 0, 0, at.member};
}
constexpr SettingKey Text(Place at, const char* key, const char* def = "") {
  return {at.section, key, SettingType::Text, def, false, 0, 0, at.member};
}
constexpr SettingKey StartFolderPath(Place at, const char* key) {
  return {at.section, key, SettingType::Text, "", true, 0, 0, at.member};
}

using G = GeneralSettings;
using C = ConvertSettings;

// Every number carries the range in which it has a meaning; a stored text outside it reads
// as the default. A switch that means "1 = on, anything else off" and defaults to 0 is 0..1
// (what lies outside reads as off either way); a key for which every value has its own meaning
// (non-zero flags, a flag whose default is 1, positions the control bar clamps itself, a value
// only written back) keeps its type's whole range.
constexpr SettingKey kTable[] = {
    Int16(Field(&G::UseSPI), "UseSPI", "0", 0, 1),
    Text(Field(&G::SPIFolder_1), "SPIFolder_1"),
    Text(Field(&G::SPIFolder_2), "SPIFolder_2"),
    Text(Field(&G::SPIFolder_3), "SPIFolder_3"),
    Bool(Field(&G::LoadSPI_1), "LoadSPI_1", "True"),
    Bool(Field(&G::LoadSPI_2), "LoadSPI_2", "False"),
    Bool(Field(&G::LoadSPI_3), "LoadSPI_3", "False"),
    Int16(Field(&G::SlideShowTime), "SlideShowTime", "500", 0, kI16Max),  // milliseconds
    Int16(Field(&G::ReduceColor), "ReduceColor", "0", 0, 1),
    Int16(Field(&G::Reduce256ModeOnly), "Reduce256ModeOnly", "0", 0, 1),
    Int16(Field(&G::SaveReducedPicture), "SaveReducedPicture", "0"),
    Int16(Field(&G::ReduceType), "ReduceType", "0", 0, 2),
    Int16(Field(&G::ReduceColorNum), "ReduceColorNum", "256", 1, 256),
    Int16(Field(&G::ReduceQuality), "ReduceQuality", "0", 0, 2),
    StartFolderPath(Field(&G::OpenPath), "OpenPath"),
    StartFolderPath(Field(&G::SavePath), "SavePath"),
    Int16(Field(&G::DynamicSPILoad), "DynamicSPILoad", "0", 0, 1),
    Int16(Field(&G::SPIExt), "SPIExt", "0", 0, 1),

    StartFolderPath(Field(&C::OpenPath), "OpenPath"),
    StartFolderPath(Field(&C::SavePath), "SavePath"),
    Text(Field(&C::FileMask), "FileMask", "*.*"),
    Int32(Field(&C::SaveType1), "SaveType1", "0", 0, 2),
    Int32(Field(&C::SaveType2), "SaveType2", "0", 0, 1),
    // 1 expands, every other value skips. The options window writes this key as "UnPackArchive",
    // the spelling it has always used; keys are found without regard to case, so both name it.
    Int16(Field(&C::UnpackArchive), "UnpackArchive", "1"),
    Int16(Field(&C::NoExpandSmall), "NoExpandSmall", "0", 0, 1),
    Int32(Field(&C::MinExpandSize), "MinExpandSize", "0", 0, 100000000),  // pixels, as the options window takes them
    Text(Field(&C::ExpandFileMask), "ExpandFileMask", "*.*"),
    Int16(Field(&C::ExpandFileMaskSet), "ExpandFileMaskSet", "0", 0, 1),
    Int16(Field(&C::ExpandUnknownFile), "ExpandUnknownFile", "0"),  // non-zero keeps
    Int16(Field(&C::ReduceColor), "ReduceColor", "0", 0, 1),
    Int16(Field(&C::OutputErrorLog), "OutputErrorLog", "0", 0, 1),
    Text(Field(&C::ErrorLogFileName), "ErrorLogFileName"),
    Int16(Field(&C::OutputAddMode), "OutputAddMode", "0", 0, 1),
    // The JPEG word is progressive x 512 + optimise x 256 + quality: each part stays in its bits.
    Int16(Field(&C::jpgSaveProgressiveJPEG), "jpgSaveProgressiveJPEG", "0", 0, 1),
    Int16(Field(&C::jpgSaveQuality), "jpgSaveQuality", "80", 1, 100),
    Int16(Field(&C::jpgOptimizeHC), "jpgOptimizeHC", "0", 0, 1),
    // 0 strongest, 1 normal, 2 fastest: no other value chooses a PNG writer mode.
    Int32(Field(&C::pngSaveMode), "pngSaveMode", "1", 0, 2),
    Int16(Field(&C::pngSaveInterless), "pngSaveInterless", "0", 0, 1),

    Text(In("Init"), "Run"),
    Bool(In("ControlBar"), "RollUP", "False"),
    Int32(In("WindowPos"), "ControlBar_Cx", "0"),
    Int32(In("WindowPos"), "ControlBar_Cy", "0"),
    Text(In("SPI_CALLLOG"), "Function"),
    Text(In("SPI_CALLLOG"), "SPI"),
    Text(In("SPI_CALLLOG"), "File"),

    // Plug-ins in worker processes: 0 in process, 1 every plug-in isolated.
    Int32(In("Plugins"), "Isolation", "0", 0, 1),
    // Seconds a plug-in call may go without an answer or a progress call; 0 = never.
    Int32(In("Plugins"), "PluginTimeout", "30", 0, 86400),
};

template <typename Member>
struct FieldOf;
template <typename T, typename Record>
struct FieldOf<T Record::*> {
  using type = T;
};

template <typename T>
constexpr bool HoldsType(SettingType type) {
  if constexpr (std::is_same_v<T, int16_t>) return type == SettingType::Int16;
  if constexpr (std::is_same_v<T, int32_t>) return type == SettingType::Int32;
  if constexpr (std::is_same_v<T, bool>) return type == SettingType::Bool;
  if constexpr (std::is_same_v<T, QString>) return type == SettingType::Text;
  return false;
}

// A field's type must be the key's, or a load would convert the stored text to another range.
constexpr bool FieldFitsKey(const SettingKey& row) {
  return std::visit(
      [&row]<typename Member>(Member) {
        if constexpr (std::is_same_v<Member, std::monostate>) return true;
        else return HoldsType<typename FieldOf<Member>::type>(row.type);
      },
      row.member);
}
static_assert(std::ranges::all_of(kTable, FieldFitsKey));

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

}  // namespace

// The stored text when it converts within the row's range, else the row's default.
int32_t ReadSettingNumber(const SettingKey& row) {
  const auto parse = [&row](const QString& text) {
    return InRange(ParseInteger(text), row.minimum, row.maximum);
  };
  const std::optional<QString> stored = ReadStoredText(row.section, row.key);
  if (stored) {
    if (const std::optional<int32_t> value = parse(*stored)) return *value;
  }
  return parse(QString::fromUtf8(row.defaultText)).value_or(0);
}

bool ReadSettingFlag(const SettingKey& row) {
  const std::optional<QString> stored = ReadStoredText(row.section, row.key);
  if (stored) {
    if (const std::optional<bool> value = ParseBool(*stored)) return *value;
  }
  return ParseBool(QString::fromUtf8(row.defaultText)).value_or(false);
}

QString ReadSettingText(const SettingKey& row) {
  return ReadStoredText(row.section, row.key).value_or(SettingDefaultText(row));
}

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

const SettingKey* FindSettingField(const SettingMember& member) {
  if (std::holds_alternative<std::monostate>(member)) return nullptr;
  const auto row = std::ranges::find(kTable, member, &SettingKey::member);
  return row == std::end(kTable) ? nullptr : row;
}

int16_t GetSettingInt16(const QString& section, const QString& key) {
  const SettingKey* row = Row(section, key, SettingType::Int16);
  return row ? static_cast<int16_t>(ReadSettingNumber(*row)) : 0;
}

int32_t GetSettingInt32(const QString& section, const QString& key) {
  const SettingKey* row = Row(section, key, SettingType::Int32);
  return row ? ReadSettingNumber(*row) : 0;
}

bool GetSettingBool(const QString& section, const QString& key) {
  const SettingKey* row = Row(section, key, SettingType::Bool);
  return row ? ReadSettingFlag(*row) : false;
}

QString GetSettingString(const QString& section, const QString& key) {
  const SettingKey* row = Row(section, key, SettingType::Text);
  return row ? ReadSettingText(*row) : QString();
}
