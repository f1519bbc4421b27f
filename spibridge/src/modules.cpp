// Loading and releasing plug-in modules. A module's own start-up and shut-down code runs under
// the guard, like its entry points.
#include "spibridge.h"

extern "C" {

SPIBRIDGE_EXPORT HMODULE WINAPI SPILoadLibrary(const char* file_name) {
  if (!file_name || !*file_name) return nullptr;
  // A module that is already there is handed back without raising its load count, so that
  // one SPIFreeLibrary releases it however often it was asked for.
  if (HMODULE loaded = GetModuleHandle(file_name)) return loaded;
  const intptr_t module = VpGuarded(0, [&] { return reinterpret_cast<intptr_t>(LoadLibrary(file_name)); });
  return reinterpret_cast<HMODULE>(module);
}

SPIBRIDGE_EXPORT int32_t WINAPI SPIFreeLibrary(HMODULE module) {
  if (!module) return 0;
  return static_cast<int32_t>(VpGuarded(0, [&] {
    FreeLibrary(module);
    return 1;
  }));
}

}  // extern "C"
