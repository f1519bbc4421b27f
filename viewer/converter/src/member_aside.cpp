#include "member_aside.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vistelle {

namespace {

const QString kPrefix = QStringLiteral(".cvt_member_");

// The aside in hand, as bytes a signal handler can pass to unlink.
char g_inHand[PATH_MAX];
std::atomic<bool> g_holding = false;

bool NothingAt(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) != 0 && errno == ENOENT;
}

// The process id in an aside's name; 0 when the name holds none.
pid_t OwnerOf(const QString& name) {
  const qsizetype end = name.indexOf(u'_', kPrefix.size());
  bool ok = false;
  const qlonglong pid = name.mid(kPrefix.size(), end - kPrefix.size()).toLongLong(&ok);
  return ok && end > 0 && pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

bool Runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

QString MemberAsideName(const QString& folder, const QString& memberName) {
  const QString start = folder + kPrefix + QString::number(::getpid()) + u'_';
  for (int attempt = 0;; ++attempt) {
    const QString candidate = start + QString::number(attempt) + u'_' + memberName;
    if (NothingAt(candidate)) return candidate;
  }
}

void RemoveStaleAsides(const QString& folder) {
  const QStringList names =
      QDir(folder).entryList({kPrefix + u'*'}, QDir::Files | QDir::System | QDir::Hidden | QDir::NoSymLinks);
  const QByteArray inHand = g_holding ? QByteArray(g_inHand) : QByteArray();
  for (const QString& name : names) {
    const pid_t owner = OwnerOf(name);
    if (owner == 0) continue;
    const QString path = QDir(folder).filePath(name);
    const bool stale = owner == ::getpid() ? QFile::encodeName(path) != inHand : !Runs(owner);
    if (stale) QFile::remove(path);
  }
}

void HoldAside(const QString& path) {
  g_holding = false;
  const QByteArray bytes = QFile::encodeName(path);
  if (bytes.isEmpty() || static_cast<size_t>(bytes.size()) >= sizeof g_inHand) return;
  std::memcpy(g_inHand, bytes.constData(), static_cast<size_t>(bytes.size()) + 1);
  g_holding = true;
}

void RemoveAsideInHand() {
  if (g_holding) ::unlink(g_inHand);
}

}  // namespace vistelle
