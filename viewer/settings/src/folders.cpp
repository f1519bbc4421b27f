#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "store.h"
#include "viewer_paths.h"
#include "viewer_settings.h"

namespace {

bool IsWritableFolder(const QString& path) {
  const QFileInfo info(path);
  return info.isDir() && info.isWritable();
}

// A folder that only this user can enter: a real folder (not a link), ours, mode 0700.
bool IsPrivateFolder(const QByteArray& path) {
  struct stat st {};
  if (lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return false;
  }
  return (st.st_mode & 0077) == 0 || chmod(path.constData(), 0700) == 0;
}

// "vistelle-<uid>" in the system temporary folder; when that name is taken by someone else,
// a fresh folder made for this run.
QString PrivateTempFolder() {
  static QString madeForThisRun;
  if (!madeForThisRun.isEmpty() && IsPrivateFolder(QFile::encodeName(madeForThisRun))) {
    return AddPathSeparator(madeForThisRun);
  }
  const QString base = GetSystemTempFolder() + QStringLiteral("vistelle-%1").arg(getuid());
  const QByteArray fixed = QFile::encodeName(base);
  mkdir(fixed.constData(), 0700);
  if (IsPrivateFolder(fixed)) return AddPathSeparator(base);
  QByteArray pattern = fixed + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return QString();
  madeForThisRun = QFile::decodeName(pattern);
  return AddPathSeparator(madeForThisRun);
}

// Opened without blocking, so that a FIFO is seen for what it is.
bool IsRegularFile(const QString& path) {
  const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular;
}

QString ShippedPluginFolder() {
  const QString folder = QDir::cleanPath(GetProgramFolder() + QStringLiteral("../lib/vistelle/plugins"));
  return QFileInfo(folder).isDir() ? AddPathSeparator(folder) : QString();
}

// The file of organisation `org`, application `app` in the user's configuration folder,
// names found without regard to case as the registry finds them.
QString UserIniFile(const QString& org, const QString& app) {
  const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  const auto find = [](const QString& folder, const QString& name, QDir::Filters filter) {
    for (const QString& entry : QDir(folder).entryList(filter | QDir::Hidden)) {
      if (entry.compare(name, Qt::CaseInsensitive) == 0) return folder + u'/' + entry;
    }
    return QString();
  };
  const QString orgFolder = find(config, org, QDir::Dirs | QDir::NoDotAndDotDot);
  if (orgFolder.isEmpty()) return QString();
  return find(orgFolder, app + QStringLiteral(".ini"), QDir::Files);
}

}  // namespace

QString GetProgramFolder() {
  static const QString folder =
      AddPathSeparator(QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).path());
  return folder;
}

QString GetTempFolderIn(const QString& programFolder) {
  const QString folder = AddPathSeparator(programFolder) + QStringLiteral("~Temp");
  if (!QFileInfo(folder).isDir()) QDir().mkdir(folder);
  if (IsWritableFolder(folder)) return AddPathSeparator(folder);
  return PrivateTempFolder();
}

QString GetTempFolder() { return GetTempFolderIn(GetProgramFolder()); }

QString GetUserStartFolder() {
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (!pictures.isEmpty() && QFileInfo(pictures).isDir()) return RemovePathSeparator(pictures);
  return RemovePathSeparator(QDir::homePath());
}

QString GetUserDataFolder() {
  const QString folder =
      QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Vistelle");
  QDir().mkpath(folder);
  return AddPathSeparator(folder);
}

QString GetSystemTempFolder() {
  QString folder = qEnvironmentVariable("TMPDIR");
  if (folder.isEmpty()) folder = QStringLiteral("/tmp");
  return AddPathSeparator(folder);
}

QString GetSusiePluginFolder() {
  const QString recorded = ReadRegistryText(RegistryRoot::CurrentUser,
                                            QStringLiteral("software\\mirevo\\susie\\plug-in"),
                                            QStringLiteral("path"));
  if (!recorded.isEmpty()) return AddPathSeparator(recorded);
  return ShippedPluginFolder();
}

QString ReadRegistryText(RegistryRoot, const QString& subkey, const QString& valueName) {
  const QStringList parts = subkey.split(u'\\', Qt::SkipEmptyParts);
  if (parts.size() != 4 || parts[0].compare(u"software", Qt::CaseInsensitive) != 0) {
    return QString();
  }
  const QString file = UserIniFile(parts[1], parts[2]);
  if (file.isEmpty() || !IsRegularFile(file)) return QString();  // QSettings would block on a FIFO
  QSettings ini(file, QSettings::IniFormat);
  return TrimAtNull(ReadIniText(ini, parts[3], valueName).value_or(QString()));
}
