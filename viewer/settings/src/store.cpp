#include "store.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QStandardPaths>
#include <QVariant>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>

#include "call_log_file.h"
#include "viewer_settings.h"

namespace {

const QString kCallLogSection = QStringLiteral("SPI_CALLLOG");
// A settings file larger than this is not ours; a link's target is not copied beyond it.
constexpr qsizetype kLargestSettingsFile = 16 << 20;

QString ConfigFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

QString StoreFolder() { return ConfigFolder() + QStringLiteral("/Vistelle"); }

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

enum class NameHolds { Nothing, RegularFile, Link, Other };

NameHolds WhatIsAt(const QString& path) {
  struct stat st {};
  if (lstat(QFile::encodeName(path).constData(), &st) != 0) return NameHolds::Nothing;
  if (S_ISREG(st.st_mode)) return NameHolds::RegularFile;
  if (S_ISLNK(st.st_mode)) return NameHolds::Link;
  return NameHolds::Other;
}

// The bytes of a regular file, opened without blocking (a FIFO or device never is read);
// nullopt for anything else or a file beyond kLargestSettingsFile.
std::optional<QByteArray> ReadRegularFile(const QString& path) {
  const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  QFile file;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestSettingsFile ||
      !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    close(fd);
    return std::nullopt;
  }
  return file.read(kLargestSettingsFile);
}

// A link at the settings file's name is replaced by a file of our own holding what its target
// held (when that is a regular file), so that no save ever writes through it to the target.
bool ReplaceLinkByCopy(const QString& path) {
  // Staged under a name of its own and renamed over the link (QSaveFile would follow it).
  const QString staged = path + QStringLiteral(".link-copy");
  QFile::remove(staged);
  QFile file(staged);
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return false;
  const bool written = file.write(ReadRegularFile(path).value_or(QByteArray())) >= 0 && file.flush();
  file.close();
  if (!written || rename(QFile::encodeName(staged).constData(), QFile::encodeName(path).constData()) != 0) {
    QFile::remove(staged);
    return false;
  }
  return true;
}

// The lock under which every read-modify-write of the settings file runs (flock: a waiter
// wakes as soon as the holder is done, and the kernel drops it if the holder dies).
class FileLock {
 public:
  explicit FileLock(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    fd_ = open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd_);
      fd_ = -1;
    }
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

struct FileState {
  ino_t inode = 0;
  int64_t modifiedMs = -1;
};

FileState StateOf(const QString& path) {
  struct stat st {};
  if (stat(QFile::encodeName(path).constData(), &st) != 0) return {};
  return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000};
}

// QSettings reads the file again only when its size or its time (in milliseconds) changed, and
// the kernel's file times tick coarsely: a rewrite of the same size within one tick would go
// unseen by the other processes, and their next save would undo it. Every save (a new file
// renamed into place) therefore leaves a time later than the one it found.
void MakeTheChangeVisible(const QString& path, const FileState& before) {
  const FileState after = StateOf(path);
  if (before.modifiedMs < 0 || after.inode == before.inode || after.modifiedMs > before.modifiedMs) return;
  const int64_t later = before.modifiedMs + 1;
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(later / 1000), static_cast<long>(later % 1000) * 1000000}};
  utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

// Keeps QSettings from saving on its own from the event loop: every save goes through Sync(),
// under the lock.
class NoAutomaticSave final : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::UpdateRequest; }
};

bool deferCounts = false;

struct Store {
  Store() : path(SettingsFilePath()), lockPath(StoreFolder() + QStringLiteral("/Vistelle.lock")),
            callLog(StoreFolder() + QStringLiteral("/calllog")) {
    FileLock lock(lockPath);
    detached = !OpenableName();
    // A name that can never be opened: the store keeps its values in memory and saves nothing.
    ini = std::make_unique<QSettings>(detached ? QStringLiteral("/dev/null/Vistelle.ini") : path,
                                      QSettings::IniFormat);
    ini->setFallbacksEnabled(false);
    // Never rewrite the file in place: a sync writes a temporary file and renames it.
    ini->setAtomicSyncRequired(true);
    ini->installEventFilter(&noAutomaticSave);
  }
  ~Store() {
    MergeCounts();
    Sync();
  }

  // Whether the settings file may be read and written: missing or a regular file. A link is
  // replaced by a copy first; anything else (a FIFO, a device, a folder) is reported and left.
  bool OpenableName() {
    switch (WhatIsAt(path)) {
      case NameHolds::Nothing:
      case NameHolds::RegularFile:
        return true;
      case NameHolds::Link:
        if (ReplaceLinkByCopy(path)) return true;
        break;
      case NameHolds::Other:
        break;
    }
    qWarning("settings: %s is not a regular file; the settings are not read and not saved",
             qUtf8Printable(path));
    return false;
  }

  // The stored "group/key" of a value, found without regard to case, or nullopt when missing.
  // Listing groups and keys walks the whole file, and the plug-in collection reads every
  // plug-in's counters for every plug-in it registers, so answers are kept until the next
  // write, delete or sync.
  std::optional<QString> StoredValuePath(const QString& section, const QString& key) {
    const QString id = section.toCaseFolded() + u'\n' + key.toCaseFolded();
    if (const auto hit = lookups.constFind(id); hit != lookups.constEnd()) return *hit;
    std::optional<QString> found;
    if (const std::optional<QString> group = FindGroup(*ini, section)) {
      if (const std::optional<QString> stored = FindKey(*ini, *group, key)) found = *group + u'/' + *stored;
    }
    lookups.insert(id, found);
    return found;
  }

