#include "clsSusie.h"

#include <QFile>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>

#include <cstring>
#include <stdexcept>

#include "display_conversion.h"
#include "susie_names.h"
#include "viewer_settings.h"
#include "viewer_spi_support.h"

using vistelle::susie::AddressText;
using vistelle::susie::HandleOfName;
using vistelle::susie::IsDecimalName;

namespace {

constexpr int32_t kRecordSize = static_cast<int32_t>(sizeof(SpiFileInfo));
constexpr intptr_t kHeaderOffset = 128;  // a 128-byte header before the picture or archive data
constexpr int kInfoBufferLength = 255;
constexpr char kTooLargeText[] = "オーバーフローしました";

QString Label(const char* head, const QString& argument) {
  return QString::fromUtf8(head) + argument + QStringLiteral(")");
}

QString Label(const char* head, int64_t argument) { return Label(head, QString::number(argument)); }

// The error number base + n, wrapping like the 32-bit arithmetic it stands for.
int32_t NumberFromBase(int64_t n) {
  return static_cast<int32_t>(static_cast<uint32_t>(kSpiErrorBase) + static_cast<uint32_t>(n));
}

int16_t CheckedInt16(int32_t value) {
  if (value < INT16_MIN || value > INT16_MAX) throw std::overflow_error(kTooLargeText);
  return static_cast<int16_t>(value);
}

// A folder path inside the archive reduced to plain components, so that it can never lead
// above the folder it is appended to: "", "." and ".." components and leading separators
// are dropped. "" or a path ending in "/".
QString ContainedFolder(const QString& archivePath) {
  QString folder;
  const QStringList parts = QString(archivePath).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
  for (const QString& part : parts) {
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) continue;
    folder += part + QLatin1Char('/');
  }
  return folder;
}

// The last component of an entry's file name; "" when it names no file.
QString ContainedFileName(const QString& entryName) {
  const QString name = GetFileNamePart(QString(entryName).replace(QLatin1Char('\\'), QLatin1Char('/')));
  return (name == QLatin1String(".") || name == QLatin1String("..")) ? QString() : name;
}

// The text block of the picture information belongs to the caller; nothing here reads it.
void FreeTextInfo(SpiPictureInfo& info) {
  HLOCAL text = info.text_info;
  FreeLocalHandle(text);
  info.text_info = nullptr;
}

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

struct clsSusie::ArchiveEntry {
  SpiFileInfo record{};
  QString path;
  QString name;
};

clsSusie::clsSusie(vistelle::binding::BindingTable& binding) : binding_(binding) {}

clsSusie::~clsSusie() {
  try {
    ClearFileState();
    if (!dllName_.isEmpty()) ResetPlugin();
  } catch (const std::exception&) {
    errorString_ = QString::fromUtf8(kClassTerminateText);
    errorFunction_ = QString::fromUtf8(kClassTerminateLabel);
  }
}

// ---- Handler and wrapper frame ----------------------------------------------------------

template <class Body, class Undo>
auto clsSusie::Handled(const QString& label, Body&& body, Undo&& undo) -> std::optional<decltype(body())> {
  try {
    return body();
  } catch (const SpiError& error) {
    lastError_ = error.number();
    StoreHandlerTexts(error.number(), error.description(), label, errorString_, errorFunction_);
  } catch (const std::exception& error) {
    lastError_ = 0;
    StoreHandlerTexts(error, label, errorString_, errorFunction_);
  }
  undo();
  return std::nullopt;
}

template <class Body>
auto clsSusie::Handled(const QString& label, Body&& body) -> std::optional<decltype(body())> {
  return Handled(label, std::forward<Body>(body), [] {});
}

const vistelle::binding::SpiBridgeApi& clsSusie::Bridge() {
  const vistelle::binding::SpiBridgeApi* bridge = binding_.SpiBridge();
  if (!bridge) throw std::runtime_error("SPIBRIDGE.DLL が見つかりません");
  return *bridge;
}

