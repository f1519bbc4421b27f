#include "viewer_binding.h"

#include <dlfcn.h>

namespace vistelle::binding {

namespace {

std::size_t IndexOf(Library library) { return static_cast<std::size_t>(library); }

// Resolves `name` into `slot`; false when the export is missing.
template <class Fn>
bool ResolveInto(BindingTable& table, Library library, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(table.Resolve(library, name));
  return slot != nullptr;
}

}  // namespace

BindingTable::FileNames BindingTable::DefaultFileNames() {
  return {"libquantix.so", "libbmpkit.so", "libspibridge.so", "libkestrel.so", "libplover.so"};
}

BindingTable::BindingTable(FileNames names) : names_(std::move(names)) {}

const std::string& BindingTable::FileName(Library library) const { return names_[IndexOf(library)]; }

void* BindingTable::ModuleOf(Library library) {
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[IndexOf(library)];
  if (!slot.tried) {
    slot.tried = true;
    slot.module = dlopen(names_[IndexOf(library)].c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  return slot.module;
}

bool BindingTable::Load(Library library) { return ModuleOf(library) != nullptr; }

void* BindingTable::Resolve(Library library, const char* name) {
  void* module = ModuleOf(library);
  return module ? dlsym(module, name) : nullptr;
}

const SpiBridgeApi* BindingTable::SpiBridge() {
  std::call_once(bridge_once_, [this] {
    constexpr Library lib = Library::SpiBridge;
    SpiBridgeApi& api = bridge_;
    bridge_complete_ = ResolveInto(*this, lib, "SPILoadLibrary", api.SPILoadLibrary) &&
                       ResolveInto(*this, lib, "SPIFreeLibrary", api.SPIFreeLibrary) &&
                       ResolveInto(*this, lib, "GetPluginInfo", api.GetPluginInfo) &&
                       ResolveInto(*this, lib, "IsSupported", api.IsSupported) &&
                       ResolveInto(*this, lib, "GetPictureInfo", api.GetPictureInfo) &&
                       ResolveInto(*this, lib, "GetPicture", api.GetPicture) &&
                       ResolveInto(*this, lib, "GetPreview", api.GetPreview) &&
                       ResolveInto(*this, lib, "GetArchiveInfo", api.GetArchiveInfo) &&
                       ResolveInto(*this, lib, "GetFileInfo", api.GetFileInfo) &&
                       ResolveInto(*this, lib, "GetFile", api.GetFile) &&
                       ResolveInto(*this, lib, "LoadFile", api.LoadFile) &&
                       ResolveInto(*this, lib, "WriteToFile", api.WriteToFile) &&
                       ResolveInto(*this, lib, "GetFileInformation", api.GetFileInformation);
  });
  return bridge_complete_ ? &bridge_ : nullptr;
}

const BmpKitApi* BindingTable::BmpKit() {
  std::call_once(bmpkit_once_, [this] {
    constexpr Library lib = Library::BmpKit;
    bmpkit_complete_ = ResolveInto(*this, lib, "IsRealBITMAPFILE", bmpkit_.IsRealBITMAPFILE) &&
                       ResolveInto(*this, lib, "LoadBITMAPFILE", bmpkit_.LoadBITMAPFILE) &&
                       ResolveInto(*this, lib, "SaveBITMAPFILE", bmpkit_.SaveBITMAPFILE);
  });
  return bmpkit_complete_ ? &bmpkit_ : nullptr;
}

BindingTable& Binding() {
  static BindingTable table;
  return table;
}

}  // namespace vistelle::binding
