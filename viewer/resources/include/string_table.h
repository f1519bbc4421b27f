// The program's string table: texts looked up by number at the moment of use.
#pragma once

#include <QString>

namespace vistelle {

// Progress texts of picture loading and colour reduction.
enum StringId : int {
  kTextHistogramStart = 101,
  kTextHistogramDone = 102,
  kTextHistogram = 105,
  kTextPaletteStart = 106,
  kTextPaletteDone = 107,
  kTextPalette = 108,
  kTextMappingStart = 111,
  kTextMappingDone = 112,
  kTextMapping = 113,
  kTextGreyStart = 114,
  kTextGreyDone = 115,
  kTextGrey = 116,
  kTextExpanding = 117,
};

// The text with this number; empty for a number the table does not hold.
QString LoadResString(int id);

}  // namespace vistelle
