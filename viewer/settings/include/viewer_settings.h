// viewer_settings.h - the per-user settings store of the viewer, every section and key it
// knows with its default, the two large setting records and the folder routines.
//
// The store is one INI file of QSettings: $XDG_CONFIG_HOME/Vistelle/Vistelle.ini (else
// ~/.config/...). Sections are INI groups, values are text. Section and key names are found
// without regard to case; writing goes to the spelling already stored. QSettings caches
// writes: SyncSettings() puts them on disk, by writing a temporary file and renaming it over
// the old one, so a crash never leaves a half-written file.
//
// Every save (SyncSettings, UpdateSettings, the counters) runs under a lock of the settings
// file (Vistelle.lock beside it) and reads the file again first, so processes sharing the
// file never undo each other's changes. A link at the file's name is replaced by a copy of
// what it points to before anything is read, so no save writes through it; a FIFO, device or
// folder there is reported, and the store then works on the defaults and saves nothing.
//
// The section "SPI_CALLLOG" is a record of this process alone: a small file in the call-log
// folder beside the INI, written in place at every change, so that a plug-in call can log itself
// in microseconds and a process that dies inside the call still leaves the log on disk. The
// record is locked while its process lives; TakeEndedCallLogs() finds those of ended processes.
//
// Link target: viewer-settings. Everything here runs on the viewer's thread.
#ifndef VISTELLE_VIEWER_SETTINGS_H
#define VISTELLE_VIEWER_SETTINGS_H

#include <QString>
#include <QList>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <variant>

// ---- Text access ------------------------------------------------------------------------
// The stored text, or `fallback` when the section or key does not exist.
QString GetSettingText(const QString& section, const QString& key,
                       const QString& fallback = QString());
void SaveSettingText(const QString& section, const QString& key, const QString& value);
// Several values of one section in one write (the call log's file is rewritten once).
void SaveSettingTexts(const QString& section, const QList<std::pair<QString, QString>>& values);
// Deletes one key, or the whole section when key is empty.
void DeleteSetting(const QString& section, const QString& key = QString());
// The key names of a section as stored.
QStringList GetSettingKeys(const QString& section);
// Puts cached writes on disk, after bringing in what other processes saved; false when the
// file could not be written.
bool SyncSettings();
// Runs `change` (reads and writes through the routines above) as one read-modify-write of the
// settings file: under its lock, on what the file holds now, saved before the lock is released.
// False when the file could not be written.
bool UpdateSettings(const std::function<void()>& change);

// Adds 1 to each decimal counter `keys` of `section` (missing or unreadable ones count from 0)
// as one read-modify-write, so that the counts of processes sharing the file add up; on disk
// at return. With deferred counting on, the counts go to this process's call-log record
// instead, and reach the file in one write at MergeDeferredCounters(), when the store closes,
// or, should the process die, when a later process takes its record up.
void IncrementSettingCounters(const QString& section, const QStringList& keys);
// For processes that run side by side in numbers (the converter's workers).
void DeferSettingCounters(bool defer);
bool MergeDeferredCounters();

// Hands the "SPI_CALLLOG" values of every record of an ended process to `take` (after merging
// the counters that process deferred) and removes the record afterwards. One process takes a
// record; a record of a live process is never taken. False when the merge was not saved.
bool TakeEndedCallLogs(const std::function<void(const QList<std::pair<QString, QString>>&)>& take);

// Where the store lives. Re-reads XDG_CONFIG_HOME: tests point it at a temporary folder and
// then call ReopenSettingsStore() (pending writes are synced first).
QString SettingsFilePath();
QString CallLogFolder();
// This process's call-log record; "" until the first call-log write made it.
QString CallLogFilePath();
void ReopenSettingsStore();

// ---- Conversions of stored texts ---------------------------------------------------------
// Decimal integers, surrounding blanks allowed, optional sign; nothing else (no "True", no
// "1.5", no hexadecimal). nullopt when the text does not convert or is out of range.
std::optional<int16_t> ParseInt16(const QString& text);
std::optional<int32_t> ParseInt32(const QString& text);
// "True" / "False" without regard to case, or a decimal number (nonzero = true).
std::optional<bool> ParseBool(const QString& text);
// "True" or "False".
QString BoolText(bool value);

