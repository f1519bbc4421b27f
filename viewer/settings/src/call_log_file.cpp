#include "call_log_file.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace {

// A record holds a few short values and counters; anything far larger is not ours.
constexpr qsizetype kLargestRecord = 1 << 20;

// One "key=value" line per entry; backslash, CR, LF and "=" are escaped so any file name fits.
QString Escape(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    if (c == u'\\') out += QStringLiteral("\\\\");
    else if (c == u'\n') out += QStringLiteral("\\n");
    else if (c == u'\r') out += QStringLiteral("\\r");
    else if (c == u'=') out += QStringLiteral("\\e");
    else out += c;
  }
  return out;
}

QString Unescape(QStringView text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != u'\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const QChar next = text[++i];
    out += next == u'n' ? QChar(u'\n') : next == u'r' ? QChar(u'\r') : next == u'e' ? QChar(u'=') : next;
  }
  return out;
}

bool WriteAll(int fd, const QByteArray& data) {
  qsizetype done = 0;
  while (done < data.size()) {
    const ssize_t n = pwrite(fd, data.constData() + done, data.size() - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

QByteArray ReadBounded(int fd) {
  QByteArray bytes(kLargestRecord, Qt::Uninitialized);
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  bytes.truncate(done);
  return bytes;
}

int OpenFolder(const QString& folder) {
  return open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The record `name` of the folder, open and locked, when it is a regular file whose owner has
// ended and no other process has taken it; else -1.
int LockEndedRecord(int dir, const char* name) {
  const int fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      fstat(fd, &st) != 0 || st.st_nlink == 0) {
    close(fd);  // a live process holds it, or a taker removed it before we got the lock
    return -1;
  }
  return fd;
}

}  // namespace

QByteArray CallLogRecord::Format() const {
  QString text;
  for (const auto& [key, value] : values) text += Escape(key) + u'=' + Escape(value) + u'\n';
  text += QStringLiteral(".\n");
  for (const DeferredCount& c : counts) {
    text += Escape(c.section) + u'=' + Escape(c.key) + u'=' + QString::number(c.count) + u'\n';
  }
  text += QStringLiteral(".\n");
  return text.toUtf8();
}

// Layout: one "key=value" line per value, a "." line, one "section=key=count" line per
// counter and a closing "." line. A shorter rewrite leaves the end of a longer one after the
// closing line, where it is not read, so a change is one small write with no truncation.
CallLogRecord CallLogRecord::Parse(QByteArrayView bytes) {
  const QString text = QString::fromUtf8(bytes.first(std::min<qsizetype>(bytes.size(), kLargestRecord)));
  CallLogRecord record;
  bool inCounts = false;
  for (QStringView line : QStringView(text).split(u'\n')) {
    if (line == u".") {
      if (inCounts) return record;
      inCounts = true;
      continue;
    }
    const QList<QStringView> fields = line.split(u'=');
    if (!inCounts && fields.size() == 2 && !fields[0].isEmpty()) {
      const QString key = Unescape(fields[0]);
      const bool known = std::any_of(record.values.cbegin(), record.values.cend(),
                                     [&](const auto& v) { return v.first.compare(key, Qt::CaseInsensitive) == 0; });
      if (!known) record.values.append({key, Unescape(fields[1])});
    } else if (inCounts && fields.size() == 3 && !fields[0].isEmpty() && !fields[1].isEmpty()) {
      bool ok = false;
      const qlonglong count = fields[2].toLongLong(&ok);
      if (ok && count > 0) record.counts.append({Unescape(fields[0]), Unescape(fields[1]), count});
    }
  }
  return {};  // no closing line: not a whole record
}

CallLogFile::CallLogFile(QString folder) : folder_(std::move(folder)), owner_(getpid()) {}

CallLogFile::~CallLogFile() {
  if (fd_ < 0) return;
  if (owner_ == getpid()) {
    const int dir = OpenFolder(folder_);
    if (dir >= 0) {
      unlinkat(dir, QFile::encodeName(name_).constData(), 0);
      close(dir);
    }
  }
  close(fd_);
}

// After fork the child shares the parent's record and its lock: it closes its copy (which
// leaves the parent's lock in place) and starts a record of its own.
void CallLogFile::ForgetInheritedRecord() {
  if (owner_ == getpid()) return;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  name_.clear();
  record_ = {};
  owner_ = getpid();
}

qsizetype CallLogFile::IndexOf(const QString& key) const {
  for (qsizetype i = 0; i < record_.values.size(); ++i) {
    if (record_.values[i].first.compare(key, Qt::CaseInsensitive) == 0) return i;
  }
  return -1;
}

std::optional<QString> CallLogFile::Value(const QString& key) {
  ForgetInheritedRecord();
  const qsizetype i = IndexOf(key);
  if (i < 0) return std::nullopt;
  return record_.values[i].second;
}

void CallLogFile::SetValues(const SettingValues& values) {
  ForgetInheritedRecord();
  for (const auto& [key, value] : values) {
    const qsizetype i = IndexOf(key);
    if (i < 0) record_.values.append({key, value});
    else record_.values[i].second = value;
  }
  Flush();
}

void CallLogFile::Remove(const QString& key) {
  ForgetInheritedRecord();
  const qsizetype i = IndexOf(key);
  if (i < 0) return;
  record_.values.removeAt(i);
  Flush();
}

void CallLogFile::Clear() {
  ForgetInheritedRecord();
  if (record_.values.isEmpty()) return;
  record_.values.clear();
  Flush();
}

QStringList CallLogFile::Keys() {
  ForgetInheritedRecord();
  QStringList keys;
  for (const auto& value : record_.values) keys.append(value.first);
  return keys;
}

void CallLogFile::AddCount(const QString& section, const QString& key) {
  ForgetInheritedRecord();
  for (DeferredCount& c : record_.counts) {
    if (c.section.compare(section, Qt::CaseInsensitive) == 0 && c.key.compare(key, Qt::CaseInsensitive) == 0) {
      if (c.count < std::numeric_limits<int32_t>::max()) ++c.count;
      Flush();
      return;
    }
  }
  record_.counts.append({section, key, 1});
  Flush();
}

QList<DeferredCount> CallLogFile::Counts() {
  ForgetInheritedRecord();
  return record_.counts;
}

void CallLogFile::ClearCounts() {
  ForgetInheritedRecord();
  if (record_.counts.isEmpty()) return;
  record_.counts.clear();
  Flush();
}

QString CallLogFile::Path() const { return name_.isEmpty() ? QString() : folder_ + u'/' + name_; }

// The record is created under a fresh name and locked before anything is written to it. A taker
// that opened it in between, found it unlocked and removed it leaves it without links; then
// another name is tried.
bool CallLogFile::EnsureOpen() {
  if (fd_ >= 0) return true;
  QDir().mkpath(folder_);
  const int dir = OpenFolder(folder_);
  if (dir < 0) return false;
  for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
    const QString name = QStringLiteral("%1-%2").arg(getpid()).arg(QRandomGenerator::global()->generate64(), 16, 16,
                                                                   QLatin1Char('0'));
    const int fd = openat(dir, QFile::encodeName(name).constData(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    struct stat st {};
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) {
      fd_ = fd;
      name_ = name;
    } else {
      close(fd);
    }
  }
  close(dir);
  return fd_ >= 0;
}

// No fdatasync: the writes of a process that dies survive in the page cache; only a power cut
// could lose them.
void CallLogFile::Flush() {
  if (EnsureOpen()) WriteAll(fd_, record_.Format());
}

void CallLogFile::TakeEnded(const QString& folder, const std::function<void(const CallLogRecord&)>& take) {
  const int dir = OpenFolder(folder);
  if (dir < 0) return;
  const int listing = dup(dir);
  DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
  if (!entries) {
    if (listing >= 0) close(listing);
    close(dir);
    return;
  }
  while (const dirent* entry = readdir(entries)) {
    const QByteArray name(entry->d_name);
    if (name.startsWith('.')) continue;
    const int fd = LockEndedRecord(dir, name.constData());
    if (fd < 0) continue;
    take(CallLogRecord::Parse(ReadBounded(fd)));
    unlinkat(dir, name.constData(), 0);
    close(fd);
  }
  closedir(entries);
  close(dir);
}
