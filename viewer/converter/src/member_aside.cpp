#include "member_aside.h"

#include <QFile>

#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "viewer_paths.h"
#include "vistelle_staging.h"

namespace vistelle {

namespace {

constexpr char kTag[] = "cvt_member";

int32_t g_ticket = -1;

bool NothingAt(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) != 0 && errno == ENOENT;
}

// A fresh temporary name ending in `suffix`, or "" when it would be too long for a name.
QString TempName(const QString& suffix) {
  char name[NAME_MAX + 1];
  const int32_t length = VpTempName(kTag, QFile::encodeName(suffix).constData(), name, sizeof name);
  return length > 0 ? QFile::decodeName(QByteArray(name, length)) : QString();
}

}  // namespace

QString MemberAsideName(const QString& folder, const QString& memberName) {
  // A long member name keeps its extension alone.
  const QString extension = GetExtension(memberName);
  for (;;) {
    QString name = TempName(u'_' + memberName);
    if (name.isEmpty()) name = TempName(extension.isEmpty() ? QString() : u'.' + extension);
    if (NothingAt(folder + name)) return folder + name;
  }
}

void RemoveStaleAsides(const QString& folder) { VpRemoveStaleTempFiles(QFile::encodeName(folder).constData()); }

void HoldAside(const QString& path) {
  VpTempUnregister(g_ticket);
  g_ticket = path.isEmpty() ? -1 : VpTempRegister(QFile::encodeName(path).constData());
}

}  // namespace vistelle
