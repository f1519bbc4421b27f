// A plug-in whose start-up code (MODULE_FAULT_AT_START) or shut-down code writes through a
// null pointer, so that the module's load or its release faults.
#include "plugin_support.h"

namespace {

const char* const kInfo[4] = {"00IN", "Vistelle test plug-in: faulting module code", "*.modfault", "none"};

// Null, but the compiler cannot know it, so the write really happens.
volatile int* volatile g_target = nullptr;

__attribute__((no_sanitize("undefined"))) void WriteThroughNull() { *g_target = 1; }

#ifdef MODULE_FAULT_AT_START
__attribute__((constructor)) void StartUp() { WriteThroughNull(); }
#else
__attribute__((destructor)) void ShutDown() { WriteThroughNull(); }
#endif

}  // namespace

extern "C" {

SPI_EXPORT int32_t WINAPI GetPluginInfo(int32_t info_number, char* buffer, int32_t buffer_length) {
  return testplugin::InfoFromTable(kInfo, info_number, buffer, buffer_length);
}

SPI_EXPORT int32_t WINAPI IsSupported(const char*, void*) { return 0; }

}  // extern "C"
