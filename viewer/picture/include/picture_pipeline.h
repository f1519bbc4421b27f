// The one road from a picture file to a picture in memory or to a picture file of another
// format: load (a plain BMP directly, anything else through the first plug-in that decodes
// it), optionally refuse small pictures, optionally reduce colours by the settings, then hand
// the picture back or write it as BMP, PNG or JPEG.
//
// Everything runs on the viewer's thread and reaches the user only through the current host
// (viewer_host.h). The progress callbacks let pending events run, so a second request can
// arrive while a picture is being decoded; it gets -1 at once.
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>

#include "spi_interface.h"
#include "viewer_binding.h"
#include "vistelle_dib.h"
#include "quantix.h"

class CollectionSusie;

namespace vistelle {

// The viewer's one plug-in collection, created by the main window at start-up (not owned);
// null before, and then no file can be decoded by a plug-in.
CollectionSusie* Plugins();
void SetPlugins(CollectionSusie* collection);

// Save-type word: only the low eight bits are read.
//   bits 0-1  format for a 24-bit picture (after any reduction)
//   bits 2-3  format for any other depth (JPEG is taken as BMP)
//   bits 4-5  non-zero: refuse pictures of fewer than MinExpandSize pixels
//   bits 6-7  non-zero: reduce colours as the settings say
enum PictureFormat : uint32_t { kFormatBmp = 0, kFormatPng = 1, kFormatJpeg = 2, kFormatMemory = 3 };

constexpr uint32_t MakeSaveType(uint32_t full_colour_format, uint32_t other_format, bool size_check, bool reduce) {
  return (full_colour_format & 3) | (other_format & 3) << 2 | (size_check ? 0x30u : 0u) | (reduce ? 0xC0u : 0u);
}

// The word of a save to the file `name`, by its extension (without regard to case): "JPG" JPEG,
// "PNG" PNG, anything else BMP; the same format at every depth (a JPEG of a picture that is not
// full colour is written as BMP).
uint32_t SaveTypeForFileName(const QString& name);

// Results of ConvertPictureFile; the matching text goes to the caller's errorText.
enum ConvertResult : int32_t {
  kConvertDone = 0,
  kConvertBusy = -1,           // another call is running (a message was shown instead)
  kConvertBmpLoadFailed = 1,   // "BMPファイルのロードに失敗しました"
  kConvertLockFailed = 2,      // "画像の展開に失敗しました"
  kConvertUnsupported = 4,     // "未対応の画像フォーマットです"
  kConvertReduceFailed = 11,   // "画像の減色処理に失敗しました(CODE:" r ")"
  kConvertNotSaved = 12,       // "ファイルはすでに存在します" or "画像ファイルの保存に失敗しました。"
  kConvertArchiveBase = 256,   // 256 + n: plug-in n (from 1) is an archive plug-in
  kConvertTooSmall = 2048,     // "画像ファイルのサイズが規定値に満たないので展開をスキップしました(" w "×" h ")"
};

// When the reduction bits of the save-type word are set: reduce as the viewer's own switches
// say (its reduction switch and "only on screens of 256 colours or fewer"), or always — the
// converter's switch applies the reduction settings to converted pictures whatever the viewer
// shows and whatever the screen.
enum class ReductionRule { kViewerSwitches, kAlways };

// True while ConvertPictureFile runs. The main window's drop handlers read it too.
bool PictureBusy();

// Loads `source` and writes it to `target` (an extension is appended when missing, and the
// caller's variable then holds the new name) or, for format 3, hands it back in `picture`,
// whose two handles the caller then owns and releases with FreeLocalHandle. `pluginCallback`
// goes to the plug-ins, `reduceCallback` to the reduction library (either may be null).
// `pluginHint` above 0 tries that plug-in of the collection first.
int32_t ConvertPictureFile(const QString& source, QString& target, uint32_t saveType,
                           SpiProgressCallback pluginCallback, QuantixProgress reduceCallback,
                           QString& errorText, SplitDib& picture, int32_t pluginHint,
                           ReductionRule reduction = ReductionRule::kViewerSwitches);

// What ConvertPictureFile does for save-type 0 (a BMP file `target`, no size check, no
// reduction), through the collection `plugins`, without the busy flag, the host, the overwrite
// question or the settings: a thread with a collection of its own may run it beside the
// viewer's. A failed decode does not count against the plug-in. Its result.
int32_t SavePictureAsBitmap(CollectionSusie& plugins, const QString& source, const QString& target,
                            SpiProgressCallback progress);

// The load step of ConvertPictureFile on its own (a plain BMP directly, anything else through
// the plug-ins of `plugins` in their order): kConvertDone with the picture's two handles in
// `picture` (the caller then owns them), kConvertBmpLoadFailed, kConvertLockFailed,
// kConvertUnsupported or kConvertArchiveBase + n. A failed decode counts against the plug-in,
// as in ConvertPictureFile. It uses neither the host nor the busy flag, so a thread may run it
// before the window is up. A caller that sets `stopped` (and then answers the plug-in's progress
// calls with a stop) ends the load as kConvertUnsupported without counting against anyone.
int32_t LoadPicture(CollectionSusie* plugins, const QString& source, SpiProgressCallback progress, SplitDib& handles,
                    SplitDib& addresses, const std::atomic<bool>* stopped = nullptr);

// A load step (LoadPicture) that began before ConvertPictureFile was asked for its file.
class StartedLoad {
 public:
  virtual ~StartedLoad() = default;
  // Whether it loads `source` through the collection `plugins`.
  virtual bool Loads(const QString& source, const CollectionSusie* plugins) const = 0;
  // Waits until it is done, handing the progress calls the plug-in makes from now on to
  // `progress` on the calling thread (a non-zero answer stops the plug-in, as it would stop a
  // load of its own); LoadPicture's result, handles and addresses.
  virtual int32_t Finish(SpiProgressCallback progress, SplitDib& handles, SplitDib& addresses) = 0;
  // Stops it and releases its picture; nothing when it is done and taken.
  virtual void Abandon() = 0;
};

// Offers `load` (not owned; nullptr withdraws the offer) to the next ConvertPictureFile call:
// a call that loads its file through the plug-ins of Plugins() without a plug-in hint takes
// its result in place of loading the file itself; any other call abandons it. The offer it
// replaces, which no call took.
StartedLoad* OfferStartedLoad(StartedLoad* load);

// The file the last ConvertPictureFile call did not write (result 12) and the system's reason
// (an errno value, 0 when none is known; kept as the call left it). Empty path otherwise.
struct SaveFailure {
  QString path;
  int error = 0;
  bool existed = false;  // the file was there and the overwrite was refused
};
const SaveFailure& LastSaveFailure();

// Reduces a 24-bit picture by the colour-reduction settings: the reduction library's result
// (0 reduced, 1 not a 24-bit picture, anything else failure).
int32_t ReducePicture(const SplitDib& source, SplitDib& target, QuantixProgress progress);

// The progress callbacks that callers hand to ConvertPictureFile: they write the caption,
// let pending events run, and ask the work to stop once the program is shutting down.
int32_t WINAPI PluginProgress(int32_t num, int32_t denom, intptr_t data);
int32_t WINAPI ReduceProgress(int32_t phase, int32_t current, int32_t total);

// 0 when the five libraries can be loaded; otherwise shows the message naming the first one
// that cannot and returns 1.
int16_t CheckRequiredDlls();
// The same for the libraries of `table`.
int16_t CheckRequiredDlls(binding::BindingTable& table);

}  // namespace vistelle
