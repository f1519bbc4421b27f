#include "viewer_paths.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace {

const QChar kSeparator = u'/';

bool HasWildcard(const QString& path) {
  return path.contains(u'*') || path.contains(u'?');
}

// Where the name starts for the dot rules of GetBaseName and GetExtension; -1 when the path
// ends in a separator.
qsizetype LastDotOfName(const QString& path) {
  const QString name = GetFileNamePart(path);
  const qsizetype dot = name.lastIndexOf(u'.');
  return dot >= 1 ? dot : -1;
}

bool Exists(const QString& path) {
  return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

}  // namespace

// Two-pointer match that backtracks to the last "*" only: linear in practice, no recursion.
bool MatchesWildcard(QStringView name, QStringView pattern, Qt::CaseSensitivity cs) {
  auto same = [cs](QChar a, QChar b) {
    return cs == Qt::CaseSensitive ? a == b : a.toCaseFolded() == b.toCaseFolded();
  };
  qsizetype n = 0, p = 0, starP = -1, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == u'?' || same(pattern[p], name[n]))) {
      ++p;
      ++n;
    } else if (starP >= 0) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

bool MakeFolderTree(const QString& path) {
  if (path.isEmpty() || HasWildcard(path)) return false;
  if (Exists(path)) return true;
  return QDir().mkpath(path);
}

QString AddPathSeparator(const QString& path) {
  if (path.isEmpty() || path.endsWith(kSeparator)) return path;
  return path + kSeparator;
}

QString RemovePathSeparator(const QString& path) {
  if (path.size() > 1 && path.endsWith(kSeparator)) return path.chopped(1);
  return path;
}

QString GetFileNamePart(const QString& path) {
  return path.mid(path.lastIndexOf(kSeparator) + 1);
}

QString GetFolderPart(const QString& path) {
  return path.left(path.lastIndexOf(kSeparator) + 1);
}

QString GetBaseName(const QString& path) {
  const QString name = GetFileNamePart(path);
  const qsizetype dot = LastDotOfName(path);
  return dot < 0 ? name : name.left(dot);
}

QString GetExtension(const QString& path) {
  const qsizetype dot = LastDotOfName(path);
  return dot < 0 ? QString() : GetFileNamePart(path).mid(dot + 1);
}

QString GetLongPath(const QString& path) {
  if (HasWildcard(path)) return QString();
  const QStringList parts = path.split(kSeparator, Qt::SkipEmptyParts);
  QString result = path.startsWith(kSeparator) ? QString(kSeparator) : QString();
  QString prefix = result;
  for (qsizetype i = 0; i < parts.size(); ++i) {
    prefix += parts[i];
    const QString found = GetFoundName(prefix);
    result += found.isEmpty() ? parts[i] : found;
    if (i + 1 < parts.size() || path.endsWith(kSeparator)) result += kSeparator;
    prefix += kSeparator;
  }
  return result;
}

QString TrimAtNull(const QString& text) {
  const qsizetype zero = text.indexOf(QChar(0));
  return zero < 0 ? text : text.left(zero);
}

QString TrimAtNull(const char* bytes, std::size_t size) {
  const char* end = std::find(bytes, bytes + size, '\0');
  return QString::fromUtf8(bytes, end - bytes);
}

QString GetFoundName(const QString& path) {
  const QString name = GetFileNamePart(path);
  if (name.isEmpty()) return QString();
  if (!HasWildcard(name)) return Exists(path) ? name : QString();
  const QString folder = GetFolderPart(path);
  QStringList entries =
      QDir(folder.isEmpty() ? QStringLiteral(".") : folder)
          .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                     QDir::Name);
  for (const QString& entry : entries) {
    if (MatchesFilePattern(entry, name)) return entry;
  }
  return QString();
}

bool MatchesFilePattern(QStringView name, QStringView pattern) {
  if (pattern == u"*.*") return true;
  return MatchesWildcard(name, pattern, Qt::CaseInsensitive);
}
