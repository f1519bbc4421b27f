// Modules on dlopen. Symbols are bound at load time so that a plug-in with a missing
// dependency fails to load instead of faulting later inside a call.
#include <dlfcn.h>

#include "vistelle_platform.h"

extern "C" {

VP_EXPORT HMODULE WINAPI LoadLibrary(const char* file_name) {
  if (!file_name || !*file_name) return nullptr;
  return dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
}

VP_EXPORT HMODULE WINAPI GetModuleHandle(const char* file_name) {
  if (!file_name || !*file_name) return nullptr;
  // RTLD_NOLOAD still raises the count of a loaded module; give that reference back.
  HMODULE module = dlopen(file_name, RTLD_NOW | RTLD_NOLOAD);
  if (module) dlclose(module);
  return module;
}

VP_EXPORT FARPROC WINAPI GetProcAddress(HMODULE module, const char* name) {
  if (!module || !name) return nullptr;
  return reinterpret_cast<FARPROC>(dlsym(module, name));
}

VP_EXPORT int32_t WINAPI FreeLibrary(HMODULE module) {
  if (!module) return 0;
  return dlclose(module) == 0 ? 1 : 0;
}

}  // extern "C"