// ---- Setting records ---------------------------------------------------------------------
// Section "General". Booleans are bool here and stored as the texts True / False. The
// initial values are the table's defaults, except the paths (known only once loaded).
struct GeneralSettings {
  int16_t UseSPI = 0;
  QString SPIFolder_1, SPIFolder_2, SPIFolder_3;
  bool LoadSPI_1 = true, LoadSPI_2 = false, LoadSPI_3 = false;
  int16_t SlideShowTime = 500;
  int16_t ReduceColor = 0;
  int16_t Reduce256ModeOnly = 0;
  int16_t SaveReducedPicture = 0;
  int16_t ReduceType = 0;
  int16_t ReduceColorNum = 256;
  int16_t ReduceQuality = 0;
  QString OpenPath, SavePath;
  int16_t DynamicSPILoad = 0;
  int16_t SPIExt = 0;
  bool operator==(const GeneralSettings&) const = default;

  // The plug-in folders by index 0 to 2 (SPIFolder_1 to SPIFolder_3) and their load flags.
  static constexpr int kPluginFolderCount = 3;
  QString& SPIFolder(int k);
  const QString& SPIFolder(int k) const;
  bool& LoadSPI(int k);
  bool LoadSPI(int k) const;
};

// Section "CONVERT_PARM".
struct ConvertSettings {
  QString OpenPath, SavePath;
  QString FileMask = QStringLiteral("*.*");
  int32_t SaveType1 = 0;
  int32_t SaveType2 = 0;
  int16_t UnpackArchive = 1;
  int16_t NoExpandSmall = 0;
  int32_t MinExpandSize = 0;
  QString ExpandFileMask = QStringLiteral("*.*");
  int16_t ExpandFileMaskSet = 0;
  int16_t ExpandUnknownFile = 0;
  int16_t ReduceColor = 0;
  int16_t OutputErrorLog = 0;
  QString ErrorLogFileName;
  int16_t OutputAddMode = 0;
  int16_t jpgSaveProgressiveJPEG = 0;
  int16_t jpgSaveQuality = 80;
  int16_t jpgOptimizeHC = 0;
  int32_t pngSaveMode = 1;
  int16_t pngSaveInterless = 0;
  bool operator==(const ConvertSettings&) const = default;
};

inline constexpr std::array<QString GeneralSettings::*, GeneralSettings::kPluginFolderCount> kSPIFolderMembers{
    &GeneralSettings::SPIFolder_1, &GeneralSettings::SPIFolder_2, &GeneralSettings::SPIFolder_3};
inline constexpr std::array<bool GeneralSettings::*, GeneralSettings::kPluginFolderCount> kLoadSPIMembers{
    &GeneralSettings::LoadSPI_1, &GeneralSettings::LoadSPI_2, &GeneralSettings::LoadSPI_3};
inline QString& GeneralSettings::SPIFolder(int k) { return this->*kSPIFolderMembers.at(k); }
inline const QString& GeneralSettings::SPIFolder(int k) const { return this->*kSPIFolderMembers.at(k); }
inline bool& GeneralSettings::LoadSPI(int k) { return this->*kLoadSPIMembers.at(k); }
inline bool GeneralSettings::LoadSPI(int k) const { return this->*kLoadSPIMembers.at(k); }

// ---- The table of keys -------------------------------------------------------------------
enum class SettingType { Int16, Int32, Bool, Text };

// The field of a record that holds a key's value; none for keys read where they are used.
using SettingMember =
    std::variant<std::monostate, int16_t GeneralSettings::*, bool GeneralSettings::*, QString GeneralSettings::*,
                 int16_t ConvertSettings::*, int32_t ConvertSettings::*, QString ConvertSettings::*>;

struct SettingKey {
  const char* section;
  const char* key;
  SettingType type;
  const char* defaultText;     // the default as stored text; ignored when defaultIsStartFolder
  bool defaultIsStartFolder;   // default = GetUserStartFolder()
  int32_t minimum;             // numbers only: accepted range, inclusive
  int32_t maximum;
  SettingMember member;        // of the member's type: Int16 int16_t, Int32 int32_t, Bool bool, Text QString
};

