#include "inside_folder.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vistelle {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool IsLinkAt(int folder, const char* name) {
  struct stat info {};
  return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

InsideFolder MakeFolderInside(const QString& root, const QString& relative) {
  Fd folder(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return InsideFolder::kFailed;
  for (const QString& component : relative.split(u'/', Qt::SkipEmptyParts)) {
    if (component == QStringLiteral(".")) continue;
    if (component == QStringLiteral("..")) return InsideFolder::kLink;
    const QByteArray name = QFile::encodeName(component);
    if (::mkdirat(folder.get(), name.constData(), 0777) != 0 && errno != EEXIST) return InsideFolder::kFailed;
    const int next = ::openat(folder.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return IsLinkAt(folder.get(), name.constData()) ? InsideFolder::kLink : InsideFolder::kFailed;
    folder.reset(next);
  }
  return InsideFolder::kReady;
}

bool ClearFileName(const QString& path) {
  const QByteArray bytes = QFile::encodeName(path);
  struct stat info {};
  if (::lstat(bytes.constData(), &info) != 0) return true;
  if (S_ISDIR(info.st_mode)) return false;
  return ::unlink(bytes.constData()) == 0 || errno == ENOENT;
}

}  // namespace vistelle
