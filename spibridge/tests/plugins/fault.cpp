// A plug-in whose every entry point writes through a null pointer.
#include "plugin_support.h"

namespace {

// Null, but the compiler cannot know it, so the write really happens.
volatile int* volatile g_target = nullptr;

// Left alone by the undefined-behaviour checker, which would otherwise end the process first.
__attribute__((no_sanitize("undefined"))) int32_t WriteThroughNull() {
  *g_target = 1;
  return 0;
}

}  // namespace

extern "C" {

SPI_EXPORT int32_t WINAPI GetPluginInfo(int32_t, char*, int32_t) { return WriteThroughNull(); }
SPI_EXPORT int32_t WINAPI IsSupported(const char*, void*) { return WriteThroughNull(); }
SPI_EXPORT int32_t WINAPI GetPictureInfo(const char*, intptr_t, uint32_t, SpiPictureInfo*) {
  return WriteThroughNull();
}
SPI_EXPORT int32_t WINAPI GetPicture(const char*, intptr_t, uint32_t, HLOCAL*, HLOCAL*, SpiProgressCallback,
                                     intptr_t) {
  return WriteThroughNull();
}
SPI_EXPORT int32_t WINAPI GetPreview(const char*, intptr_t, uint32_t, HLOCAL*, HLOCAL*, SpiProgressCallback,
                                     intptr_t) {
  return WriteThroughNull();
}
SPI_EXPORT int32_t WINAPI GetArchiveInfo(const char*, intptr_t, uint32_t, HLOCAL*) { return WriteThroughNull(); }
SPI_EXPORT int32_t WINAPI GetFileInfo(const char*, intptr_t, const char*, uint32_t, SpiFileInfo*) {
  return WriteThroughNull();
}
SPI_EXPORT int32_t WINAPI GetFile(const char*, intptr_t, char*, uint32_t, SpiProgressCallback, intptr_t) {
  return WriteThroughNull();
}

}  // extern "C"
