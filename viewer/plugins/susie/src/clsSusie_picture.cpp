#include "clsSusie.h"

#include <QFile>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>

#include <cstring>

#include "display_conversion.h"

#include "clsSusie_frame.h"
#include "susie_names.h"

using vistelle::susie::AddressText;
using vistelle::susie::HandleOfName;
using vistelle::susie::IsDecimalName;
using vistelle::susie::kHeaderOffset;
using vistelle::susie::Label;
using vistelle::susie::NumberFromBase;

namespace {

// Frees the two handles of a decoded picture when it goes out of scope.
struct PictureHandles {
  HLOCAL info = nullptr;
  HLOCAL bits = nullptr;
  ~PictureHandles() {
    FreeLocalHandle(info);
    FreeLocalHandle(bits);
  }
};

// Checks that the two blocks hold the whole picture that the header describes, so that
// writing it never reads past a block.
void CheckPictureBlocks(HLOCAL info, HLOCAL bits) {
  if (!IsValidLocalHandle(info) || !IsValidLocalHandle(bits)) throw SpiError(kSpiErrBadHandle);
  const int64_t headerBlock = GetLocalHandleSize(info);
  if (headerBlock < static_cast<int64_t>(sizeof(BITMAPINFOHEADER))) throw SpiError(kSpiErrBadHandle);
  BITMAPINFOHEADER header;
  std::memcpy(&header, LockLocalHandle(info), sizeof header);
  UnlockLocalHandle(info);
  const int64_t width = header.biWidth;
  const int64_t height = header.biHeight < 0 ? -int64_t{header.biHeight} : int64_t{header.biHeight};
  const int64_t bitCount = int64_t{header.biBitCount} * header.biPlanes;
  if (width <= 0 || height == 0 || bitCount <= 0 || bitCount > 32) throw SpiError(kSpiErrBadSize);
  const int64_t stride = (width * bitCount + 31) / 32 * 4;
  const int64_t tableBytes = bitCount <= 8 ? (int64_t{1} << bitCount) * 4 : 0;
  if (headerBlock < static_cast<int64_t>(sizeof header) + tableBytes) throw SpiError(kSpiErrBadSize);
  if (stride > GetLocalHandleSize(bits) / height) throw SpiError(kSpiErrBadSize);
}

}  // namespace

int32_t clsSusie::DecodeAttempts(bool preview, SpiProgressCallback progress, HLOCAL& info, HLOCAL& bits) {
  auto attempt = [&](const QByteArray& source, intptr_t length, uint32_t flag) {
    info = bits = nullptr;
    const int32_t answer = preview ? GetPreview(source, length, flag, info, bits, progress)
                                   : GetPicture(source, length, flag, info, bits, progress);
    if (answer != 0) {
      FreeLocalHandle(info);
      FreeLocalHandle(bits);
    }
    return answer;
  };
  if (IsDecimalName(file_)) {
    HLOCAL image = HandleOfName(file_);
    if (!IsValidLocalHandle(image)) throw SpiError(kSpiErrBadHandle);
    void* block = LockLocalHandle(image);
    if (!block) throw SpiError(kSpiErrBadHandle);
    const int32_t answer =
        attempt(AddressText(block), static_cast<intptr_t>(GetLocalHandleSize(image)), SPI_SOURCE_MEMORY);
    UnlockLocalHandle(image);
    return answer;
  }
  const QByteArray source = QFile::encodeName(file_);
  const int32_t answer = attempt(source, 0, SPI_SOURCE_FILE);
  // A preview entry that is not implemented is not asked again, nor an entry that faulted.
  if (answer == 0 || answer == kWrapperFault || (preview && answer == kWrapperNotImplemented)) return answer;
  return attempt(source, kHeaderOffset, SPI_SOURCE_FILE);
}

