#include "string_table.h"

namespace vistelle {

QString LoadResString(int id) {
  switch (id) {
    case kTextHistogramStart: return QStringLiteral("減色中 元画像カラーヒストグラム検出中");
    case kTextHistogramDone: return QStringLiteral("減色中 元画像カラーヒストグラム作成中 -終了-");
    case kTextHistogram: return QStringLiteral("減色中 元画像カラーヒストグラム作成中");
    case kTextPaletteStart: return QStringLiteral("減色中 カラーパレットの選択中");
    case kTextPaletteDone: return QStringLiteral("減色中 カラーパレットの選択中 -終了-");
    case kTextPalette: return QStringLiteral("減色中 カラーパレットの選択中");
    case kTextMappingStart: return QStringLiteral("減色中 画像のBitdata作成中");
    case kTextMappingDone: return QStringLiteral("減色中 画像のBitdata作成中 -終了-");
    case kTextMapping: return QStringLiteral("減色中 画像のBitdata作成中");
    case kTextGreyStart: return QStringLiteral("減色中 グレースケール画像作成中");
    case kTextGreyDone: return QStringLiteral("減色中 グレースケール画像作成中 -終了-");
    case kTextGrey: return QStringLiteral("減色中 グレースケール画像作成中");
    case kTextExpanding: return QStringLiteral("展開中");
    default: return {};
  }
}

}  // namespace vistelle