template <class Call>
int32_t clsSusie::CallPlugin(const char* logName, const char* faultName, const QString& file, Call&& call) {
  int32_t answer = 0;
  try {
    const vistelle::binding::SpiBridgeApi& bridge = Bridge();
    WriteCallLog(QString::fromLatin1(logName), dllName_, file.isEmpty() ? logFile_ : file);
    answer = call(bridge);
    DeleteCallLog();
  } catch (const std::exception&) {
    DeleteCallLog();
    errorString_ = WrapperErrorText(kWrapperTrapped);
    errorFunction_ = QString::fromLatin1(faultName);
    return kWrapperTrapped;
  }
  if (answer == SPIBRIDGE_FAULT) {
    if (SPIFault) SPIFault(QString::fromLatin1(faultName), dllName_);
    ::SpiSEHError(dllName_, QString::fromLatin1(faultName));
  }
  return MapWrapperResult(answer, errorString_);
}

HMODULE clsSusie::SPILoadLibrary(const QString& path) {
  const vistelle::binding::SpiBridgeApi* bridge = binding_.SpiBridge();
  if (!bridge) return nullptr;
  WriteCallLog(QStringLiteral("LoadLibrary"), path, file_);
  HMODULE module = bridge->SPILoadLibrary(QFile::encodeName(path).constData());
  DeleteCallLog();
  return module;
}

int32_t clsSusie::SPIFreeLibrary(HMODULE module) {
  const vistelle::binding::SpiBridgeApi* bridge = binding_.SpiBridge();
  if (!bridge) return 0;
  WriteCallLog(QStringLiteral("FreeLibrary"), dllName_, file_);
  const int32_t freed = bridge->SPIFreeLibrary(module);
  DeleteCallLog();
  return freed;
}

int32_t clsSusie::GetPluginInfo(int32_t infoNumber, QByteArray& buffer) {
  buffer = QByteArray(kInfoBufferLength + 1, '\0');
  try {
    const int32_t answer =
        Bridge().GetPluginInfo(entries_.GetPluginInfo, infoNumber, buffer.data(), kInfoBufferLength);
    return MapWrapperResult(answer, errorString_);
  } catch (const std::exception&) {
    errorString_ = WrapperErrorText(kWrapperTrapped);
    errorFunction_ = QStringLiteral("GetPluginInfo");
    return kWrapperTrapped;
  }
}

int32_t clsSusie::IsSupported(const QString& name, uintptr_t word) {
  const QByteArray encoded = QFile::encodeName(name);
  return CallPlugin("IsSupported", "IsSupported", name, [&](const auto& bridge) {
    return bridge.IsSupported(entries_.IsSupported, encoded.constData(), word);
  });
}

int32_t clsSusie::GetPictureInfo(const QByteArray& source, intptr_t length, uint32_t flag, SpiPictureInfo& info) {
  return CallPlugin("GetPictureInfo", "GetPictureInfo", file_, [&](const auto& bridge) {
    return bridge.GetPictureInfo(entries_.GetPictureInfo, source.constData(), length, flag, &info);
  });
}

int32_t clsSusie::GetPicture(const QByteArray& source, intptr_t length, uint32_t flag, HLOCAL& info, HLOCAL& bits,
                             SpiProgressCallback progress) {
  return CallPlugin("GetPicture", "GetPicture", file_, [&](const auto& bridge) {
    return bridge.GetPicture(entries_.GetPicture, source.constData(), length, flag, &info, &bits, progress, 0);
  });
}

int32_t clsSusie::GetPreview(const QByteArray& source, intptr_t length, uint32_t flag, HLOCAL& info, HLOCAL& bits,
                             SpiProgressCallback progress) {
  return CallPlugin("GetPreview", "GetPrevew", file_, [&](const auto& bridge) {
    return bridge.GetPreview(entries_.GetPreview, source.constData(), length, flag, &info, &bits, progress, 0);
  });
}

int32_t clsSusie::GetArchiveInfo(const QByteArray& source, intptr_t length, uint32_t flag, HLOCAL& list) {
  return CallPlugin("GetArchiveInfo", "GetArchiveInfo", file_, [&](const auto& bridge) {
    return bridge.GetArchiveInfo(entries_.GetArchiveInfo, source.constData(), length, flag, &list);
  });
}

int32_t clsSusie::GetFileInfo(const QByteArray& source, intptr_t length, const QString& entryName, uint32_t flag,
                              SpiFileInfo& info) {
  const QByteArray name = entryName.toUtf8();
  return CallPlugin("GetFileInfo", "GetFileInfo", file_, [&](const auto& bridge) {
    return bridge.GetFileInfo(entries_.GetFileInfo, source.constData(), length, name.constData(), flag, &info);
  });
}

