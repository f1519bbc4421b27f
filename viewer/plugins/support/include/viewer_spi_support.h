// viewer_spi_support.h - what the plug-in object and the plug-in collection share: the error
// numbers and texts of plug-in work, the results of the call wrappers, the handler texts, the
// local memory handle routines, the string splitter and the persistent logs of plug-in calls.
//
// Link target: viewer-support (brings viewer-paths and viewer-settings with it).
#ifndef VISTELLE_VIEWER_SPI_SUPPORT_H
#define VISTELLE_VIEWER_SPI_SUPPORT_H

#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>

#include "viewer_paths.h"
#include "vistelle_platform.h"

// ---- Error numbers ---------------------------------------------------------------------
// Numbers relative to the base of application-defined object errors (0x80040000 as a signed
// 32-bit value). A member raises one of them (SpiError below) and its own handler turns it
// into ErrorString / ErrorFunction; they never reach the member's caller.
inline constexpr int32_t kSpiErrorBase = -2147221504;  // 0x80040000
constexpr int32_t SpiErrorNumber(int32_t n) { return kSpiErrorBase + n; }

enum SpiErrorNumbers : int32_t {
  kSpiErrNotValidPlugin = kSpiErrorBase - 1,      // the file is not a usable plug-in
  kSpiErrBridgeMissing = kSpiErrorBase + 0,       // the bridge library cannot be loaded (collection)
  kSpiErrNoModule = kSpiErrorBase + 16,           // the plug-in module cannot be obtained
  kSpiErrNoPluginPath = kSpiErrorBase + 17,       // the module is requested with no plug-in path
  kSpiErrNoFile = kSpiErrorBase + 32,             // a member needs a picture/archive file; none set
  kSpiErrUnsupportedFile = kSpiErrorBase + 34,    // the plug-in does not support the file
  kSpiErrDecodeFailed = kSpiErrorBase + 35,       // decoding a picture failed
  kSpiErrSaveFailed = kSpiErrorBase + 37,         // writing a picture or an extracted file failed
  kSpiErrBadIndex = kSpiErrorBase + 38,           // archive entry index below 1 or above the count
  kSpiErrMethodUnsupported = kSpiErrorBase + 48,  // the plug-in's kind does not offer the method
  kSpiErrPropertyUnsupported = kSpiErrorBase + 49,  // ... nor the property
  kSpiErrBadParameter = kSpiErrorBase + 52,       // a member is called with an invalid argument
  kSpiErrBadHandle = kSpiErrorBase + 64,          // a plug-in's handle is not a valid local handle
  kSpiErrBadSize = kSpiErrorBase + 65,            // a plug-in's block is smaller than it must be
  kSpiErrEmptyFileName = kSpiErrorBase + 129,     // an empty file name is set as the object's file
  kSpiErrShowFailed = kSpiErrorBase + 130,        // showing a decoded picture failed
};

// The exact description of a numbered error above; "" for any other number (base + 0 has no
// fixed text: its raiser gives one).
QString SpiErrorText(int32_t number);

// The error a member raises and its handler catches.
class SpiError : public std::exception {
 public:
  // With the number's own description (SpiErrorText).
  explicit SpiError(int32_t number);
  SpiError(int32_t number, QString description);
  int32_t number() const { return number_; }
  const QString& description() const { return description_; }
  const char* what() const noexcept override;

 private:
  int32_t number_;
  QString description_;
  QByteArray what_;
};

// ---- Handler texts -----------------------------------------------------------------------
// The ErrorString a member's handler stores for a caught error: the description alone for a
// number in base + 1 ... base + 255; otherwise "予期されていないエラーが発生しました:" followed by
// the description (platform errors, base - 1, C++ exceptions with what() as description).
QString HandlerErrorString(int32_t number, const QString& description);
// Fills ErrorString as above and ErrorFunction with the member's label.
void StoreHandlerTexts(int32_t number, const QString& description, const QString& label,
                       QString& errorString, QString& errorFunction);
// Same for an error that is not an SpiError (std::exception, bad_alloc ...): number 0.
void StoreHandlerTexts(const std::exception& error, const QString& label, QString& errorString,
                       QString& errorFunction);

// Texts and labels of the object's start-up and tear-down.
inline constexpr char kClassInitializeText[] = "クラスの初期化エラーです";
inline constexpr char kClassInitializeLabel[] = "Class_Initialize()";
inline constexpr char kClassTerminateText[] = "クラスの破棄処理エラーです";
inline constexpr char kClassTerminateLabel[] = "Class_Terminate()";

