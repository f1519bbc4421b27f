// The module registered in the plug-in folder for a plug-in whose codec libraries are large.
// Registration asks every plug-in for its GetPluginInfo texts, so those are answered here, from
// the texts the plug-in itself gave when it was built; every other entry point is the plug-in's
// own, in codecs/ beside this module, loaded with its libraries at the first call that needs it
// and released with this module. A viewer that opens a JPEG therefore never maps the HEIF or
// AV1 decoders.
#define SPI_PLUGIN
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "spi_interface.h"
#include "spi_picture.h"

namespace {

const std::vector<std::string>& answers() {
  static const std::vector<std::string> table = {
#include SPI_FRONT_ANSWERS
  };
  return table;
}

// The folder of `file` with links resolved, ending in "/"; empty when it cannot be resolved.
std::string folderOf(const char* file) {
  char resolved[PATH_MAX];
  if (!file || !realpath(file, resolved)) return {};
  const std::string path(resolved);
  return path.substr(0, path.rfind('/') + 1);
}

// The codec beside this module; for a copy of the module in another plug-in folder, the one
// among the plug-ins shipped with the running program.
void* loadCodec() {
  Dl_info info{};
  std::vector<std::string> folders;
  if (dladdr(reinterpret_cast<void*>(&loadCodec), &info)) folders.push_back(folderOf(info.dli_fname) + "codecs/");
  folders.push_back(folderOf("/proc/self/exe") + "../lib/vistelle/plugins/codecs/");
  for (const std::string& folder : folders) {
    if (folder.front() != '/') continue;
    if (void* module = dlopen((folder + SPI_FRONT_CODEC).c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
  }
  return nullptr;
}

class Codec {
 public:
  Codec() = default;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  ~Codec() {
    if (module_) dlclose(module_);
  }

  // The codec's entry point `name`; the codec is loaded at the first call. Null when it cannot
  // be loaded; a failed load is not tried again while this module stays loaded.
  void* entry(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tried_) {
      tried_ = true;
      module_ = loadCodec();
    }
    return module_ ? dlsym(module_, name) : nullptr;
  }

 private:
  std::mutex mutex_;
  bool tried_ = false;
  void* module_ = nullptr;
};

Codec codec;

// Calls the codec's entry `name` of type `Entry`, or answers `unavailable` without one.
template <class Entry, class... Arguments>
int32_t forward(const char* name, int32_t unavailable, Arguments... arguments) {
  const auto entry = reinterpret_cast<Entry>(codec.entry(name));
  return entry ? entry(arguments...) : unavailable;
}

}  // namespace

// Every entry point of the interface is defined; the module's version script exports those
// the codec has.
extern "C" {

SPI_EXPORT int32_t WINAPI GetPluginInfo(int32_t info_number, char* buffer, int32_t buffer_length) {
  return spi::pluginInfo(answers(), info_number, buffer, buffer_length);
}

SPI_EXPORT int32_t WINAPI IsSupported(const char* file_name, void* head) {
  return forward<SpiIsSupportedFn>("IsSupported", 0, file_name, head);
}

SPI_EXPORT int32_t WINAPI GetPictureInfo(const char* buf, intptr_t len, uint32_t flag, SpiPictureInfo* info) {
  return forward<SpiGetPictureInfoFn>("GetPictureInfo", SPI_INTERNAL_ERROR, buf, len, flag, info);
}

SPI_EXPORT int32_t WINAPI GetPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                                     HLOCAL* bits_handle, SpiProgressCallback progress, intptr_t user_value) {
  return forward<SpiGetPictureFn>("GetPicture", SPI_INTERNAL_ERROR, buf, len, flag, info_handle, bits_handle,
                                  progress, user_value);
}

SPI_EXPORT int32_t WINAPI GetPreview(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                                     HLOCAL* bits_handle, SpiProgressCallback progress, intptr_t user_value) {
  return forward<SpiGetPreviewFn>("GetPreview", SPI_INTERNAL_ERROR, buf, len, flag, info_handle, bits_handle,
                                  progress, user_value);
}

SPI_EXPORT int32_t WINAPI GetArchiveInfo(const char* buf, intptr_t len, uint32_t flag, HLOCAL* list_handle) {
  return forward<SpiGetArchiveInfoFn>("GetArchiveInfo", SPI_INTERNAL_ERROR, buf, len, flag, list_handle);
}

SPI_EXPORT int32_t WINAPI GetFileInfo(const char* buf, intptr_t len, const char* member_name, uint32_t flag,
                                      SpiFileInfo* info) {
  return forward<SpiGetFileInfoFn>("GetFileInfo", SPI_INTERNAL_ERROR, buf, len, member_name, flag, info);
}

SPI_EXPORT int32_t WINAPI GetFile(const char* src, intptr_t len, char* dest, uint32_t flag,
                                  SpiProgressCallback progress, intptr_t user_value) {
  return forward<SpiGetFileFn>("GetFile", SPI_INTERNAL_ERROR, src, len, dest, flag, progress, user_value);
}

}  // extern "C"