int32_t clsSusie::GetFileTo(const char* logName, const QByteArray& source, intptr_t length, char* dest,
                            uint32_t flag, SpiProgressCallback progress) {
  return CallPlugin(logName, logName, file_, [&](const auto& bridge) {
    return bridge.GetFile(entries_.GetFile, source.constData(), length, dest, flag, progress, 0);
  });
}

int32_t clsSusie::GetFileMM(const QByteArray& source, intptr_t length, HLOCAL& entry, SpiProgressCallback progress) {
  return GetFileTo("GetFileMM", source, length, reinterpret_cast<char*>(&entry), 0x101, progress);
}

int32_t clsSusie::GetFileSM(const QByteArray& source, intptr_t length, HLOCAL& entry, SpiProgressCallback progress) {
  return GetFileTo("GetFileSM", source, length, reinterpret_cast<char*>(&entry), 0x100, progress);
}

int32_t clsSusie::GetFileMS(const QByteArray& source, intptr_t length, const QString& folder,
                            SpiProgressCallback progress) {
  QByteArray dest = QFile::encodeName(folder);
  return GetFileTo("GetFileMS", source, length, dest.data(), 0x001, progress);
}

int32_t clsSusie::GetFileSS(const QByteArray& source, intptr_t length, const QString& folder,
                            SpiProgressCallback progress) {
  QByteArray dest = QFile::encodeName(folder);
  return GetFileTo("GetFileSS", source, length, dest.data(), 0x000, progress);
}

// ---- The plug-in -----------------------------------------------------------------------

void clsSusie::ResolveEntryPoints(HMODULE module) {
  EntryPoints found;
  found.GetPluginInfo = reinterpret_cast<SpiGetPluginInfoFn>(::GetProcAddress(module, "GetPluginInfo"));
  found.IsSupported = reinterpret_cast<SpiIsSupportedFn>(::GetProcAddress(module, "IsSupported"));
  found.GetPictureInfo = reinterpret_cast<SpiGetPictureInfoFn>(::GetProcAddress(module, "GetPictureInfo"));
  found.GetPicture = reinterpret_cast<SpiGetPictureFn>(::GetProcAddress(module, "GetPicture"));
  found.GetPreview = reinterpret_cast<SpiGetPreviewFn>(::GetProcAddress(module, "GetPreview"));
  found.GetArchiveInfo = reinterpret_cast<SpiGetArchiveInfoFn>(::GetProcAddress(module, "GetArchiveInfo"));
  found.GetFileInfo = reinterpret_cast<SpiGetFileInfoFn>(::GetProcAddress(module, "GetFileInfo"));
  found.GetFile = reinterpret_cast<SpiGetFileFn>(::GetProcAddress(module, "GetFile"));
  entries_ = EntryPoints{};
  dllStyle_ = kNoPlugin;
  if (!found.GetPluginInfo || !found.IsSupported) return;
  if (found.GetPictureInfo && found.GetPicture) {
    dllStyle_ = kPicturePlugin;
  } else if (found.GetArchiveInfo && found.GetFile && found.GetFileInfo) {
    dllStyle_ = kArchivePlugin;
  } else {
    return;
  }
  entries_ = found;
}

HMODULE clsSusie::RequireModule() {
  if (dllName_.isEmpty()) throw SpiError(kSpiErrNoPluginPath);
  HMODULE loaded = ::GetModuleHandle(QFile::encodeName(dllName_).constData());
  if (loaded && entries_.GetPluginInfo) return loaded;
  HMODULE module = SPILoadLibrary(dllName_);
  if (!module) throw SpiError(kSpiErrNoModule);
  ResolveEntryPoints(module);
  return module;
}

HMODULE clsSusie::hDll() {
  return Handled(QStringLiteral("Property Get hDll"), [&] { return RequireModule(); }).value_or(nullptr);
}

int32_t clsSusie::DllStyle() {
  return Handled(QStringLiteral("Propety Get DllStyle"), [&] { return dllStyle_; }).value_or(kNoPlugin);
}

void clsSusie::setDllName(const QString& path) {
  Handled(Label("Property Let DllName(", path), [&] {
    LoadPlugin(path);
    return 0;
  });
}

