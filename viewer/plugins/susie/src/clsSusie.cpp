#include "clsSusie.h"

#include <QFile>

#include "clsSusie_frame.h"
#include "plugin_gate.h"
#include "susie_names.h"

using vistelle::susie::HandleOfName;
using vistelle::susie::IsDecimalName;
using vistelle::susie::kInfoBufferLength;
using vistelle::susie::Label;

namespace {

// True when the entry points were resolved from the module as it is loaded now. Objects whose
// plug-in paths lead to one file (a link) share its module: when one of them releases it and
// it is loaded again, maybe elsewhere, the others' addresses point into whatever took its place.
bool EntriesResolvedFrom(HMODULE module, SpiGetPluginInfoFn getPluginInfo) {
  return getPluginInfo &&
         reinterpret_cast<SpiGetPluginInfoFn>(::GetProcAddress(module, "GetPluginInfo")) == getPluginInfo;
}

}  // namespace

clsSusie::clsSusie(vistelle::binding::BindingTable& binding) : binding_(binding) {}

clsSusie::~clsSusie() {
  vistelle::PluginGateLock gate;
  try {
    ClearFileState();
    if (!dllName_.isEmpty()) ResetPlugin();
  } catch (const std::exception&) {
    errorString_ = QString::fromUtf8(kClassTerminateText);
    errorFunction_ = QString::fromUtf8(kClassTerminateLabel);
  }
}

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
  if (loaded && EntriesResolvedFrom(loaded, entries_.GetPluginInfo)) return loaded;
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
  if (keepsModule_) return 0;
  vistelle::PluginGateLock gate;
  if (!IsLoaded() || !file_.isEmpty() || dllName_.isEmpty() || neverUnload_) return 0;
  SPIFreeLibrary(::GetModuleHandle(QFile::encodeName(dllName_).constData()));
  if (!IsLoaded()) entries_ = EntryPoints{};
  return 0;
}

int32_t clsSusie::SpiSEHError(const QString& function) { return ::SpiSEHError(dllName_, function); }

int32_t clsSusie::ErrorCount(const QString& function) { return ::ErrorCount(dllName_, function); }
