// clsSusie.h - one Susie plug-in file and, at any time, at most one picture or archive file
// that the plug-in is asked about.
//
// Every plug-in call goes through a private wrapper: it writes the call log, calls the bridge
// export of the same name with the entry point's address, deletes the call log and maps the
// result (255 fault, 21 not implemented, 20 trapped). Members never throw: a failure leaves its
// text in ErrorString(), the member's label in ErrorFunction(), and the member returns its
// failure result.
//
// A file name that is entirely a decimal number names a memory image: the number is a local
// memory handle whose block holds the file's bytes.
#ifndef VISTELLE_CLSSUSIE_H
#define VISTELLE_CLSSUSIE_H

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

#include "spi_interface.h"
#include "viewer_binding.h"

class QPaintDevice;

class clsSusie {
 public:
  // Kinds of plug-in (DllStyle).
  static constexpr int32_t kPicturePlugin = 0;
  static constexpr int32_t kArchivePlugin = 1;
  static constexpr int32_t kNoPlugin = 255;
  // Patterns kept per plug-in; further ones are dropped.
  static constexpr int kPatternSlots = 32;
  // Pattern requests made at most (info numbers 2, 4, ... 2 * kPatternRequests), so that a
  // plug-in that faults on every request cannot keep the loop asking.
  static constexpr int kPatternRequests = 64;
  // DecodePicture's result bit for a picture that came from the preview entry point.
  static constexpr int32_t kPreviewResult = INT32_MIN;

  explicit clsSusie(vistelle::binding::BindingTable& binding = vistelle::binding::Binding());
  ~clsSusie();
  clsSusie(const clsSusie&) = delete;
  clsSusie& operator=(const clsSusie&) = delete;

  // Full path of the plug-in file; "" when none is set.
  const QString& DllName() const { return dllName_; }
  // Loads the plug-in, resolves its entry points and reads its patterns and product name.
  // An empty or invalid plug-in leaves the object without plug-in (DllStyle 255).
  void setDllName(const QString& path);
  // 0 picture plug-in, 1 archive plug-in, 255 none or not valid.
  int32_t DllStyle();
  // The plug-in's module, loaded on demand; 0 when it cannot be obtained.
  HMODULE hDll();
  const QString& ProductName() const { return productName_; }
  // Index 1..32: that pattern ("" past the end); 0: all patterns joined by ";".
  QString FileType(int16_t index = 0);
  // 1 when the plug-in says it reads the file, else 0.
  int16_t FileSupported(const QString& name);

  // The picture or archive file set in the object; "" when none.
  QString File();
  // Reads the picture information or the archive list of `name`; "" releases the file.
  void setFile(const QString& name);

  // Picture plug-ins only; -1 when the plug-in could not describe the picture.
  int16_t Width();
  int16_t Height();
  int16_t ColorDepth();
  // 1 for a picture plug-in, the number of entries for an archive plug-in, 0 otherwise.
  int32_t FileNumber();
  // Entry `index` (1-based): its path inside the archive, "/" and its file name.
  QString Files(int32_t index);
  // list[1..count] = Files(1..count), list[0] = ""; count 0 leaves the list untouched.
  int32_t GetExpandFileList(QStringList& list);

  // When set, ShowPicture stretches the picture to the device's size.
  bool ShowType() const { return showType_; }
  void setShowType(bool stretch) { showType_ = stretch; }
  // Decodes the picture (flags bit 0: try the preview first) and draws it at 0,0 of `control`.
  // 0 drawn; else the failure's error number.
  int32_t ShowPicture(QPaintDevice& control, int32_t flags, SpiProgressCallback progress);

  // Mode 1: the decoded picture's two local handles go to `info` and `bits` (the caller frees
  // them). Mode 0: the picture is written to the BMP file `bmpFile` and the handles freed.
  // The plug-in's result (0 = success; kPreviewResult added for a preview); on a failure
  // before the plug-in answered, the error number.
  int32_t DecodePicture(int32_t mode, bool previewFirst, SpiProgressCallback progress, QString& bmpFile,
                        HLOCAL& info, HLOCAL& bits);
  // Extracts one entry. Mode 1: `target` is the entry's index in decimal; mode 0: its name as
  // Files gives it (without regard to case); mode 2: its position in the archive in decimal.
  // The entry goes to `destination` (the program's folder when empty; with keepFolders, plus
  // the entry's path inside the archive, which can never lead outside it). With toMemory the
  // result is the address of a fixed block holding the entry (the caller frees it with
  // LocalFree), else 0 when the entry was written. The result is stored in `result` and
  // returned; -1 (or the plug-in's or writer's code) on failure.
  intptr_t DecodeArchive(QString& target, int32_t mode, bool toMemory, SpiProgressCallback progress,
                         bool keepFolders, QString& destination, intptr_t& result);
  // The file DecodeArchive writes entry `index` (1-based) to, given the same `destination` and
  // keepFolders; "" when there is no such entry or it names no file.
  QString ExtractedFile(int32_t index, const QString& destination, bool keepFolders);

  // Releases the plug-in's module unless it holds a file or is never released. Always 0.
  int32_t UnloadDLL();
  // True when the plug-in's module is loaded in the process.
  bool IsLoaded() const;
  // True for plug-ins named "*Axres.spi", whose module is never released.
  bool NeverUnload() const { return neverUnload_; }
  // Set on an object that shares its module with the viewer's own plug-in object for that
  // file (a background decoder's): it never releases the module, which the viewer's object
  // releases as it does now; before each call it finds the module as it is loaded then.
  void setKeepsModule(bool keep) { keepsModule_ = keep; }

  // The plug-in's fault counters (section "SPI_ERRORLOG_" + its file name).
  int32_t SpiSEHError(const QString& function);
  int32_t ErrorCount(const QString& function = QString());