void clsSusie::SaveDecodedPicture(const QString& bmpFile, HLOCAL& info, HLOCAL& bits) {
  PictureHandles handles{info, bits};
  info = bits = nullptr;
  CheckPictureBlocks(handles.info, handles.bits);
  const vistelle::binding::BmpKitApi* bmpkit = binding_.BmpKit();
  SplitDib dib{LockLocalHandle(handles.info), LockLocalHandle(handles.bits)};
  const int32_t saved = bmpkit ? bmpkit->SaveBITMAPFILE(QFile::encodeName(bmpFile).constData(), &dib) : -1;
  UnlockLocalHandle(handles.info);
  UnlockLocalHandle(handles.bits);
  if (saved != 0) throw SpiError(kSpiErrSaveFailed);
}

int32_t clsSusie::DecodePicture(int32_t mode, bool previewFirst, SpiProgressCallback progress, QString& bmpFile,
                                HLOCAL& info, HLOCAL& bits) {
  int32_t answer = 0;
  return Handled(Label("DecodePicture(", mode), [&] {
           if (file_.isEmpty()) throw SpiError(kSpiErrNoFile);
           RequireModule();
           if (dllStyle_ != kPicturePlugin) throw SpiError(kSpiErrMethodUnsupported);
           if ((mode != 0 && mode != 1) || (mode == 0 && bmpFile.isEmpty())) throw SpiError(kSpiErrBadParameter);
           HLOCAL decodedInfo = nullptr;
           HLOCAL decodedBits = nullptr;
           bool preview = false;
           if (previewFirst) {
             answer = DecodeAttempts(true, progress, decodedInfo, decodedBits);
             preview = answer == 0;
           }
           if (!preview) answer = DecodeAttempts(false, progress, decodedInfo, decodedBits);
           if (answer != 0) throw SpiError(kSpiErrDecodeFailed);
           if (mode == 1) {
             info = decodedInfo;
             bits = decodedBits;
           } else {
             SaveDecodedPicture(bmpFile, decodedInfo, decodedBits);
           }
           return preview ? kPreviewResult : 0;
         })
      .value_or(answer != 0 ? answer : lastError_);
}

int32_t clsSusie::DrawPicture(QPaintDevice& control, HLOCAL info, HLOCAL bits) {
  const SplitDib dib{LockLocalHandle(info), LockLocalHandle(bits)};
  QList<QRgb> palette;
  const QImage image = vistelle::CreateDibBitmap(dib, palette);
  UnlockLocalHandle(info);
  UnlockLocalHandle(bits);
  if (image.isNull()) throw SpiError(kSpiErrShowFailed);
  const QRect target = showType_ ? QRect(0, 0, control.width(), control.height()) : image.rect();
  errorString_ = QString::fromLatin1(showType_ ? "PreView ShowFixControl" : "PreView ShowDefault") +
                 QStringLiteral(" %1,%2 %3x%4 <- %5x%6")
                     .arg(target.x())
                     .arg(target.y())
                     .arg(target.width())
                     .arg(target.height())
                     .arg(image.width())
                     .arg(image.height());
  QPainter painter;
  if (target.isEmpty() || !painter.begin(&control)) throw SpiError(kSpiErrShowFailed);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);  // plain pixel copies
  painter.drawImage(target, image);
  painter.end();
  return 0;
}

int32_t clsSusie::ShowPicture(QPaintDevice& control, int32_t flags, SpiProgressCallback progress) {
  PictureHandles handles;
  return Handled(Label("ShowPicture( ", flags), [&] {
           QString noFile;
           const int32_t decoded = DecodePicture(1, (flags & 1) != 0, progress, noFile, handles.info, handles.bits);
           if (decoded != 0 && decoded != kPreviewResult) {
             throw SpiError(decoded > 0 && decoded <= 255 ? NumberFromBase(decoded) : decoded, errorString_);
           }
           if (!IsValidLocalHandle(handles.info) || !IsValidLocalHandle(handles.bits) ||
               GetLocalHandleSize(handles.info) < static_cast<int64_t>(sizeof(BITMAPINFOHEADER))) {
             throw SpiError(kSpiErrBadHandle);
           }
           return DrawPicture(control, handles.info, handles.bits);
         })
      .value_or(lastError_ != 0 ? lastError_ : kSpiErrShowFailed);
}