void clsSusie::ResetPlugin() {
  ClearFileState();
  UnloadDLL();
  entries_ = EntryPoints{};
  patterns_.clear();
  dllName_.clear();
  productName_.clear();
  neverUnload_ = false;
  dllStyle_ = kNoPlugin;
}

void clsSusie::LoadPlugin(const QString& path) {
  dllStyle_ = kNoPlugin;
  if (!dllName_.isEmpty()) ResetPlugin();
  if (path.isEmpty()) throw SpiError(kSpiErrBadParameter);
  HMODULE module = ::GetModuleHandle(QFile::encodeName(path).constData());
  const bool loadedHere = module == nullptr;
  if (loadedHere) module = SPILoadLibrary(path);
  if (!module) throw SpiError(kSpiErrNotValidPlugin);
  dllName_ = path;  // the call logs of the set-up name the plug-in
  try {
    ResolveEntryPoints(module);
    if (dllStyle_ == kNoPlugin) throw SpiError(kSpiErrNotValidPlugin);
    ReadPatterns();
    ReadProductName();
    neverUnload_ = MatchesWildcard(GetFileNamePart(path), u"*Axres.spi", Qt::CaseSensitive);
  } catch (...) {
    if (loadedHere) SPIFreeLibrary(module);
    entries_ = EntryPoints{};
    patterns_.clear();
    dllName_.clear();
    productName_.clear();
    dllStyle_ = kNoPlugin;
    throw;
  }
}

void clsSusie::AddPatterns(const QByteArray& answer) {
  QString text = QString::fromUtf8(answer.left(answer.indexOf('\0') < 0 ? answer.size() : answer.indexOf('\0')));
  if (text.endsWith(QLatin1Char(';'))) text.chop(1);
  // Empty pieces would end the table early and hide the patterns after them.
  for (const QString& pattern : text.toUpper().split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    if (patterns_.size() >= kPatternSlots) return;
    patterns_.append(pattern);
  }
}

void clsSusie::ReadPatterns() {
  patterns_.clear();
  for (int n = 1; n <= kPatternRequests && patterns_.size() < kPatternSlots; ++n) {
    QByteArray buffer;
    const int32_t answer = GetPluginInfo(2 * n, buffer);
    const bool blank = buffer.at(0) == '\0' || buffer.at(0) == ' ';
    if (n == 1 && (answer == 0 || answer == SPIBRIDGE_FAULT || blank)) {
      patterns_.append(QStringLiteral("*.*"));
    } else if (answer >= 1 && answer <= kInfoBufferLength - 1) {
      AddPatterns(buffer.left(answer));
    }
    if (answer == 0) break;
  }
  if (patterns_.isEmpty()) patterns_.append(QStringLiteral("*.*"));
}

void clsSusie::ReadProductName() {
  QByteArray buffer;
  productName_.clear();
  if (GetPluginInfo(1, buffer) > 0) productName_ = QString::fromUtf8(buffer.constData());
}

QString clsSusie::FileType(int16_t index) {
  return Handled(Label("Property Get FileType(", index), [&] {
           if (index == 0) return patterns_.join(QLatin1Char(';'));
           if (index < 1 || index > kPatternSlots) throw SpiError(kSpiErrBadParameter);
           return patterns_.value(index - 1);
         })
      .value_or(QString());
}

int16_t clsSusie::FileSupported(const QString& name) {
  return Handled(Label("FileSupported(", name), [&]() -> int16_t {
           RequireModule();
           if (name.isEmpty()) throw SpiError(kSpiErrEmptyFileName);
           int32_t answer = 0;
           if (!IsDecimalName(name)) {
             answer = IsSupported(name, 0);
           } else if (HLOCAL image = HandleOfName(name); IsValidLocalHandle(image)) {
             void* block = LockLocalHandle(image);
             answer = IsSupported(QString(), reinterpret_cast<uintptr_t>(block));
             UnlockLocalHandle(image);
           }
           return answer == 1 ? 1 : 0;
         })
      .value_or(0);
}

bool clsSusie::IsLoaded() const {
  return !dllName_.isEmpty() && ::GetModuleHandle(QFile::encodeName(dllName_).constData()) != nullptr;
}

