// Names that stand for memory images: a name made only of decimal digits is a local memory
// handle (at the plug-in object) or an address (at the bridge), written in decimal.
#ifndef VISTELLE_SUSIE_NAMES_H
#define VISTELLE_SUSIE_NAMES_H

#include <QByteArray>
#include <QString>

#include "vistelle_platform.h"

namespace vistelle::susie {

inline bool IsDecimalName(const QString& name) {
  if (name.isEmpty()) return false;
  for (QChar c : name) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return true;
}

// The handle a decimal name stands for, with the wrap-around of 64-bit arithmetic.
inline HLOCAL HandleOfName(const QString& name) {
  uint64_t value = 0;
  for (QChar c : name) value = value * 10 + static_cast<uint64_t>(c.unicode() - u'0');
  return reinterpret_cast<HLOCAL>(static_cast<uintptr_t>(value));
}

inline QByteArray AddressText(const void* address) {
  return QByteArray::number(static_cast<qulonglong>(reinterpret_cast<uintptr_t>(address)));
}

}  // namespace vistelle::susie

#endif
