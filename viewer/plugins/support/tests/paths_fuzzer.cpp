// Properties of the path and text routines on arbitrary text: splitting and joining give the
// text back, and every wildcard match ends.
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

#include "viewer_paths.h"
#include "viewer_spi_support.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckSplits(const QString& path) {
  Check(GetFolderPart(path) + GetFileNamePart(path) == path);
  const QString extension = GetExtension(path);
  if (!extension.isEmpty()) {
    Check(GetBaseName(path) + u'.' + extension == GetFileNamePart(path));
  }
  if (!path.isEmpty()) {
    const QString added = AddPathSeparator(path);
    Check(added.endsWith(u'/'));
    Check(path.endsWith(u'/') ? added == path : RemovePathSeparator(added) == path);
  }
  Check(!TrimAtNull(path).contains(QChar(0)));
}

void CheckMatches(const QString& name, const QString& pattern) {
  MatchesWildcard(name, pattern, Qt::CaseSensitive);
  MatchesFilePattern(name, pattern);
  Check(MatchesWildcard(name, u"*", Qt::CaseSensitive));
  if (!name.contains(u'*') && !name.contains(u'?')) {
    Check(MatchesWildcard(name, name, Qt::CaseSensitive));
    Check(MatchesWildcard(name.toUpper(), name.toLower(), Qt::CaseInsensitive) ==
          MatchesWildcard(name.toLower(), name.toUpper(), Qt::CaseInsensitive));
  }
}

void CheckDivide(const QString& text, int32_t code) {
  QStringList pieces;
  const int32_t count = DivideString(text, code, pieces);
  if (count > 0) {
    Check(count == pieces.size());
    Check(pieces.join(QChar(code)) == text);
  } else {
    Check(pieces == QStringList{QString()});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t code = data[0];
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1),
                                         static_cast<qsizetype>(size - 1));
  const qsizetype cut = text.indexOf(u'\n');
  const QString name = cut < 0 ? text : text.left(cut);
  const QString pattern = cut < 0 ? QString() : text.mid(cut + 1);
  CheckSplits(text);
  CheckMatches(name, pattern);
  CheckDivide(text, code);
  TrimAtNull(reinterpret_cast<const char*>(data), size);
  return 0;
}