// ---- Results of the call wrappers ------------------------------------------------------
inline constexpr int32_t kWrapperFault = 255;          // the plug-in faulted inside the call
inline constexpr int32_t kWrapperNotImplemented = 21;  // the entry point answered -1
inline constexpr int32_t kWrapperTrapped = 20;         // an error trapped inside the wrapper

// The ErrorString of a wrapper result 255, 21 or 20; "" for any other value.
QString WrapperErrorText(int32_t wrapperResult);
// Maps a bridge result to the wrapper result: 255 -> 255 and -1 -> 21, each storing its text in
// errorString; any other value is returned unchanged and errorString is left alone.
int32_t MapWrapperResult(int32_t bridgeResult, QString& errorString);

// ---- Local memory handles (on the platform layer) --------------------------------------
// A handle is valid when it is not 0 and LocalFlags reads below 0x1000 (neither the
// invalid-handle nor the discarded bit); the low 8 bits are its lock count.
bool IsValidLocalHandle(HLOCAL handle);
// LocalLock's address; nullptr for 0 or an invalid handle.
void* LockLocalHandle(HLOCAL handle);
// LocalUnlock's result (nonzero while still locked); -1 for 0, an invalid handle, or a handle
// whose lock count is already 0.
int32_t UnlockLocalHandle(HLOCAL handle);
// Unlocks the block as often as it is locked and frees it. 0 after freeing (handle set to 0;
// an invalid handle is cleared as well, without freeing); 1 when handle was already 0; -1 when
// the block could not be freed (handle left as it is). Never frees a handle twice.
int32_t FreeLocalHandle(HLOCAL& handle);
// LocalSize of a valid block; -1 for 0 or an invalid handle.
int64_t GetLocalHandleSize(HLOCAL handle);

// ---- String splitter -------------------------------------------------------------------
// Splits text at the character `charCode` into pieces (indexes 0 .. n-1) and returns n. A code
// outside 0..255 returns -1 with pieces = {""}; an empty text returns 0 with pieces = {""}.
// "a,b" -> 2 pieces; "a," -> "a" and ""; text without the character -> 1 piece.
int32_t DivideString(const QString& text, int32_t charCode, QStringList& pieces);

// ---- Persistent logs of plug-in calls --------------------------------------------------
// All of them live in the settings store of "Vistelle" (viewer_settings.h). `spi` is the
// plug-in's path or file name; only its file name part is used. Errors of the store are not
// reported.

// Call log, section "SPI_CALLLOG", values "Function", "SPI" and "File": written before and
// deleted after every guarded plug-in call. Each process has its own, a small file written in
// place, so both cost microseconds and a process that dies inside the call leaves it on disk.
void WriteCallLog(const QString& function, const QString& spi, const QString& file);
void DeleteCallLog();

// Counts the calls that were in progress when processes that have since ended died: for each
// call log such a process left whose "SPI" is not empty, adds 1 to the counter named by its
// "Function" and to "Total" in that plug-in's error log, then removes that log. Logs of running
// processes are left alone. True when it counted one.
bool CountInterruptedCall();

// "SPI_ERRORLOG_" + the plug-in's file name.
QString ErrorLogSection(const QString& spi);
// Adds 1 to the counter of `function` and to "Total" (counters are decimal texts; missing or
// unreadable ones count as 0) in one read-modify-write of the settings file, on disk before it
// returns (unless this process defers its counters, DeferSettingCounters). Always 0.
int32_t SpiSEHError(const QString& spi, const QString& function);
// The counter of `function` ("Total" when function is empty); 0 when missing or unreadable.
int32_t ErrorCount(const QString& spi, const QString& function = QString());

// Registration record "SPI_DATETIME": when the plug-in file's modification time differs from
// the stored one (or none is stored), stores the new one and deletes the plug-in's whole error
// log, in one read-modify-write of the settings file. Returns true when it did so.
bool RecordPluginDateTime(const QString& pluginPath);

// ---- Plug-ins in worker processes --------------------------------------------------------
// Where the workers' error output goes: "plugin-errors.log" beside the settings file.
QString PluginErrorLogPath();
// Tells the platform layer how plug-ins run, from group "Plugins" (Isolation 0 in process,
// 1 every plug-in in a worker process of its own; PluginTimeout in seconds, 0 = never);
// `isolate` turns isolation on for this process whatever is stored. Called once at start-up,
// before the first plug-in is loaded: modules already loaded keep their kind.
void ConfigurePluginIsolation(bool isolate = false);

#endif
