// Member masks from the settings against member names from archives: the matcher must stay
// inside both texts, and a name must always match itself written as a mask.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "member_mask.h"

namespace {

// `name` as a mask that matches exactly it: every character with a meaning of its own is put
// into a list of one.
QString Literal(const QString& name) {
  QString mask;
  for (QChar c : name) {
    if (c == u'?' || c == u'*' || c == u'#' || c == u'[') {
      mask += u'[' + QString(c) + u']';
    } else {
      mask += c;
    }
  }
  return mask;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const qsizetype split = bytes.indexOf('\0');
  const QString name = QString::fromUtf8(split < 0 ? bytes : bytes.left(split));
  const QString mask = split < 0 ? QString() : QString::fromUtf8(bytes.mid(split + 1));
  vistelle::MatchesMemberMask(name, mask);
  vistelle::MemberSelection(mask, false).Selects(name);
  if (!vistelle::MatchesMemberMask(name, Literal(name))) std::abort();
  if (vistelle::MatchesMemberMask(name + u'x', Literal(name))) std::abort();
  return 0;
}
