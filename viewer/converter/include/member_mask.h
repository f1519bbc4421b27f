// Which archive members a conversion run expands: the member masks of "ExpandFileMask".
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

namespace vistelle {

// Whole-name match under these rules: "?" any one character, "*" any run of characters
// (none included), "#" any one digit, "[list]" any one character of the list and "[!list]" any
// one character outside it (a list may hold ranges such as "A-Z"; a "-" first or last stands
// for itself); every other character stands for itself. A "[" without its "]" stands for
// itself. Case counts: callers upper-case both sides.
bool MatchesMemberMask(QStringView name, QStringView mask);

class MemberSelection {
 public:
  // `masks` is the setting's text, masks separated by ";" (an empty text selects every
  // member); `exclude` turns the masks' sense round.
  MemberSelection(const QString& masks, bool exclude);
  // True when the member of this file name is to be expanded. Names and masks are compared
  // upper-cased; an empty mask (from ";;" or a trailing ";") matches no member.
  bool Selects(const QString& memberName) const;

 private:
  QStringList masks_;
  bool exclude_;
};

}  // namespace vistelle
