#include <type_traits>
#include <variant>

#include "table.h"
#include "viewer_settings.h"

namespace {

using Values = QList<std::pair<QString, QString>>;

template <typename Record, typename Member>
constexpr bool kIsFieldOf = false;
template <typename Record, typename T>
constexpr bool kIsFieldOf<Record, T Record::*> = true;

// Calls `use(row, member)` for every row of the table whose field lies in Record, in the
// table's order.
template <typename Record, typename Use>
void ForEachField(Use&& use) {
  for (const SettingKey& row : SettingsTable()) {
    std::visit(
        [&]<typename Member>(Member member) {
          if constexpr (kIsFieldOf<Record, Member>) use(row, member);
        },
        row.member);
  }
}

void Read(const SettingKey& row, int16_t& field) { field = static_cast<int16_t>(ReadSettingNumber(row)); }
void Read(const SettingKey& row, int32_t& field) { field = ReadSettingNumber(row); }
void Read(const SettingKey& row, bool& field) { field = ReadSettingFlag(row); }
void Read(const SettingKey& row, QString& field) { field = ReadSettingText(row); }

QString StoredForm(int32_t number) { return QString::number(number); }
QString StoredForm(bool flag) { return BoolText(flag); }
QString StoredForm(const QString& text) { return text; }

template <typename Record>
Record LoadRecord() {
  Record record;
  ForEachField<Record>([&record](const SettingKey& row, auto member) { Read(row, record.*member); });
  return record;
}

// Every field in one write, then synced, so the group reaches the disk whole.
template <typename Record>
void SaveRecord(const Record& record, const QString& section) {
  Values values;
  ForEachField<Record>([&](const SettingKey& row, auto member) {
    values.append({QString::fromLatin1(row.key), StoredForm(record.*member)});
  });
  SaveSettingTexts(section, values);
  SyncSettings();
}

template <typename Record>
void SaveFields(const Record& record, std::span<const SettingFieldWrite> fields) {
  for (const SettingFieldWrite& field : fields) {
    const SettingKey* row = FindSettingField(field.member);
    if (!row) continue;
    std::visit(
        [&]<typename Member>(Member member) {
          if constexpr (kIsFieldOf<Record, Member>) {
            const char* key = field.spelling ? field.spelling : row->key;
            SaveSettingText(QString::fromLatin1(row->section), QString::fromLatin1(key), StoredForm(record.*member));
          }
        },
        field.member);
  }
}

}  // namespace

GeneralSettings LoadGeneralSettings() { return LoadRecord<GeneralSettings>(); }

ConvertSettings LoadConvertSettings() { return LoadRecord<ConvertSettings>(); }

void SaveGeneralSettings(const GeneralSettings& settings) { SaveRecord(settings, QStringLiteral("General")); }

void SaveConvertSettings(const ConvertSettings& settings) { SaveRecord(settings, QStringLiteral("CONVERT_PARM")); }

void SaveSettingFields(const GeneralSettings& settings, std::span<const SettingFieldWrite> fields) {
  SaveFields(settings, fields);
}

void SaveSettingFields(const ConvertSettings& settings, std::span<const SettingFieldWrite> fields) {
  SaveFields(settings, fields);
}
