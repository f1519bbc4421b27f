#include "picture_pipeline.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "CollectionSusie.h"
#include "display_conversion.h"
#include "overwrite_policy.h"
#include "string_table.h"
#include "viewer_binding.h"
#include "viewer_host.h"
#include "viewer_paths.h"
#include "viewer_settings.h"
#include "viewer_spi_support.h"
#include "vistelle_platform.h"

namespace vistelle {
namespace {

using binding::Binding;
using binding::Library;

using EncodeFileFn = int32_t(WINAPI*)(const void* header, const void* bits, const char* target, int32_t options);

bool g_picture_busy = false;
SaveFailure g_save_failure;
CollectionSusie* g_plugins = nullptr;
StartedLoad* g_started_load = nullptr;

// The handles the routine owns (released on every exit unless handed to the caller) and the
// addresses through which it reads them.
struct Picture {
  SplitDib handles{};
  SplitDib addresses{};
  SplitDib reduced{};

  void release() {
    for (void** handle : {&handles.bits, &handles.header, &reduced.bits, &reduced.header}) {
      if (!*handle) continue;
      HLOCAL local = *handle;
      FreeLocalHandle(local);
      *handle = nullptr;
    }
    addresses = {};
  }
  BITMAPINFOHEADER info() const {
    BITMAPINFOHEADER header;
    std::memcpy(&header, addresses.header, sizeof header);
    return header;
  }
};

// Clears the busy flag on every exit but the busy one.
struct BusyScope {
  BusyScope() { g_picture_busy = true; }
  ~BusyScope() { g_picture_busy = false; }
};

QByteArray fileBytes(const QString& path) { return QFile::encodeName(path); }

// Decodes through the plug-ins from the hint on; 0, 2, 4 or 256 + n. A failed decode counts
// against the plug-in when `countFailures` is set, unless `stopped` was set meanwhile: then the
// caller stopped it, and the search ends there.
int32_t decodeWithPlugins(CollectionSusie* plugins, const QString& source, SpiProgressCallback progress, int32_t hint,
                          Picture& picture, bool countFailures, const std::atomic<bool>* stopped = nullptr) {
  if (!plugins) return kConvertUnsupported;
  bool found = false;
  int32_t n = 0;
  do {
    if (hint > 0) {
      n = hint;
      hint = 0;
    } else {
      n = plugins->SetFile(source, n + 1);
    }
    clsSusie* plugin = n > 0 ? plugins->Item(n) : nullptr;
    if (!plugin) continue;
    if (plugin->DllStyle() != clsSusie::kPicturePlugin) return kConvertArchiveBase + n;
    // A hinted plug-in was not searched, so it does not hold the file yet.
    if (plugin->File() != source) plugin->setFile(source);
    QString no_output;
    HLOCAL info = nullptr, bits = nullptr;
    const int32_t result = plugin->DecodePicture(1, false, progress, no_output, info, bits);
    if (result == 0 && info && bits) {
      found = true;
      picture.handles = {info, bits};
      picture.addresses = {LockLocalHandle(info), LockLocalHandle(bits)};
      if (!picture.addresses.header || !picture.addresses.bits) {
        plugin->setFile(QString());
        return kConvertLockFailed;
      }
    } else {
      FreeLocalHandle(info);
      FreeLocalHandle(bits);
      if (stopped && stopped->load()) {
        plugin->setFile(QString());
        return kConvertUnsupported;
      }
      if (countFailures) plugin->SpiSEHError(QStringLiteral("IsSupported"));
    }
    plugin->setFile(QString());
  } while (n != 0 && !found);
  return found ? kConvertDone : kConvertUnsupported;
}

// The load step: 0, 1, 2, 4 or 256 + n.
int32_t loadStep(CollectionSusie* plugins, const QString& source, SpiProgressCallback progress, int32_t hint,
                 Picture& work, const std::atomic<bool>* stopped = nullptr) {
  const binding::BmpKitApi* bmpkit = Binding().BmpKit();
  const QByteArray source_bytes = fileBytes(source);
  const int32_t bmp_kind = bmpkit ? bmpkit->IsRealBITMAPFILE(source_bytes.constData()) : 0;
  if (bmp_kind < 1 || bmp_kind > 24) return decodeWithPlugins(plugins, source, progress, hint, work, true, stopped);
  SplitDib loaded{};
  if (bmpkit->LoadBITMAPFILE(source_bytes.constData(), &loaded) != 0) return kConvertBmpLoadFailed;
  work.handles = loaded;
  work.addresses = loaded;
  return kConvertDone;
}

// The load step of ConvertPictureFile: the offered started load when it loads this file the
// same way, else a load of its own.
int32_t loadOrTakeStarted(const QString& source, SpiProgressCallback progress, int32_t hint, Picture& work) {
  StartedLoad* started = std::exchange(g_started_load, nullptr);
  if (!started) return loadStep(g_plugins, source, progress, hint, work);
  if (hint > 0 || !started->Loads(source, g_plugins)) {
    started->Abandon();
    return loadStep(g_plugins, source, progress, hint, work);
  }
  return started->Finish(progress, work.handles, work.addresses);
}

QString loadFailureText(int32_t result) {
  switch (result) {
    case kConvertBmpLoadFailed: return QStringLiteral("BMPファイルのロードに失敗しました");
    case kConvertLockFailed: return QStringLiteral("画像の展開に失敗しました");
    case kConvertUnsupported: return QStringLiteral("未対応の画像フォーマットです");
    default: return QStringLiteral("ファイルが圧縮ファイルのため画像を展開できません");
  }
}

bool shouldReduce(ReductionRule rule) {
  if (rule == ReductionRule::kAlways) return true;
  const GeneralSettings& general = CurrentGeneralSettings();
  if (general.ReduceColor != 1) return false;
  if (general.Reduce256ModeOnly == 0) return true;
  return general.Reduce256ModeOnly == 1 && static_cast<int16_t>(GetScreenColorBits()) <= 8;
}

const char* extensionOf(uint32_t format) {
  switch (format) {
    case kFormatPng: return ".png";
    case kFormatJpeg: return ".jpg";
    default: return ".bmp";
  }
}

void appendExtension(QString& target, uint32_t format) {
  const QString extension = QString::fromLatin1(extensionOf(format));
  if (target.size() <= 4 || target.right(4).compare(extension, Qt::CaseInsensitive) != 0) target += extension;
}

int32_t jpegQualityWord(const ConvertSettings& convert) {
  const auto word = static_cast<int16_t>(convert.jpgSaveProgressiveJPEG * 512 + convert.jpgOptimizeHC * 256 +
                                         convert.jpgSaveQuality);
  return word;
}

// The PNG writer's mode word; nullopt for a mode that names no compression level.
std::optional<int32_t> pngModeWord(const ConvertSettings& convert) {
  static constexpr int32_t kLevel[] = {3, 2, 1};
  if (convert.pngSaveMode < 0 || convert.pngSaveMode > 2) return std::nullopt;
  return convert.pngSaveInterless * 4 + kLevel[convert.pngSaveMode];
}

// 0 when the file was written completely.
int32_t writePicture(uint32_t format, const QString& target, const SplitDib& dib) {
  const QByteArray path = fileBytes(target);
  if (format == kFormatBmp) {
    const binding::BmpKitApi* bmpkit = Binding().BmpKit();
    return bmpkit ? bmpkit->SaveBITMAPFILE(path.constData(), &dib) : -1;
  }
  const ConvertSettings& convert = CurrentConvertSettings();
  std::optional<int32_t> options =
      format == kFormatJpeg ? std::optional<int32_t>(jpegQualityWord(convert)) : pngModeWord(convert);
  if (!options) return -1;
  const bool jpeg = format == kFormatJpeg;
  auto encode = reinterpret_cast<EncodeFileFn>(Binding().Resolve(jpeg ? Library::Kestrel : Library::Plover,
                                                                 jpeg ? "EncodeJPEGFile2" : "EncodePNGFile2"));
  return encode ? encode(dib.header, dib.bits, path.constData(), *options) : -1;
}

bool existsAsFile(const QString& path) {
  const QFileInfo info(path);
  return info.exists() && info.isFile();
}

QString tooSmallText(const BITMAPINFOHEADER& header) {
  return QStringLiteral("画像ファイルのサイズが規定値に満たないので展開をスキップしました(%1×%2)")
      .arg(header.biWidth)
      .arg(header.biHeight);
}

}  // namespace

bool PictureBusy() { return g_picture_busy; }

const SaveFailure& LastSaveFailure() { return g_save_failure; }

CollectionSusie* Plugins() { return g_plugins; }

uint32_t SaveTypeForFileName(const QString& name) {
  const QString extension = GetExtension(name).toUpper();
  if (extension == QLatin1String("JPG")) return MakeSaveType(kFormatJpeg, kFormatJpeg, false, false);
  if (extension == QLatin1String("PNG")) return MakeSaveType(kFormatPng, kFormatPng, false, false);
  return MakeSaveType(kFormatBmp, kFormatBmp, false, false);
}
void SetPlugins(CollectionSusie* collection) { g_plugins = collection; }

int32_t ConvertPictureFile(const QString& source, QString& target, uint32_t saveType,
                           SpiProgressCallback pluginCallback, QuantixProgress reduceCallback, QString& errorText,
                           SplitDib& picture, int32_t pluginHint, ReductionRule reduction) {
  if (g_picture_busy) {
    CurrentHost().ShowMessage(QStringLiteral("現在ほかの画像の表示処理をしています。処理が終わるまで待ってから再度画像を開きなおしてください。"),
                              MessageIcon::Exclamation);
    return kConvertBusy;
  }
  BusyScope busy;
  g_save_failure = {};
  const uint32_t full_colour_format = saveType & 3;
  uint32_t other_format = (saveType >> 2) & 3;
  if (other_format == kFormatJpeg) other_format = kFormatBmp;
  const bool size_check = ((saveType >> 4) & 3) != 0;
  const bool reduce = ((saveType >> 6) & 3) != 0;

  Picture work;
  auto fail = [&](int32_t result, const QString& text) {
    work.release();
    errorText = text;
    return result;
  };

  if (const int32_t loaded = loadOrTakeStarted(source, pluginCallback, pluginHint, work); loaded != kConvertDone)
    return fail(loaded, loadFailureText(loaded));

  if (size_check) {
    const BITMAPINFOHEADER header = work.info();
    // 64-bit, by magnitude: a huge or top-down picture must not pass for a small one.
    const int64_t pixels = int64_t{header.biWidth} * (header.biHeight < 0 ? -int64_t{header.biHeight} : header.biHeight);
    if (pixels < CurrentConvertSettings().MinExpandSize) return fail(kConvertTooSmall, tooSmallText(header));
  }

  if (reduce && shouldReduce(reduction)) {
    const int32_t r = ReducePicture(work.addresses, work.reduced, reduceCallback);
    if (r == 0) {
      const SplitDib reduced = work.reduced;
      work.reduced = {};
      work.release();
      work.handles = reduced;
      work.addresses = reduced;
    } else if (r != 1) {
      return fail(kConvertReduceFailed, QStringLiteral("画像の減色処理に失敗しました(CODE:%1)").arg(r));
    }
  }

  const BITMAPINFOHEADER header = work.info();
  const auto depth = static_cast<int16_t>(header.biBitCount * header.biPlanes);
  const uint32_t format = depth == 24 ? full_colour_format : other_format;

  if (format == kFormatMemory) {
    picture = work.handles;
    return kConvertDone;
  }

  appendExtension(target, format);
  if (existsAsFile(target) && !OverwritePrompt().AskOverwrite(target)) {
    g_save_failure = {target, 0, true};
    return fail(kConvertNotSaved, QStringLiteral("ファイルはすでに存在します"));
  }
  // The writers report a code; errno, cleared first, still holds the call that failed.
  errno = 0;
  if (writePicture(format, target, work.addresses) != 0) {
    g_save_failure = {target, errno, false};
    return fail(kConvertNotSaved, QStringLiteral("画像ファイルの保存に失敗しました。"));
  }
  work.release();
  return kConvertDone;
}

int32_t LoadPicture(CollectionSusie* plugins, const QString& source, SpiProgressCallback progress, SplitDib& handles,
                    SplitDib& addresses, const std::atomic<bool>* stopped) {
  Picture work;
  const int32_t result = loadStep(plugins, source, progress, 0, work, stopped);
  if (result == kConvertDone) {
    handles = std::exchange(work.handles, {});
    addresses = work.addresses;
  }
  work.release();
  return result;
}

StartedLoad* OfferStartedLoad(StartedLoad* load) { return std::exchange(g_started_load, load); }

int32_t SavePictureAsBitmap(CollectionSusie& plugins, const QString& source, const QString& target,
                            SpiProgressCallback progress) {
  const binding::BmpKitApi* bmpkit = Binding().BmpKit();
  if (!bmpkit) return kConvertNotSaved;
  Picture work;
  const QByteArray source_bytes = fileBytes(source);
  const int32_t bmp_kind = bmpkit->IsRealBITMAPFILE(source_bytes.constData());
  if (bmp_kind >= 1 && bmp_kind <= 24) {
    SplitDib loaded{};
    if (bmpkit->LoadBITMAPFILE(source_bytes.constData(), &loaded) != 0) return kConvertBmpLoadFailed;
    work.handles = loaded;
    work.addresses = loaded;
  } else if (const int32_t decoded = decodeWithPlugins(&plugins, source, progress, 0, work, false);
             decoded != kConvertDone) {
    work.release();
    return decoded;
  }
  const int32_t written = bmpkit->SaveBITMAPFILE(fileBytes(target).constData(), &work.addresses);
  work.release();
  return written == 0 ? kConvertDone : kConvertNotSaved;
}

int32_t ReducePicture(const SplitDib& source, SplitDib& target, QuantixProgress progress) {
  using ReduceFn = int32_t(WINAPI*)(const SplitDib*, SplitDib*, uint32_t, QuantixProgress);
  auto quantix = reinterpret_cast<ReduceFn>(Binding().Resolve(Library::Quantix, "QuantixMEx"));
  if (!quantix) return -2;
  const GeneralSettings& general = CurrentGeneralSettings();
  uint32_t flags = general.ReduceType == 0 ? static_cast<uint32_t>(general.ReduceColorNum & 0xFF) : 0u;
  if (general.ReduceType == 1) flags |= 0x100;
  if (general.ReduceType == 2) flags |= 0x200;
  flags |= static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(general.ReduceQuality << 10)));
  return quantix(&source, &target, flags, progress);
}