int32_t clsSusie::UnloadDLL() {
  if (!IsLoaded() || !file_.isEmpty() || dllName_.isEmpty() || neverUnload_) return 0;
  SPIFreeLibrary(::GetModuleHandle(QFile::encodeName(dllName_).constData()));
  if (!IsLoaded()) entries_ = EntryPoints{};
  return 0;
}

int32_t clsSusie::SpiSEHError(const QString& function) { return ::SpiSEHError(dllName_, function); }

int32_t clsSusie::ErrorCount(const QString& function) { return ::ErrorCount(dllName_, function); }

// ---- The file --------------------------------------------------------------------------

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

// ---- Archive entries -------------------------------------------------------------------

const SpiFileInfo& clsSusie::ListRecord(int32_t index) {
  if (!IsValidLocalHandle(archiveList_) || !archiveBlock_) throw SpiError(kSpiErrBadHandle);
  if (index < 1) throw SpiError(kSpiErrBadIndex);
  if (GetLocalHandleSize(archiveList_) < int64_t{index} * kRecordSize) throw SpiError(kSpiErrBadSize);
  return *reinterpret_cast<const SpiFileInfo*>(archiveBlock_ + int64_t{index - 1} * kRecordSize);
}

QString clsSusie::EntryText(int32_t index) {
  if (file_.isEmpty()) throw SpiError(kSpiErrNoFile);
  if (dllStyle_ != kArchivePlugin) throw SpiError(kSpiErrMethodUnsupported);
  const SpiFileInfo& record = ListRecord(index);
  return AddPathSeparator(TrimAtNull(record.path, sizeof record.path)) +
         TrimAtNull(record.filename, sizeof record.filename);
}

QString clsSusie::Files(int32_t index) {
  return Handled(Label("Property Get Files(", index), [&] { return EntryText(index); }).value_or(QString());
}

int32_t clsSusie::GetExpandFileList(QStringList& list) {
  return Handled(QStringLiteral("GetExpandFileList"), [&] {
           const int32_t count = dllStyle_ == kArchivePlugin ? entryCount_ : FileNumber();
           if (count <= 0) return 0;
           QStringList names{QString()};
           for (int32_t index = 1; index <= count; ++index) names.append(EntryText(index));
           list = names;
           return count;
         })
      .value_or(0);
}

int32_t clsSusie::IndexOfName(const QString& name) {
  for (int32_t index = 1; index <= entryCount_; ++index) {
    if (EntryText(index).compare(name, Qt::CaseInsensitive) == 0) return index;
  }
  return 0;
}

int32_t clsSusie::IndexOfPosition(const QString& position) {
  bool ok = false;
  const qulonglong wanted = position.toULongLong(&ok);
  if (!ok) return 0;
  for (int32_t index = 1; index <= entryCount_; ++index) {
    if (ListRecord(index).position == wanted) return index;
  }
  return 0;
}

clsSusie::ArchiveEntry clsSusie::LookUpEntry(const QString& target) {
  ArchiveEntry entry;
  if (IsDecimalName(target)) {
    bool ok = false;
    const qlonglong index = target.toLongLong(&ok);
    if (!ok || index < 1 || index > entryCount_) throw SpiError(kSpiErrBadIndex);
    std::memcpy(&entry.record, &ListRecord(static_cast<int32_t>(index)), sizeof entry.record);
  } else if (!target.isEmpty()) {
    // The name is compared without regard to case; the source bits say what the archive is.
    const bool memory = IsDecimalName(file_);
    HLOCAL image = memory ? HandleOfName(file_) : nullptr;
    void* block = memory ? LockLocalHandle(image) : nullptr;
    if (memory && !block) throw SpiError(kSpiErrBadHandle);
    const QByteArray source = memory ? AddressText(block) : QFile::encodeName(file_);
    const intptr_t length = memory ? static_cast<intptr_t>(GetLocalHandleSize(image)) : 0;
    const int32_t answer = GetFileInfo(source, length, target,
                                       SPI_IGNORE_CASE | (memory ? SPI_SOURCE_MEMORY : SPI_SOURCE_FILE), entry.record);
    if (memory) UnlockLocalHandle(image);
    if (answer != 0) {
      throw SpiError(NumberFromBase(answer),
                     QStringLiteral("ERROR(GetEachFileInfo):SPI関数 GetFileInfo Return ") + QString::number(answer));
    }
  } else {
    throw SpiError(NumberFromBase(-1), QStringLiteral("ERROR(GetEachFileInfo):ファイルのインデックスまたはアーカイバ内の"
                                                      "ファイル名が指定されていません。"));
  }
  entry.path = TrimAtNull(entry.record.path, sizeof entry.record.path);
  entry.name = TrimAtNull(entry.record.filename, sizeof entry.record.filename);
  if (entry.name.isEmpty()) throw SpiError(NumberFromBase(0));
  return entry;
}

