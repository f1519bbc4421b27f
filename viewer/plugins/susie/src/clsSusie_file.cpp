#include "clsSusie.h"

#include <QFile>

#include <stdexcept>

#include "clsSusie_frame.h"
#include "susie_names.h"

using vistelle::susie::AddressText;
using vistelle::susie::HandleOfName;
using vistelle::susie::IsDecimalName;
using vistelle::susie::kHeaderOffset;
using vistelle::susie::Label;

namespace {

constexpr int32_t kRecordSize = static_cast<int32_t>(sizeof(SpiFileInfo));
constexpr char kTooLargeText[] = "オーバーフローしました";

int16_t CheckedInt16(int32_t value) {
  if (value < INT16_MIN || value > INT16_MAX) throw std::overflow_error(kTooLargeText);
  return static_cast<int16_t>(value);
}

// The text block of the picture information belongs to the caller; nothing here reads it.
void FreeTextInfo(SpiPictureInfo& info) {
  HLOCAL text = info.text_info;
  FreeLocalHandle(text);
  info.text_info = nullptr;
}

}  // namespace

QString clsSusie::File() {
  return Handled(QStringLiteral("Property Get File"), [&] { return file_; }).value_or(QString());
}

void clsSusie::ClearFileState() {
  picture_ = PictureFields{};
  FreeLocalHandle(archiveList_);
  archiveBlock_ = nullptr;
  entryCount_ = 0;
  file_.clear();
}

void clsSusie::setFile(const QString& name) {
  if (name == file_) return;
  Handled(
      Label("Property Let File(", name),
      [&] {
        if (name.isEmpty()) throw SpiError(kSpiErrEmptyFileName);
        RequireModule();
        if (dllStyle_ == kNoPlugin) throw SpiError(kSpiErrPropertyUnsupported);
        ClearFileState();
        logFile_ = name;
        if (dllStyle_ == kPicturePlugin) {
          ReadPictureInfo(name);
        } else {
          ReadArchiveList(name);
        }
        logFile_.clear();
        file_ = name;
        return 0;
      },
      [&] {
        logFile_.clear();
        ClearFileState();
      });
}

int32_t clsSusie::DescribePicture(const QByteArray& source, intptr_t offset, SpiPictureInfo& info) {
  info = SpiPictureInfo{};
  const int32_t answer = GetPictureInfo(source, offset, SPI_SOURCE_FILE, info);
  FreeTextInfo(info);
  return answer;
}

void clsSusie::ReadPictureInfo(const QString& name) {
  if (FileSupported(name) != 1) throw SpiError(kSpiErrUnsupportedFile);
  SpiPictureInfo info{};
  if (IsDecimalName(name)) {
    HLOCAL image = HandleOfName(name);
    if (!IsValidLocalHandle(image)) throw SpiError(kSpiErrBadHandle);
    void* block = LockLocalHandle(image);
    if (!block) throw SpiError(kSpiErrBadHandle);
    const int32_t answer =
        GetPictureInfo(AddressText(block), static_cast<intptr_t>(GetLocalHandleSize(image)), SPI_SOURCE_MEMORY, info);
    UnlockLocalHandle(image);
    FreeTextInfo(info);
    if (answer != 0) throw SpiError(kSpiErrUnsupportedFile);
  } else {
    const QByteArray source = QFile::encodeName(name);
    int32_t answer = DescribePicture(source, 0, info);
    if (answer != 0 && answer != kWrapperFault) {
      answer = DescribePicture(source, kHeaderOffset, info);
      if (answer == 0 && (info.color_depth < 1 || info.width <= 0 || info.height <= 0)) answer = SPI_UNKNOWN_FORMAT;
    }
    if (answer != 0) {
      // The file is still taken: the plug-in accepted it, it only cannot describe it.
      picture_ = PictureFields{-1, -1, -1, -1, -1, -1, -1};
      return;
    }
  }
  picture_ = PictureFields{info.left,      info.top,       info.width,      info.height,
                           info.x_density, info.y_density, info.color_depth};
}

void clsSusie::ReadArchiveList(const QString& name) {
  HLOCAL list = nullptr;
  if (IsDecimalName(name)) {
    HLOCAL image = HandleOfName(name);
    if (!IsValidLocalHandle(image)) throw SpiError(kSpiErrBadHandle);
    void* block = LockLocalHandle(image);
    if (!block) throw SpiError(kSpiErrBadHandle);
    GetArchiveInfo(AddressText(block), static_cast<intptr_t>(GetLocalHandleSize(image)), SPI_SOURCE_MEMORY, list);
    UnlockLocalHandle(image);
  } else {
    const QByteArray source = QFile::encodeName(name);
    const int32_t answer = GetArchiveInfo(source, 0, SPI_SOURCE_FILE, list);
    if (!list && answer != kWrapperFault) GetArchiveInfo(source, kHeaderOffset, SPI_SOURCE_FILE, list);
  }
  if (!list) throw SpiError(kSpiErrUnsupportedFile);
  if (!IsValidLocalHandle(list)) throw SpiError(kSpiErrBadHandle);
  archiveList_ = list;
  archiveBlock_ = static_cast<const unsigned char*>(LockLocalHandle(list));
  if (!archiveBlock_) throw SpiError(kSpiErrBadHandle);
  entryCount_ = static_cast<int32_t>(GetLocalHandleSize(list) / kRecordSize);
}

int16_t clsSusie::Width() {
  return Handled(QStringLiteral("Property Get Width"), [&] {
           if (dllStyle_ != kPicturePlugin) throw SpiError(kSpiErrPropertyUnsupported);
           return CheckedInt16(picture_.width);
         })
      .value_or(0);
}

int16_t clsSusie::Height() {
  return Handled(QStringLiteral("Property Get Height"), [&] {
           if (dllStyle_ != kPicturePlugin) throw SpiError(kSpiErrPropertyUnsupported);
           return CheckedInt16(picture_.height);
         })
      .value_or(0);
}

int16_t clsSusie::ColorDepth() {
  return Handled(QStringLiteral("Property Get ColorDepth"), [&] {
           if (dllStyle_ != kPicturePlugin) throw SpiError(kSpiErrPropertyUnsupported);
           return CheckedInt16(picture_.colorDepth);
         })
      .value_or(0);
}

int32_t clsSusie::FileNumber() {
  return Handled(QStringLiteral("Prpperty Get FileNumber"), [&] {
           if (dllStyle_ == kPicturePlugin) return 1;
           return dllStyle_ == kArchivePlugin ? entryCount_ : 0;
         })
      .value_or(0);
}
