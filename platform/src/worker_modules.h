// Worker modules: the module kind whose code runs in a worker process. The module functions
// of modules.cpp hand such modules here; the proxy functions (worker_proxy.cpp) reach their
// worker through Exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vistelle_platform.h"
#include "spi_interface.h"
#include "worker_area.h"
#include "worker_process.h"

namespace vp::worker {

// Whether LoadLibrary of `file_name` gives a worker module under the current settings.
bool ShouldIsolate(const char* file_name);
// True for every handle a worker module ever had, loaded or released (never one of dlopen).
bool IsWorkerModule(HMODULE module);
// LoadLibrary, GetModuleHandle, GetProcAddress and FreeLibrary for worker modules. A fault
// (the plug-in's start-up or shut-down code died) is stored in `fault` for the caller to
// raise once nothing is left to destroy.
HMODULE Load(const char* file_name, int& fault);
HMODULE Find(const char* file_name);
FARPROC ProcAddress(HMODULE module, const char* name);
int32_t Free(HMODULE module, int& fault);
int32_t ProcessOf(HMODULE module);

// A memory image that goes to the worker through the transfer area.
struct TransferImage {
  const void* data = nullptr;
  uint64_t size = 0;
};

// The proxy's answer: the entry point's result, or the fault that ended the call.
struct Answer {
  int32_t result = 0;
  int fault = 0;
};

// Sends one CALL to the worker of `slot` (starting a fresh worker when the last one ended),
// forwards its progress calls to `progress`, and returns its RESULT payload; nothing when the
// call could not complete (`fault` then says why; kCutOff: through no fault of the plug-in).
std::optional<std::vector<unsigned char>> Exchange(size_t slot, std::vector<unsigned char> call,
                                                   const TransferImage& image, SpiProgressCallback progress,
                                                   int& fault);
// Checks the blocks of an answer that lie in the slot's transfer area (TransferArea::Accept).
bool AcceptPlaced(size_t slot, const std::vector<VshBlock>& placed);
// This process's block for a block of the area that AcceptPlaced passed.
HLOCAL TakePlaced(size_t slot, const VshBlock& block);
// Ends a call whose answer Exchange gave (a call without an answer ended there).
void FinishCall(size_t slot);
// Ends the slot's worker after an answer that did not make sense.
void Condemn(size_t slot);

// Whether the slot's plug-in is a Windows module (its file names go as Windows paths).
bool IsWindowsSlot(size_t slot);

// The plug-in error log's path ("" when none).
std::string ErrorLog();
// The path of the worker program `name`, found beside the running program or in the program
// folder beside this library's folder.
std::string WorkerProgram(const char* name);
// Tells the preparation notice that Wine's first preparation begins (1) or ended (0).
void NotifyPreparation(int32_t preparing);

// Thunks of slot `slot` in VshEntry order.
const FARPROC* ThunksOf(size_t slot);

}  // namespace vp::worker
