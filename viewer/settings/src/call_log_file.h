// The call log of this process: a small file of its own in the call-log folder, rewritten in
// place at every change, and locked (flock) for as long as the process lives. The kernel drops
// the lock when the process ends, however it ends, so a record whose lock can be taken belongs
// to a process that has ended; no process id is trusted, and a reused one cannot fool it.
// The record also holds the fault counters that this process keeps back from the settings file
// (deferred counting), so that they survive the process dying.
#ifndef VISTELLE_VIEWER_CALL_LOG_FILE_H
#define VISTELLE_VIEWER_CALL_LOG_FILE_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <functional>
#include <optional>
#include <utility>

using SettingValues = QList<std::pair<QString, QString>>;

struct DeferredCount {
  QString section, key;
  int64_t count = 0;
  bool operator==(const DeferredCount&) const = default;
};

// The contents of one record: the call-log values and the deferred counters.
struct CallLogRecord {
  SettingValues values;
  QList<DeferredCount> counts;

  QByteArray Format() const;
  // What the bytes hold; a record cut off before its end holds nothing.
  static CallLogRecord Parse(QByteArrayView bytes);
  bool operator==(const CallLogRecord&) const = default;
};

class CallLogFile {
 public:
  explicit CallLogFile(QString folder);
  ~CallLogFile();  // removes the record of this process
  CallLogFile(const CallLogFile&) = delete;
  CallLogFile& operator=(const CallLogFile&) = delete;

  std::optional<QString> Value(const QString& key);
  void SetValues(const SettingValues& values);
  void Remove(const QString& key);
  void Clear();
  QStringList Keys();

  void AddCount(const QString& section, const QString& key);
  QList<DeferredCount> Counts();
  void ClearCounts();

  // The record file of this process, "" until it has been made.
  QString Path() const;

  // Hands every record of an ended process to `take` and removes it afterwards, so that a
  // process dying inside `take` leaves it for the next one. Records of live processes, and
  // anything in the folder that is not a regular file, are left alone.
  static void TakeEnded(const QString& folder, const std::function<void(const CallLogRecord&)>& take);

 private:
  qsizetype IndexOf(const QString& key) const;
  void ForgetInheritedRecord();
  bool EnsureOpen();
  void Flush();

  QString folder_;
  QString name_;
  int fd_ = -1;
  pid_t owner_ = 0;
  CallLogRecord record_;
};

#endif
