// The batch conversion run: every file of a list is loaded as a picture and saved into one
// target folder, in the format chosen for its colour depth; archives that a plug-in reads are
// expanded into a folder "PIC_" + archive name there and their members converted in turn,
// archives inside archives included. The run reads the current "CONVERT_PARM" record and
// reaches its window only through a ConversionObserver, so it runs without one.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "conversion_log.h"

class clsSusie;

namespace vistelle {

// What the run tells its window; every call has a control of the converter window behind it.
// The defaults do nothing, so an observer takes only what it shows.
class ConversionObserver {
 public:
  virtual ~ConversionObserver() = default;
  // labelConvertLog: one line of status text.
  virtual void SetConvertLog(const QString&) {}
  // ShapeProgress shown and ShapeArchive hidden, or the other way round.
  virtual void ShowListProgress() {}
  virtual void ShowArchiveProgress() {}
  // ShapeProgress width: (bar width \ total) * done; 0 when total is 0.
  virtual void SetListProgress(int32_t /*done*/, int32_t /*total*/) {}
  // ShapeProgress over the bar's full width, at the end of the run.
  virtual void FillListProgress() {}
  // ShapeArchive width: (bar width \ total) * done; 0 when total is 0.
  virtual void SetArchiveProgress(int32_t /*done*/, int32_t /*total*/) {}
  // What the run knows of a failure beyond the status text, which stays as the window shows it:
  // "<path>: <cause>" ("file not found", "is a folder", a write failure's system reason, …).
  virtual void ExplainFailure(const QString& /*text*/) {}
  // The simple beep after a list entry that failed.
  virtual void Beep() {}
  // The list, folder, format and button controls, cmdCancel excepted.
  virtual void SetControlsEnabled(bool) {}
  // The finished log, for the user to read (the host's OpenTextFile in the window).
  virtual void OpenConvertLog(const QString& /*path*/) {}
  // List1 emptied at the end of a run, entries not reached by a cancelled run included.
  virtual void ClearFileList() {}
  // Dir1 re-read: the run may have made folders in it.
  virtual void RefreshTargetFolder() {}
};

// Results of ConvertPicture.
enum ConvertPictureResult : int32_t {
  kPictureConverted = 0,           // picture saved, or archive processed to the end
  kPictureFolderFailed = 1,        // target or expansion folder cannot be created
  kPictureEmptyArchive = 2,        // the plug-in lists no members
  kPictureArchiveSkipped = 3,      // an archive, and archives are not expanded
  kPictureCancelled = -1,          // cancelled while an archive was being expanded
  kPictureFailedBase = 256,        // 256 + the failure of ConvertPictureFile
  kPictureTooSmall = 2048,         // an archive member below the size limit, skipped
};

// True for a status text that tells of an archive member that was not converted: its
// extraction or conversion failed, it was kept as unknown, it would have left the expansion
// folder, or its folder could not be made. Members left out by the masks or for their size are
// no failures.
bool TellsOfFailedMember(const QString& status);

struct RunSummary {
  std::vector<int32_t> results;    // ConvertPicture's result per list entry reached
  int64_t elapsedSeconds = 0;      // whole seconds, truncated
  bool cancelled = false;
  bool logOpened = false;
};

class ConversionRun {
 public:
  explicit ConversionRun(ConversionObserver& observer);
  ConversionRun(const ConversionRun&) = delete;
  ConversionRun& operator=(const ConversionRun&) = delete;

  // Where the log goes instead of the one "ErrorLogFileName" names ("" = that one).
  void SetLogPath(const QString& path) { logPathOverride_ = path; }
  // What converts list entry `index` in Run; ConvertPicture unless set. Another step (one that
  // hands the entry to a worker process, say) reports through the observer and writes the
  // entry's lines to Log() itself.
  using FileStep = std::function<int32_t(int32_t index, const QString& path, const QString& targetFolder)>;
  void SetFileStep(FileStep step) { fileStep_ = std::move(step); }

  // The log file of the next run.
  QString LogPath() const;
  ConversionLog& Log() { return log_; }

  // The whole run over `files` into `targetFolder`. Ends with the list cleared, the controls
  // enabled and the overwrite question set to answer yes again, also after a cancel.
  RunSummary Run(const QStringList& files, const QString& targetFolder);

  // One file (picture or archive) into `targetFolder`; see ConvertPictureResult.
  int32_t ConvertPicture(const QString& path, const QString& targetFolder);

  bool IsConverting() const { return converting_; }
  // Takes effect after the current list entry or archive member. Safe from a signal handler.
  void RequestCancel() { cancelRequested_ = true; }
  bool CancelRequested() const { return cancelRequested_; }

 private:
  struct Archive;
  struct Member;
  int32_t ConvertFile(const QString& source, const QString& shown, const QString& targetFolder, bool member);
  int32_t ExpandArchive(Archive& archive);
  void ConvertMember(Archive& archive, int32_t index, const QString& listedPath);
  void ConvertExtracted(Archive& archive, const Member& member);
  int32_t Report(int32_t result, const QString& error, const QString& shown, const QString& targetFolder,
                 clsSusie* plugin);
  void WriteErrorLines(const QString& error, const QString& shown, const QString& targetFolder, clsSusie* plugin);
  void MemberLine(const Archive& archive, const QString& memberName, const char* what, bool blanksInStatus);
  void OpenLog(RunSummary& summary);
  void WriteConvertLog(const QString& line);
  void Status(const QString& text);
  void Yield();

  ConversionObserver& observer_;
  ConversionLog log_;
  QString logPathOverride_;
  FileStep fileStep_;
  std::set<QString> sweptFolders_;  // member folders cleared of stale asides in this run
  bool converting_ = false;
  std::atomic<bool> cancelRequested_ = false;
};

}  // namespace vistelle
