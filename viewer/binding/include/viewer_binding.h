// viewer_binding.h - the viewer's run-time binding to the project's shared libraries.
//
// The viewer does not link the libraries: each one is opened by the normal library search
// (dlopen; the program's RUNPATH holds its lib folder) the first time one of its functions is
// needed, and its exports are found by name. A library that cannot be opened is reported by a
// null result, never by stopping the program, so that the start-up check can name it.
#ifndef VISTELLE_VIEWER_BINDING_H
#define VISTELLE_VIEWER_BINDING_H

#include <array>
#include <mutex>
#include <string>

#include "bmpkit.h"
#include "spibridge.h"

namespace vistelle::binding {

enum class Library { Quantix, BmpKit, SpiBridge, Kestrel, Plover };
inline constexpr std::size_t kLibraryCount = 5;

// The exports of the plug-in bridge that the viewer calls.
struct SpiBridgeApi {
  decltype(&::SPILoadLibrary) SPILoadLibrary;
  decltype(&::SPIFreeLibrary) SPIFreeLibrary;
  decltype(&::GetPluginInfo) GetPluginInfo;
  decltype(&::IsSupported) IsSupported;
  decltype(&::GetPictureInfo) GetPictureInfo;
  decltype(&::GetPicture) GetPicture;
  decltype(&::GetPreview) GetPreview;
  decltype(&::GetArchiveInfo) GetArchiveInfo;
  decltype(&::GetFileInfo) GetFileInfo;
  decltype(&::GetFile) GetFile;
  decltype(&::LoadFile) LoadFile;
  decltype(&::WriteToFile) WriteToFile;
  decltype(&::GetFileInformation) GetFileInformation;
};

// The exports of the BMP library that the viewer calls.
struct BmpKitApi {
  decltype(&::IsRealBITMAPFILE) IsRealBITMAPFILE;
  decltype(&::LoadBITMAPFILE) LoadBITMAPFILE;
  decltype(&::SaveBITMAPFILE) SaveBITMAPFILE;
};

// One set of library slots. The program uses the process-wide table of Binding(); a table of
// other file names stands for a machine on which some library is missing. A library once
// opened stays loaded for the life of the process, since its functions may be held anywhere.
class BindingTable {
 public:
  // The file names searched for, in the order of Library.
  using FileNames = std::array<std::string, kLibraryCount>;
  static FileNames DefaultFileNames();

  explicit BindingTable(FileNames names = DefaultFileNames());
  BindingTable(const BindingTable&) = delete;
  BindingTable& operator=(const BindingTable&) = delete;

  // The file name searched for the library, such as "libspibridge.so".
  const std::string& FileName(Library library) const;
  // Opens the library on first use: true when it is (now) loaded.
  bool Load(Library library);
  // The address of the library's export `name`; null when the library or the export is missing.
  void* Resolve(Library library, const char* name);

  // Every bridge export, resolved once; null when the bridge or one of them is missing.
  const SpiBridgeApi* SpiBridge();
  // The BMP library's exports, resolved once; null when the library or one of them is missing.
  const BmpKitApi* BmpKit();

 private:
  struct Slot {
    void* module = nullptr;
    bool tried = false;
  };
  void* ModuleOf(Library library);

  FileNames names_;
  std::array<Slot, kLibraryCount> slots_{};
  std::mutex mutex_;
  std::once_flag bridge_once_;
  bool bridge_complete_ = false;
  SpiBridgeApi bridge_{};
  std::once_flag bmpkit_once_;
  bool bmpkit_complete_ = false;
  BmpKitApi bmpkit_{};
};

// The process-wide table of the five libraries under their usual file names.
BindingTable& Binding();

}  // namespace vistelle::binding

#endif
