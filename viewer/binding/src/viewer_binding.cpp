#include "viewer_binding.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <initializer_list>

namespace vistelle::binding {

namespace {

std::size_t IndexOf(Library library) { return static_cast<std::size_t>(library); }

// Resolves `name` into `slot`; false when the export is missing.
template <class Fn>
bool ResolveInto(BindingTable& table, Library library, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(table.Resolve(library, name));
  return slot != nullptr;
}

// The folder of the running program with a trailing "/"; "" when its path is unknown.
std::string ProgramFolder() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  std::string program(path, static_cast<std::size_t>(length));
  const std::size_t slash = program.rfind('/');
  return slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
}

// Opens a library by the normal search. When a dlopen interposed by a sanitizer runtime hides
// the program's RUNPATH from that search, the folders that RUNPATH names are tried as well:
// lib/vistelle beside bin/ in an installed tree, lib beside bin/ in the build tree.
void* OpenLibrary(const std::string& name) {
  if (void* module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
  if (name.find('/') != std::string::npos) return nullptr;
  const std::string program = ProgramFolder();
  if (program.empty()) return nullptr;
  for (const char* folder : {"../lib/vistelle/", "../lib/"}) {
    if (void* module = dlopen((program + folder + name).c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
  }
  return nullptr;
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
    slot.module = OpenLibrary(names_[IndexOf(library)]);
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
