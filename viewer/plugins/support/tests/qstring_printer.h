// Lets GoogleTest print QStrings as text in failure messages.
#ifndef VISTELLE_TEST_QSTRING_PRINTER_H
#define VISTELLE_TEST_QSTRING_PRINTER_H

#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

#endif