// Every fixed section and key the viewer reads or writes, with its default. The sections of
// the plug-in error logs ("SPI_ERRORLOG_" + plug-in) and "SPI_DATETIME" are named by plug-ins
// and are read through the text routines with their own defaults.
std::span<const SettingKey> SettingsTable();
// The table row of a key (case-insensitive), or nullptr.
const SettingKey* FindSettingKey(const QString& section, const QString& key);
// The key's default as text.
QString SettingDefaultText(const SettingKey& row);
// The row of a record field (its key, range and default), or nullptr for a field of no row.
const SettingKey* FindSettingField(const SettingMember& member);

// Typed reads of table keys. A missing key, or a stored text that does not convert to the
// key's type or lies outside its range, gives the key's default. A key that is not in the
// table is a programming error: it is reported with qWarning and reads as 0 / false / "".
int16_t GetSettingInt16(const QString& section, const QString& key);
int32_t GetSettingInt32(const QString& section, const QString& key);
bool GetSettingBool(const QString& section, const QString& key);
QString GetSettingString(const QString& section, const QString& key);

// Read every key of the section with its default (paths default to the program's folder
// without trailing "/"). Loads never write. Both are a loop over the table's rows with a field.
GeneralSettings LoadGeneralSettings();
ConvertSettings LoadConvertSettings();
// Write every key of the section (numbers as decimal text, booleans as True / False) and sync,
// so the group reaches the disk whole.
void SaveGeneralSettings(const GeneralSettings& settings);
void SaveConvertSettings(const ConvertSettings& settings);

// One field to write on its own: its member, and the key's spelling when a writer spells it
// otherwise than the table (the store finds keys without regard to case, so it is the same key;
// the spelling shows only when the key is new to the file).
struct SettingFieldWrite {
  SettingMember member;
  const char* spelling = nullptr;
};
// Writes the given fields of the record, in that order, without syncing (for a window that
// writes part of a group).
void SaveSettingFields(const GeneralSettings& settings, std::span<const SettingFieldWrite> fields);
void SaveSettingFields(const ConvertSettings& settings, std::span<const SettingFieldWrite> fields);

// The records the viewer works with for the whole run: the main window loads them at start-up,
// the windows change them, and the picture routines and the conversion run read them.
GeneralSettings& CurrentGeneralSettings();
ConvertSettings& CurrentConvertSettings();

// ---- Folders -----------------------------------------------------------------------------
// The folder of the running program with a trailing "/"; computed once per run.
QString GetProgramFolder();
// The viewer's temporary folder with a trailing "/": "~Temp" in the program's folder, created
// when missing; when that fails, a private folder of this user (mode 0700, owned by the user)
// inside the system temporary folder, never that shared folder itself; "" when neither can
// be made.
QString GetTempFolder();
// The same for a given program folder (GetTempFolder uses GetProgramFolder()).
QString GetTempFolderIn(const QString& programFolder);
// Where the windows start when nothing is stored: the user's pictures folder when it exists,
// else the home folder; without trailing "/". (The program's folder holds the program, not
// the user's pictures, and nobody can write it once the program is installed.)
QString GetUserStartFolder();
// The user's data folder of Vistelle ($XDG_DATA_HOME/Vistelle, else ~/.local/share/Vistelle)
// with a trailing "/", created when missing: where the conversion log of a relative name goes.
QString GetUserDataFolder();
// $TMPDIR (else /tmp) with a trailing "/".
QString GetSystemTempFolder();
// The Susie viewer's plug-in folder ("plug-in"/"path" of org "mirevo", app "susie") with a
// trailing "/"; when none is recorded, the folder of the plug-ins shipped with the program
// (<program folder>/../lib/vistelle/plugins/) if it exists; else "".
QString GetSusiePluginFolder();

// The registry root that maps to settings files: the user's ($XDG_CONFIG_HOME).
enum class RegistryRoot { CurrentUser };
// Value `valueName` of subkey "software\<org>\<app>\<group>": the key
// `valueName` (found without regard to case) of that group of the user's INI file of
// organisation <org> and application <app> (<config>/<org>/<app>.ini). "" when the subkey has
// another form, or the group or value is missing.
QString ReadRegistryText(RegistryRoot root, const QString& subkey, const QString& valueName);

#endif
