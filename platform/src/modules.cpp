// Modules on dlopen. Symbols are bound at load time so that a plug-in with a missing
// dependency fails to load instead of faulting later inside a call. Plug-ins run isolated are
// worker modules (worker_modules.cpp) behind the same four functions.
#include <dlfcn.h>

#include "vistelle_platform.h"
#include "worker_modules.h"

extern "C" {

VP_EXPORT HMODULE WINAPI LoadLibrary(const char* file_name) {
  if (!file_name || !*file_name) return nullptr;
  if (!vp::worker::ShouldIsolate(file_name)) return dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  int fault = 0;
  HMODULE module = vp::worker::Load(file_name, fault);
  if (fault) VpRaiseFault(fault);  // its start-up code died, as a local module's would fault
  return module;
}

VP_EXPORT HMODULE WINAPI GetModuleHandle(const char* file_name) {
  if (!file_name || !*file_name) return nullptr;
  if (HMODULE worker = vp::worker::Find(file_name)) return worker;
  // RTLD_NOLOAD still raises the count of a loaded module; give that reference back.
  HMODULE module = dlopen(file_name, RTLD_NOW | RTLD_NOLOAD);
  if (module) dlclose(module);
  return module;
}

VP_EXPORT FARPROC WINAPI GetProcAddress(HMODULE module, const char* name) {
  if (!module || !name) return nullptr;
  if (vp::worker::IsWorkerModule(module)) return vp::worker::ProcAddress(module, name);
  return reinterpret_cast<FARPROC>(dlsym(module, name));
}

VP_EXPORT int32_t WINAPI FreeLibrary(HMODULE module) {
  if (!module) return 0;
  if (!vp::worker::IsWorkerModule(module)) return dlclose(module) == 0 ? 1 : 0;
  int fault = 0;
  const int32_t freed = vp::worker::Free(module, fault);
  if (fault) VpRaiseFault(fault);  // its shut-down code died
  return freed;
}

}  // extern "C"
