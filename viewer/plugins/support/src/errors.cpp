#include "viewer_spi_support.h"

#include <utility>

namespace {

struct NumberedText {
  int32_t number;
  const char* text;
};

constexpr NumberedText kErrorTexts[] = {
    {kSpiErrNotValidPlugin, "登録されようとしたSPIファイルは有効な形式ではありません"},
    {kSpiErrNoModule, "SPIファイルがクラスに登録されていません"},
    {kSpiErrNoPluginPath, "SPIファイルをロードできません"},
    {kSpiErrNoFile, "画像(圧縮)ファイルがクラスに登録されていません"},
    {kSpiErrUnsupportedFile, "サポートされていないファイル形式です"},
    {kSpiErrDecodeFailed, "画像の解凍に失敗しました"},
    {kSpiErrSaveFailed, "ファイルの保存に失敗しました"},
    {kSpiErrBadIndex, "指定されたインデックス番号は無効です"},
    {kSpiErrMethodUnsupported, "このメソッドは現在登録されているSPIファイルではサポートされません"},
    {kSpiErrPropertyUnsupported,
     "このプロパティーは現在登録されているSPIファイルではサポートされません"},
    {kSpiErrBadParameter, "クラスのメソッド、プロパティーが不正なパラメータで呼び出されました"},
    {kSpiErrBadHandle, "メモリーハンドルが不正です"},
    {kSpiErrBadSize, "メモリーのサイズが正しくありません"},
    {kSpiErrEmptyFileName,
     "パラメータにファイル名が指定されていません。ファイルをクラスから削除します"},
    {kSpiErrShowFailed, "画像イメージを表示する時にエラーが発生しました"},
};

constexpr NumberedText kWrapperTexts[] = {
    {kWrapperFault, "SPIファイル内の関数で致命的エラーが発生しました"},
    {kWrapperNotImplemented, "呼び出そうとした関数はSPIファイルでサポートされていません"},
    {kWrapperTrapped, "SPI内部の関数呼び出し時に予期されていないエラーが発生しました"},
};

template <std::size_t N>
QString Lookup(const NumberedText (&table)[N], int32_t number) {
  for (const NumberedText& row : table) {
    if (row.number == number) return QString::fromUtf8(row.text);
  }
  return QString();
}

}  // namespace

QString SpiErrorText(int32_t number) { return Lookup(kErrorTexts, number); }

SpiError::SpiError(int32_t number) : SpiError(number, SpiErrorText(number)) {}

SpiError::SpiError(int32_t number, QString description)
    : number_(number), description_(std::move(description)), what_(description_.toUtf8()) {}

const char* SpiError::what() const noexcept { return what_.constData(); }

QString HandlerErrorString(int32_t number, const QString& description) {
  // Subtract in 64 bits: numbers far below the base must not wrap into the range.
  const int64_t offset = int64_t{number} - kSpiErrorBase;
  if (offset >= 1 && offset <= 255) return description;
  return QStringLiteral("予期されていないエラーが発生しました:") + description;
}

void StoreHandlerTexts(int32_t number, const QString& description, const QString& label,
                       QString& errorString, QString& errorFunction) {
  errorString = HandlerErrorString(number, description);
  errorFunction = label;
}

void StoreHandlerTexts(const std::exception& error, const QString& label, QString& errorString,
                       QString& errorFunction) {
  if (const auto* spi = dynamic_cast<const SpiError*>(&error)) {
    StoreHandlerTexts(spi->number(), spi->description(), label, errorString, errorFunction);
    return;
  }
  StoreHandlerTexts(0, QString::fromUtf8(error.what()), label, errorString, errorFunction);
}

QString WrapperErrorText(int32_t wrapperResult) { return Lookup(kWrapperTexts, wrapperResult); }

int32_t MapWrapperResult(int32_t bridgeResult, QString& errorString) {
  if (bridgeResult != kWrapperFault && bridgeResult != -1) return bridgeResult;
  const int32_t mapped = bridgeResult == -1 ? kWrapperNotImplemented : kWrapperFault;
  errorString = WrapperErrorText(mapped);
  return mapped;
}