int32_t WINAPI PluginProgress(int32_t num, int32_t denom, intptr_t) {
  Host& host = CurrentHost();
  if (num % 10 == 0) {
    host.SetCaption(QStringLiteral("%1 ( %2/%3 )").arg(LoadResString(kTextExpanding)).arg(num).arg(denom));
    host.ProcessEvents();
  }
  return host.AppRunning() ? 0 : 1;
}

namespace {
// It only shows how far the plug-in got and stops it at shut-down, so a worker may answer most
// of its steps itself instead of asking at each one.
[[maybe_unused]] const bool g_plugin_progress_paced = (VpPaceProgress(PluginProgress), true);
}  // namespace

int32_t WINAPI ReduceProgress(int32_t phase, int32_t current, int32_t total) {
  struct PhaseTexts {
    int32_t phase;
    int start, done, counting;
  };
  static constexpr PhaseTexts kPhases[] = {
      {16, kTextHistogramStart, kTextHistogramDone, kTextHistogram},
      {17, kTextPaletteStart, kTextPaletteDone, kTextPalette},
      {256, kTextMappingStart, kTextMappingDone, kTextMapping},
      {257, kTextGreyStart, kTextGreyDone, kTextGrey},
  };
  Host& host = CurrentHost();
  for (const PhaseTexts& texts : kPhases) {
    if (texts.phase != phase) continue;
    if (current == 0) {
      host.SetCaption(LoadResString(texts.start));
    } else if (current == total) {
      host.SetCaption(LoadResString(texts.done));
    } else if (current % 10 == 0) {
      host.SetCaption(QStringLiteral("%1 (%2/%3)").arg(LoadResString(texts.counting)).arg(current).arg(total));
    }
  }
  if (current % 20 == 0) host.ProcessEvents();
  return host.AppRunning() ? -1 : 0;
}

int16_t CheckRequiredDlls() { return CheckRequiredDlls(Binding()); }

int16_t CheckRequiredDlls(binding::BindingTable& table) {
  struct Required {
    Library library;
    const char* message;
  };
  static constexpr Required kRequired[] = {
      {Library::SpiBridge, "必要な DLL ファイル SPIBRIDGE.DLL が見つかりません"},
      {Library::Kestrel, "必要な DLL ファイル KESTREL.DLL が見つかりません"},
      {Library::Plover, "必要な DLL ファイル PLOVER.DLL が見つかりません"},
      {Library::Quantix, "必要な DLL ファイル QUANTIX.DLL が見つかりません"},
      {Library::BmpKit, "必要な DLL ファイル BMPKIT.DLL が見つかりません"},
  };
  for (const Required& required : kRequired) {
    if (table.Load(required.library)) continue;
    CurrentHost().ShowMessage(QString::fromUtf8(required.message), MessageIcon::Critical);
    return 1;
  }
  return 0;
}

}  // namespace vistelle