  // Brings in what other processes saved and saves what this one changed; the caller holds
  // the lock. The name is checked again first: QSettings would block reading a FIFO.
  bool SyncLocked() {
    lookups.clear();
    if (detached) return false;
    const NameHolds holds = WhatIsAt(path);
    if (holds == NameHolds::Link || holds == NameHolds::Other) {
      if (!OpenableName()) return false;
    }
    RemoveForeignQtLock();
    const FileState before = StateOf(path);
    ini->sync();
    MakeTheChangeVisible(path, before);
    lookups.clear();
    return ini->status() == QSettings::NoError;
  }

  // QSettings keeps its own lock file beside the file while it saves, and reads what it finds
  // there: a FIFO or a link there would block it. Under our lock no save of ours is running,
  // so anything but a regular file at that name is no lock of ours and goes.
  void RemoveForeignQtLock() const {
    const QString qtLock = path + QStringLiteral(".lock");
    const NameHolds holds = WhatIsAt(qtLock);
    if (holds == NameHolds::Link || holds == NameHolds::Other) unlink(QFile::encodeName(qtLock).constData());
  }

  bool Sync() {
    FileLock lock(lockPath);
    return SyncLocked();
  }

  template <class Change>
  bool Update(Change&& change) {
    FileLock lock(lockPath);
    SyncLocked();
    change();
    return SyncLocked();
  }

  // Counters are decimal texts; a missing or unreadable one counts from 0, and none passes the
  // largest 32-bit number.
  void Add(const QString& section, const QString& key, int64_t amount) {
    const QString stored = StoredPath(section, key);
    const int64_t count = ParseInt32(AsText(ini->value(stored))).value_or(0);
    ini->setValue(stored, QString::number(std::min<int64_t>(count + amount, std::numeric_limits<int32_t>::max())));
    lookups.clear();
  }

  QString StoredPath(const QString& section, const QString& key) {
    const std::optional<QString> group = FindGroup(*ini, section);
    if (!group) return section + u'/' + key;
    return *group + u'/' + FindKey(*ini, *group, key).value_or(key);
  }

  bool MergeCounts() {
    const QList<DeferredCount> counts = callLog.Counts();
    if (counts.isEmpty()) return true;
    const bool saved = Update([&] {
      for (const DeferredCount& c : counts) Add(c.section, c.key, c.count);
    });
    if (saved) callLog.ClearCounts();
    return saved;
  }

  QString path, lockPath;
  bool detached = false;
  NoAutomaticSave noAutomaticSave;
  std::unique_ptr<QSettings> ini;
  CallLogFile callLog;
  QHash<QString, std::optional<QString>> lookups;
};

// Recursive: an update runs its change through the public routines.
std::recursive_mutex storeMutex;
std::unique_ptr<Store> store;

Store& TheStore() {
  if (!store) store = std::make_unique<Store>();
  return *store;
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
  const QVariant value = path ? s.ini->value(*path) : QVariant();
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
    if (!key.isEmpty()) s.ini->setValue(s.StoredPath(section, key), value);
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
  const std::optional<QString> group = FindGroup(*s.ini, section);
  if (!group) return;
  if (key.isEmpty()) {
    s.ini->remove(*group);
  } else if (const std::optional<QString> stored = FindKey(*s.ini, *group, key)) {
    s.ini->remove(*group + u'/' + *stored);
  }
}

QStringList GetSettingKeys(const QString& section) {
  std::lock_guard lock(storeMutex);
  Store& s = TheStore();
  if (IsCallLog(section)) return s.callLog.Keys();
  const std::optional<QString> group = FindGroup(*s.ini, section);
  if (!group) return {};
  s.ini->beginGroup(*group);
  const QStringList keys = s.ini->childKeys();
  s.ini->endGroup();
  return keys;
}

bool SyncSettings() {
  std::lock_guard lock(storeMutex);
  return TheStore().Sync();
}

bool UpdateSettings(const std::function<void()>& change) {
  std::lock_guard lock(storeMutex);
  return TheStore().Update(change);
}

void IncrementSettingCounters(const QString& section, const QStringList& keys) {
  std::lock_guard lock(storeMutex);
  Store& s = TheStore();
  if (deferCounts) {
    for (const QString& key : keys) s.callLog.AddCount(section, key);
    return;
  }
  s.Update([&] {
    for (const QString& key : keys) s.Add(section, key, 1);
  });
}

void DeferSettingCounters(bool defer) {
  std::lock_guard lock(storeMutex);
  deferCounts = defer;
}

bool MergeDeferredCounters() {
  std::lock_guard lock(storeMutex);
  return TheStore().MergeCounts();
}

bool TakeEndedCallLogs(const std::function<void(const QList<std::pair<QString, QString>>&)>& take) {
  std::lock_guard lock(storeMutex);
  Store& s = TheStore();
  bool saved = true;
  CallLogFile::TakeEnded(CallLogFolder(), [&](const CallLogRecord& record) {
    if (!record.counts.isEmpty()) {
      saved = s.Update([&] {
        for (const DeferredCount& c : record.counts) s.Add(c.section, c.key, c.count);
      }) && saved;
    }
    take(record.values);
  });
  return saved;
}

QString SettingsFilePath() { return StoreFolder() + QStringLiteral("/Vistelle.ini"); }

QString CallLogFolder() { return StoreFolder() + QStringLiteral("/calllog"); }

QString CallLogFilePath() {
  std::lock_guard lock(storeMutex);
  return TheStore().callLog.Path();
}

void ReopenSettingsStore() {
  std::lock_guard lock(storeMutex);
  store.reset();  // merges deferred counters and syncs pending writes as it goes
}
