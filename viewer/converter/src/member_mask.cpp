#include "member_mask.h"

#include "viewer_spi_support.h"

namespace vistelle {

namespace {

// The position just past the "]" of a list starting at `open` (the "["), or -1 when unclosed.
// The first character of a list never closes it, so "[]]" is the list of "]".
qsizetype ListEnd(QStringView mask, qsizetype open) {
  qsizetype first = open + 1;
  if (first < mask.size() && mask[first] == u'!') ++first;
  for (qsizetype i = first + 1; i < mask.size(); ++i) {
    if (mask[i] == u']') return i + 1;
  }
  return -1;
}

bool InList(QChar c, QStringView list) {
  for (qsizetype i = 0; i < list.size(); ++i) {
    const bool range = i + 2 < list.size() && list[i + 1] == u'-';
    if (range) {
      if (c >= list[i] && c <= list[i + 2]) return true;
      i += 2;
    } else if (c == list[i]) {
      return true;
    }
  }
  return false;
}

// Matches one non-"*" element of the mask at `m` against `c`; `next` receives the position
// after the element.
bool MatchesElement(QStringView mask, qsizetype m, QChar c, qsizetype& next) {
  const QChar p = mask[m];
  next = m + 1;
  if (p == u'?') return true;
  if (p == u'#') return c >= u'0' && c <= u'9';
  if (p == u'[') {
    const qsizetype end = ListEnd(mask, m);
    if (end < 0) return c == p;
    next = end;
    const bool negated = mask[m + 1] == u'!';
    const qsizetype first = m + (negated ? 2 : 1);
    return InList(c, mask.sliced(first, end - 1 - first)) != negated;
  }
  return c == p;
}

}  // namespace

bool MatchesMemberMask(QStringView name, QStringView mask) {
  // One backtracking point is enough: a later "*" can absorb whatever an earlier one would.
  qsizetype n = 0, m = 0;
  qsizetype star = -1, starName = 0;
  while (n < name.size()) {
    qsizetype next = 0;
    if (m < mask.size() && mask[m] == u'*') {
      star = ++m;
      starName = n;
    } else if (m < mask.size() && MatchesElement(mask, m, name[n], next)) {
      m = next;
      ++n;
    } else if (star >= 0) {
      m = star;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == u'*') ++m;
  return m == mask.size();
}

MemberSelection::MemberSelection(const QString& masks, bool exclude) : exclude_(exclude) {
  QStringList pieces;
  if (DivideString(masks, ';', pieces) > 0) {
    for (const QString& piece : pieces) masks_.append(piece.toUpper());
  }
}

bool MemberSelection::Selects(const QString& memberName) const {
  if (masks_.isEmpty()) return true;
  const QString name = memberName.toUpper();
  bool matched = false;
  for (const QString& mask : masks_) {
    if (!mask.isEmpty() && MatchesMemberMask(name, mask)) {
      matched = true;
      break;
    }
  }
  return matched != exclude_;
}

}  // namespace vistelle