  const QString& Tag() const { return tag_; }
  void setTag(const QString& tag) { tag_ = tag; }
  const QString& ErrorString() const { return errorString_; }
  void setErrorString(const QString& text) { errorString_ = text; }
  const QString& ErrorFunction() const { return errorFunction_; }
  bool ErrorInSPI() const { return errorInSpi_; }
  void setErrorInSPI(bool flag) { errorInSpi_ = flag; }

  // Raised when a plug-in call faults: the entry point's name and DllName.
  std::function<void(const QString& function, const QString& dllName)> SPIFault;

 private:
  struct EntryPoints {
    SpiGetPluginInfoFn GetPluginInfo = nullptr;
    SpiIsSupportedFn IsSupported = nullptr;
    SpiGetPictureInfoFn GetPictureInfo = nullptr;
    SpiGetPictureFn GetPicture = nullptr;
    SpiGetPreviewFn GetPreview = nullptr;
    SpiGetArchiveInfoFn GetArchiveInfo = nullptr;
    SpiGetFileInfoFn GetFileInfo = nullptr;
    SpiGetFileFn GetFile = nullptr;
  };
  struct PictureFields {
    int32_t left = 0, top = 0, width = 0, height = 0;
    int32_t xDensity = 0, yDensity = 0, colorDepth = 0;
  };
  struct ArchiveEntry;

  // Runs a member's body under its handler: the body's result, or nullopt after a failure,
  // whose texts are then stored with `label` and whose partial work `undo` takes back.
  template <class Body, class Undo>
  auto Handled(const QString& label, Body&& body, Undo&& undo) -> std::optional<decltype(body())>;
  template <class Body>
  auto Handled(const QString& label, Body&& body) -> std::optional<decltype(body())>;
  template <class Call>
  int32_t CallPlugin(const char* logName, const char* faultName, const QString& file, Call&& call);

  // The private wrappers of the bridge exports.
  HMODULE SPILoadLibrary(const QString& path);
  int32_t SPIFreeLibrary(HMODULE module);
  int32_t GetPluginInfo(int32_t infoNumber, QByteArray& buffer);
  int32_t IsSupported(const QString& name, uintptr_t word);
  int32_t GetPictureInfo(const QByteArray& source, intptr_t length, uint32_t flag, SpiPictureInfo& info);
  int32_t GetPicture(const QByteArray& source, intptr_t length, uint32_t flag, HLOCAL& info, HLOCAL& bits,
                     SpiProgressCallback progress);
  int32_t GetPreview(const QByteArray& source, intptr_t length, uint32_t flag, HLOCAL& info, HLOCAL& bits,
                     SpiProgressCallback progress);
  int32_t GetArchiveInfo(const QByteArray& source, intptr_t length, uint32_t flag, HLOCAL& list);
  int32_t GetFileInfo(const QByteArray& source, intptr_t length, const QString& entryName, uint32_t flag,
                      SpiFileInfo& info);
  int32_t GetFileMM(const QByteArray& source, intptr_t length, HLOCAL& entry, SpiProgressCallback progress);
  int32_t GetFileSM(const QByteArray& source, intptr_t length, HLOCAL& entry, SpiProgressCallback progress);
  int32_t GetFileMS(const QByteArray& source, intptr_t length, const QString& folder,
                    SpiProgressCallback progress);
  int32_t GetFileSS(const QByteArray& source, intptr_t length, const QString& folder,
                    SpiProgressCallback progress);
  int32_t GetFileTo(const char* logName, const QByteArray& source, intptr_t length, char* dest, uint32_t flag,
                    SpiProgressCallback progress);

  const vistelle::binding::SpiBridgeApi& Bridge();
  HMODULE RequireModule();
  void ResolveEntryPoints(HMODULE module);
  void ReadPatterns();
  void AddPatterns(const QByteArray& answer);
  void ReadProductName();
  void ResetPlugin();
  void LoadPlugin(const QString& path);

  void ClearFileState();
  int32_t DescribePicture(const QByteArray& source, intptr_t offset, SpiPictureInfo& info);
  void ReadPictureInfo(const QString& name);
  void ReadArchiveList(const QString& name);
  int32_t DecodeAttempts(bool preview, SpiProgressCallback progress, HLOCAL& info, HLOCAL& bits);
  void SaveDecodedPicture(const QString& bmpFile, HLOCAL& info, HLOCAL& bits);
  const SpiFileInfo& ListRecord(int32_t index);
  QString EntryText(int32_t index);
  ArchiveEntry LookUpEntry(const QString& target);
  static QString EntryFolder(const ArchiveEntry& entry, const QString& destination, bool keepFolders);
  int32_t IndexOfName(const QString& name);
  int32_t IndexOfPosition(const QString& position);
  intptr_t ExtractEntry(const ArchiveEntry& entry, bool toMemory, SpiProgressCallback progress,
                        const QString& folder, const QString& outputFile);
  int32_t DrawPicture(QPaintDevice& control, HLOCAL info, HLOCAL bits);

  vistelle::binding::BindingTable& binding_;
  QString dllName_;
  int32_t dllStyle_ = kPicturePlugin;
  EntryPoints entries_;
  QString productName_;
  QStringList patterns_;
  bool neverUnload_ = false;
  bool keepsModule_ = false;

  QString file_;
  QString logFile_;  // the file a call is about while File is being set
  PictureFields picture_;
  HLOCAL archiveList_ = nullptr;
  const unsigned char* archiveBlock_ = nullptr;
  int32_t entryCount_ = 0;

  QString tag_;
  QString errorString_;
  QString errorFunction_;
  int32_t lastError_ = 0;  // number of the failure the handler caught last
  bool showType_ = false;
  bool errorInSpi_ = false;
};

#endif
