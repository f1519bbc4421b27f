#include "viewer_spi_support.h"

int32_t DivideString(const QString& text, int32_t charCode, QStringList& pieces) {
  pieces = QStringList{QString()};
  if (charCode < 0 || charCode > 255) return -1;
  if (text.isEmpty()) return 0;
  pieces = text.split(QChar(charCode), Qt::KeepEmptyParts);
  return static_cast<int32_t>(pieces.size());
}