intptr_t clsSusie::DecodeArchive(QString& target, int32_t mode, bool toMemory, SpiProgressCallback progress,
                                 bool keepFolders, QString& destination, intptr_t& result) {
  result = Handled(Label("DecodeArchive(", target), [&]() -> intptr_t {
             RequireModule();
             if (file_.isEmpty()) throw SpiError(kSpiErrNoFile);
             if (dllStyle_ != kArchivePlugin) throw SpiError(kSpiErrMethodUnsupported);
             QString index;
             switch (mode) {
               case 0: index = QString::number(IndexOfName(target)); break;
               case 1: index = target; break;
               case 2: index = QString::number(IndexOfPosition(target)); break;
               default: throw SpiError(kSpiErrBadParameter);
             }
             const ArchiveEntry entry = LookUpEntry(index);
             QString folder = AddPathSeparator(destination.isEmpty() ? GetProgramFolder() : destination);
             if (keepFolders) folder += ContainedFolder(entry.path);
             const QString fileName = ContainedFileName(entry.name);
             if (fileName.isEmpty() || !MakeFolderTree(RemovePathSeparator(folder))) {
               throw SpiError(kSpiErrSaveFailed);
             }
             return ExtractEntry(entry, toMemory, progress, folder, folder + fileName);
           }).value_or(-1);
  return result;
}

intptr_t clsSusie::ExtractEntry(const ArchiveEntry& entry, bool toMemory, SpiProgressCallback progress,
                                const QString& folder, const QString& outputFile) {
  const vistelle::binding::SpiBridgeApi& bridge = Bridge();
  const bool memory = IsDecimalName(file_);
  HLOCAL image = memory ? HandleOfName(file_) : nullptr;
  QByteArray source;
  intptr_t length = 0;
  if (memory) {
    const auto* block = static_cast<const unsigned char*>(LockLocalHandle(image));
    if (!block) throw SpiError(kSpiErrBadHandle);
    if (int64_t{entry.record.position} + entry.record.compressed_size > GetLocalHandleSize(image)) {
      UnlockLocalHandle(image);
      throw SpiError(kSpiErrBadSize);
    }
    source = AddressText(block + entry.record.position);
    length = static_cast<intptr_t>(entry.record.compressed_size);
  } else {
    source = QFile::encodeName(file_);
    length = static_cast<intptr_t>(entry.record.position);
  }
  HLOCAL data = nullptr;
  int32_t answer = memory ? GetFileMM(source, length, data, progress) : GetFileSM(source, length, data, progress);
  if (data && answer != 0) {
    // A block that comes with a failure holds no complete entry.
    FreeLocalHandle(data);
    if (memory) UnlockLocalHandle(image);
    return answer;
  }
  if (!data) {
    answer = memory ? GetFileMS(source, length, folder, progress) : GetFileSS(source, length, folder, progress);
    if (memory) UnlockLocalHandle(image);
    if (toMemory && answer == 0) return bridge.LoadFile(QFile::encodeName(outputFile).constData());
    return answer;
  }
  if (memory) UnlockLocalHandle(image);
  if (!IsValidLocalHandle(data)) return -1;
  const void* bytes = LockLocalHandle(data);
  const auto size = static_cast<size_t>(GetLocalHandleSize(data));
  intptr_t extracted = -1;
  if (toMemory) {
    // The caller gets a fixed block, as from LoadFile, which it frees by its address: the
    // plug-in's handle may be moveable, and an address does not lead back to such a handle.
    if (void* block = size ? GlobalAlloc(GPTR, size) : nullptr) {
      std::memcpy(block, bytes, size);
      extracted = reinterpret_cast<intptr_t>(block);
    }
  } else {
    extracted = bridge.WriteToFile(QFile::encodeName(outputFile).constData(), bytes, size);
  }
  FreeLocalHandle(data);
  return extracted;
}

// ---- Pictures --------------------------------------------------------------------------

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
