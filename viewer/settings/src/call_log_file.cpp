#include "call_log_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// One "key=value" line per entry; backslash, CR and LF are escaped so any file name fits.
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

}  // namespace

CallLogFile::CallLogFile(QString path) : path_(std::move(path)) { Load(); }

CallLogFile::~CallLogFile() {
  if (fd_ >= 0) close(fd_);
}

qsizetype CallLogFile::IndexOf(const QString& key) const {
  for (qsizetype i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first.compare(key, Qt::CaseInsensitive) == 0) return i;
  }
  return -1;
}

std::optional<QString> CallLogFile::Value(const QString& key) const {
  const qsizetype i = IndexOf(key);
  if (i < 0) return std::nullopt;
  return entries_[i].second;
}

void CallLogFile::SetValues(const QList<std::pair<QString, QString>>& values) {
  for (const auto& [key, value] : values) {
    const qsizetype i = IndexOf(key);
    if (i < 0) entries_.append({key, value});
    else entries_[i].second = value;
  }
  Flush();
}

void CallLogFile::Remove(const QString& key) {
  const qsizetype i = IndexOf(key);
  if (i < 0) return;
  entries_.removeAt(i);
  Flush();
}

void CallLogFile::Clear() {
  if (entries_.isEmpty()) return;
  entries_.clear();
  Flush();
}

QStringList CallLogFile::Keys() const {
  QStringList keys;
  for (const auto& entry : entries_) keys.append(entry.first);
  return keys;
}

// Layout: a state line ("+" values follow, "-" the section is empty), one "key=value" line
// per entry, and a closing "." line. Deleting overwrites the state byte alone, and a longer
// earlier content that a shorter write leaves behind lies after the closing line, so every
// change is one small write into the page cache, with no truncation.
void CallLogFile::Load() {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return;
  // The log holds three short values; anything far larger is not ours.
  constexpr qint64 kLargestLog = 1 << 20;
  const QString text = QString::fromUtf8(file.read(kLargestLog));
  if (!text.startsWith(QStringLiteral("+\n"))) return;
  for (QStringView line : QStringView(text).mid(2).split(u'\n')) {
    if (line == u".") return;
    const qsizetype eq = line.indexOf(u'=');
    if (eq <= 0) continue;
    const QString key = Unescape(line.left(eq));
    if (IndexOf(key) < 0) entries_.append({key, Unescape(line.mid(eq + 1))});
  }
  entries_.clear();  // no closing line: not a whole log
}

bool CallLogFile::EnsureOpen() {
  if (fd_ >= 0) return true;
  QDir().mkpath(QFileInfo(path_).path());
  fd_ = open(QFile::encodeName(path_).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return fd_ >= 0;
}

// No fdatasync: the writes of a process that dies survive in the page cache; only a power cut
// could lose them.
void CallLogFile::Flush() {
  if (!EnsureOpen()) return;
  if (entries_.isEmpty()) {
    (void)!pwrite(fd_, "-", 1, 0);  // a failed write leaves an older log: nothing to undo
    return;
  }
  QString text = QStringLiteral("+\n");
  for (const auto& [key, value] : entries_) text += Escape(key) + u'=' + Escape(value) + u'\n';
  text += QStringLiteral(".\n");
  WriteAll(fd_, text.toUtf8());
}
