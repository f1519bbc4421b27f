#include "worker_modules.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "wine_hosts.h"
#include "windows_workers.h"

namespace vp::worker {

namespace {

constexpr int kMsPerSecond = 1000;

constexpr const char* kEntryNames[VSH_ENTRY_COUNT] = {"GetPluginInfo", "IsSupported",    "GetPictureInfo",
                                                      "GetPicture",    "GetPreview",     "GetArchiveInfo",
                                                      "GetFileInfo",   "GetFile"};

struct Slot {
  // Held for the whole of a call, so that calls from several threads take turns.
  std::recursive_mutex call_lock;
  // The rest is guarded by g_table_lock (identity) or call_lock (the worker).
  bool used = false;
  int references = 0;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::unique_ptr<WorkerProcess> process;
  uint32_t entries = 0;
  std::shared_ptr<TransferArea> area;
  bool busy = false;
  // A Windows plug-in: a hosting worker under Wine serves it (instead of `process`), and
  // reaches its transfer area by name.
  bool windows = false;
  std::string transfer_path;
  HostedPlugin hosted;
  std::unique_ptr<CallLinks> windows_links;
};

Slot g_slots[VP_WORKER_MODULES];
std::mutex g_table_lock;
std::atomic<int> g_used_slots{0};

std::atomic<int32_t> g_mode{VP_IN_PROCESS};
std::atomic<int32_t> g_timeout_seconds{30};
std::mutex g_config_lock;
std::string g_error_log;

int TimeoutMs() {
  const int32_t seconds = g_timeout_seconds.load();
  return seconds <= 0 ? -1 : seconds * kMsPerSecond;
}

HostSettings Hosting() { return HostSettings{ErrorLog(), TimeoutMs()}; }

VpPreparationNotice g_notice = nullptr;
void* g_notice_context = nullptr;

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string LinuxWorkerProgram() {
  static const std::string program = WorkerProgram("vistelle-spihost");
  return program;
}

bool EndsWithSpi(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string_view tail = name.substr(name.size() - 4);
  return tail[0] == '.' && (tail[1] | 0x20) == 's' && (tail[2] | 0x20) == 'p' && (tail[3] | 0x20) == 'i';
}

std::optional<size_t> SlotOf(HMODULE module) {
  const auto* slot = static_cast<const Slot*>(module);
  if (slot < g_slots || slot >= g_slots + VP_WORKER_MODULES) return std::nullopt;
  const auto offset = reinterpret_cast<uintptr_t>(slot) - reinterpret_cast<uintptr_t>(g_slots);
  if (offset % sizeof(Slot) != 0) return std::nullopt;
  return offset / sizeof(Slot);
}

Slot* LiveSlot(HMODULE module) {
  const std::optional<size_t> index = SlotOf(module);
  if (!index) return nullptr;
  std::lock_guard lock(g_table_lock);
  return g_slots[*index].used ? &g_slots[*index] : nullptr;
}

// Starts the slot's worker; the fault of a start that died is stored in `fault`.
bool StartWorker(Slot& slot, int& fault) {
  slot.area->WorkerEnded();
  auto process = std::make_unique<WorkerProcess>();
  Launch launch;
  launch.argv = {LinuxWorkerProgram(), slot.path, std::to_string(getpid())};
  launch.copied = true;
  const StartResult started = process->Start(launch, slot.area->fd(), ErrorLog(), TimeoutMs());
  if (started == StartResult::Faulted) fault = process->fault() ? process->fault() : VP_FAULT_WORKER;
  if (started != StartResult::Started) return false;
  slot.entries = process->entries();
  slot.process = std::move(process);
  return true;
}

void ReleaseSlot(Slot& slot) {
  slot.process.reset();
  slot.area.reset();
  if (!slot.transfer_path.empty()) unlink(slot.transfer_path.c_str());
  slot.transfer_path.clear();
  slot.hosted = HostedPlugin{};
  slot.windows_links.reset();
  slot.windows = false;
  slot.entries = 0;
  std::lock_guard lock(g_table_lock);
  slot.used = false;
  slot.references = 0;
  slot.path.clear();
  g_used_slots.fetch_sub(1);
}

// A slot of its own for the file, or nullptr when every slot is taken.
Slot* TakeSlot(const std::string& path, const struct stat& file) {
  std::lock_guard lock(g_table_lock);
  for (Slot& slot : g_slots) {
    if (slot.used) continue;
    slot.used = true;
    slot.references = 1;
    slot.path = path;
    slot.device = file.st_dev;
    slot.inode = file.st_ino;
    g_used_slots.fetch_add(1);
    return &slot;
  }
  return nullptr;
}

Slot* SlotOfFile(const struct stat& file) {
  for (Slot& slot : g_slots) {
    if (slot.used && slot.device == file.st_dev && slot.inode == file.st_ino) return &slot;
  }
  return nullptr;
}

// Tells the call which ranges of the area are free, and writes its memory image there.
bool PlaceCall(Slot& slot, const TransferImage& image, std::vector<unsigned char>& call) {
  VshCall fields;
  std::memcpy(&fields, call.data(), sizeof fields);
  if (!slot.area->Prepare(image.data, image.size, fields)) return false;
  std::memcpy(call.data(), &fields, sizeof fields);
  return true;
}

// Runs the user's progress callback under a guard of its own: a fault in it must end this
// call only after the worker has been dealt with.
std::optional<int32_t> CallProgress(SpiProgressCallback progress, const VshProgress& call, int& fault) {
  if (!progress) return 0;
  constexpr intptr_t kFaulted = INTPTR_MIN;
  const intptr_t answer = VpGuarded(kFaulted, [&] {
    return static_cast<intptr_t>(progress(call.done, call.total, static_cast<intptr_t>(call.user_value)));
  });
  if (answer == kFaulted) {
    fault = VpLastFault();
    return std::nullopt;
  }
  return static_cast<int32_t>(answer);
}

// The conversation of one call, up to its RESULT; the worker is still there afterwards unless
// the answer is nothing.
// A worker that caught the plug-in's fault itself says so and goes on: `caught` then holds the
// fault.
// `module`: the plug-in's number in a hosting worker (0 in a worker of its own).
std::optional<std::vector<unsigned char>> Converse(WorkerProcess& process, uint16_t module,
                                                   const std::vector<unsigned char>& call,
                                                   SpiProgressCallback progress, int& fault, int& caught) {
  if (!process.Send(VSH_CALL, call, module)) return std::nullopt;
  for (;;) {
    std::optional<Frame> frame = process.Receive(TimeoutMs());
    if (!frame || frame->module != module) return std::nullopt;
    if (frame->kind == VSH_RESULT) return std::move(frame->payload);
    if (frame->kind == VSH_FAULT) {
      caught = CaughtFault(frame->payload);
      return std::nullopt;
    }
    if (frame->kind != VSH_PROGRESS || frame->payload.size() != sizeof(VshProgress)) return std::nullopt;
    VshProgress fields;
    std::memcpy(&fields, frame->payload.data(), sizeof fields);
    const std::optional<int32_t> answer = CallProgress(progress, fields, fault);
    if (!answer) return std::nullopt;
    std::vector<unsigned char> payload(sizeof(VshProgressAnswer));
    const VshProgressAnswer reply{*answer};
    std::memcpy(payload.data(), &reply, sizeof reply);
    if (!process.Send(VSH_PROGRESS_ANSWER, payload, module)) return std::nullopt;
  }
}

// The placed call in the slot's worker, the slot busy meanwhile. A fault the worker caught is
// the call's fault; a worker that died or broke off is ended by `end_worker`, whose non-zero
// answer names the fault instead of the progress callback's or the worker's own.
template <class EndWorker>
std::optional<std::vector<unsigned char>> CallInSlot(Slot& slot, WorkerProcess& process, uint16_t module,
                                                     const std::vector<unsigned char>& call,
                                                     SpiProgressCallback progress, int& fault, EndWorker end_worker) {
  slot.busy = true;
  int progress_fault = 0;
  int caught = 0;
  std::optional<std::vector<unsigned char>> answer = Converse(process, module, call, progress, progress_fault, caught);
  slot.busy = false;
  if (answer) {
    fault = 0;
  } else if (caught) {
    fault = caught;
  } else if (const int named = end_worker(); named != 0) {
    fault = named;
  } else {
    fault = progress_fault ? progress_fault : (process.fault() ? process.fault() : VP_FAULT_WORKER);
  }
  return answer;
}

// Gives the slot its transfer file and the Windows names of it and of the plug-in; false when
// this machine cannot run the plug-in, which the error log then says once.
bool PrepareWindowsSlot(Slot& slot, PeMachine machine) {
  const std::string& path = slot.path;
  if (machine != PeMachine::I386) {
    ReportOnce(path, "vistelle: " + path +
                         (machine == PeMachine::Amd64 ? ": a 64-bit Windows plug-in; only 32-bit Windows plug-ins can be used"
                                                      : ": a Windows module for another processor") +
                         "; skipped");
    return false;
  }
  std::string reason;
  if (!PrepareWine(reason)) {
    ReportOnce(path, "vistelle: " + path + ": a 32-bit Windows plug-in, not used: " + reason);
    return false;
  }
  slot.windows = true;
  slot.windows_links = std::make_unique<CallLinks>();
  const int transfer_fd = MakeTransferFile(slot.transfer_path);
  if (transfer_fd >= 0) slot.area = TransferArea::Create(transfer_fd);
  std::optional<std::string> plugin = WindowsPathOf(path, *slot.windows_links, Spelling::Utf8);
  std::optional<std::string> transfer = WindowsPathOf(slot.transfer_path, *slot.windows_links, Spelling::Utf8);
  if (!slot.area || !plugin || !transfer || plugin->size() > VSH_MAX_TEXT || transfer->size() > VSH_MAX_TEXT) return false;
  slot.hosted.path = *plugin;
  slot.hosted.transfer = *transfer;
  return true;
}

// Loads a Windows plug-in into a hosting worker. No lock of the slot is held meanwhile: a
// host's turn comes before a slot's lock.
HMODULE LoadWindows(Slot& slot, PeMachine machine, int& fault) {
  {
    std::lock_guard call(slot.call_lock);
    if (!PrepareWindowsSlot(slot, machine)) {
      ReleaseSlot(slot);
      return nullptr;
    }
  }
  uint32_t entries = 0;
  const StartResult started = LoadHosted(slot.hosted, Hosting(), entries, fault);
  std::lock_guard call(slot.call_lock);
  if (started != StartResult::Started) {
    ReleaseSlot(slot);
    return nullptr;
  }
  slot.entries = entries;
  return &slot;
}

// Exchange for a Windows plug-in, through its host.
std::optional<std::vector<unsigned char>> ExchangeHosted(Slot& slot, std::vector<unsigned char> call,
                                                         const TransferImage& image, SpiProgressCallback progress,
                                                         int& fault) {
  HostTurn turn;
  std::lock_guard lock(slot.call_lock);
  fault = VP_FAULT_WORKER;
  if (slot.busy || !slot.used) return std::nullopt;
  const uint64_t run = slot.hosted.run;
  const std::shared_ptr<WorkerProcess> process = ReadyHosted(slot.hosted, slot.entries, Hosting(), fault);
  if (!process) return std::nullopt;
  if (slot.hosted.run != run) slot.area->WorkerEnded();
  if (!PlaceCall(slot, image, call)) {
    slot.area->Finish();
    return std::nullopt;
  }
  return CallInSlot(slot, *process, slot.hosted.module, call, progress, fault, [&] {
    slot.area->WorkerEnded();
    slot.area->Finish();
    return EndAfterFailure(slot.hosted, *process) == kCutOff ? kCutOff : 0;
  });
}

}  // namespace

std::string ErrorLog() {
  std::lock_guard lock(g_config_lock);
  return g_error_log;
}

// Beside the running program (installed programs share a folder), else in the program folder
// next to this library's folder (the build tree, and tests).
std::string WorkerProgram(const char* name) {
  const std::string file = std::string("/") + name;
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    self[length] = '\0';
    const std::string beside = FolderOf(self) + file;
    if (Executable(beside)) return beside;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&VpConfigureIsolation), &info) && info.dli_fname) {
    const std::string from_library = FolderOf(info.dli_fname) + "/../bin" + file;
    if (Executable(from_library)) return from_library;
  }
  return name;
}

void NotifyPreparation(int32_t preparing) {
  VpPreparationNotice notice;
  void* context;
  {
    std::lock_guard lock(g_config_lock);
    notice = g_notice;
    context = g_notice_context;
  }
  if (notice) notice(preparing, context);
}

bool IsWindowsSlot(size_t slot) { return slot < VP_WORKER_MODULES && g_slots[slot].windows; }

bool ShouldIsolate(const char* file_name) {
  return (g_mode.load() == VP_ISOLATE_PLUGINS && EndsWithSpi(file_name)) || PeMachineOf(file_name) != PeMachine::NotPe;
}

bool IsWorkerModule(HMODULE module) { return SlotOf(module).has_value(); }

HMODULE Load(const char* file_name, int& fault) {
  struct stat file {};
  if (stat(file_name, &file) != 0 || !S_ISREG(file.st_mode)) return nullptr;
  {
    std::lock_guard lock(g_table_lock);
    if (Slot* loaded = SlotOfFile(file)) {
      ++loaded->references;
      return loaded;
    }
  }
  const PeMachine machine = PeMachineOf(file_name);
  Slot* slot = TakeSlot(file_name, file);
  if (!slot) return nullptr;
  if (machine != PeMachine::NotPe) return LoadWindows(*slot, machine, fault);
  std::lock_guard call(slot->call_lock);
  slot->area = TransferArea::Create();
  if (!slot->area || !StartWorker(*slot, fault)) {
    ReleaseSlot(*slot);
    return nullptr;
  }
  return slot;
}

HMODULE Find(const char* file_name) {
  if (g_used_slots.load() == 0) return nullptr;
  struct stat file {};
  if (stat(file_name, &file) != 0) return nullptr;
  std::lock_guard lock(g_table_lock);
  return SlotOfFile(file);
}

FARPROC ProcAddress(HMODULE module, const char* name) {
  const std::optional<size_t> index = SlotOf(module);
  Slot* slot = LiveSlot(module);
  if (!slot || !name) return nullptr;
  for (uint32_t entry = 0; entry < VSH_ENTRY_COUNT; ++entry) {
    if (std::strcmp(name, kEntryNames[entry]) == 0) {
      return (slot->entries & (1u << entry)) ? ThunksOf(*index)[entry] : nullptr;
    }
  }
  return nullptr;
}

int32_t Free(HMODULE module, int& fault) {
  Slot* slot = LiveSlot(module);
  if (!slot) return 0;
  {
    std::lock_guard lock(g_table_lock);
    if (--slot->references > 0) return 1;
  }
  if (slot->windows) {
    HostTurn turn;
    std::lock_guard call(slot->call_lock);
    UnloadHosted(slot->hosted, Hosting(), fault);
    ReleaseSlot(*slot);
    return 1;
  }
  {
    std::lock_guard call(slot->call_lock);
    if (slot->process && slot->process->running()) {
      slot->process->Quit(TimeoutMs());
      fault = slot->process->fault();
    }
    ReleaseSlot(*slot);
  }
  return 1;
}

int32_t ProcessOf(HMODULE module) {
  Slot* slot = LiveSlot(module);
  if (!slot) return 0;
  if (slot->windows) {
    HostTurn turn;
    std::lock_guard call(slot->call_lock);
    return HostProcessOf(slot->hosted);
  }
  std::lock_guard call(slot->call_lock);
  return slot->process && slot->process->running() ? slot->process->pid() : 0;
}

std::optional<std::vector<unsigned char>> Exchange(size_t index, std::vector<unsigned char> call,
                                                   const TransferImage& image, SpiProgressCallback progress,
                                                   int& fault) {
  Slot& slot = g_slots[index];
  if (slot.windows) return ExchangeHosted(slot, std::move(call), image, progress, fault);
  std::lock_guard lock(slot.call_lock);
  fault = VP_FAULT_WORKER;
  // A progress callback that calls into the same plug-in cannot be served by the worker,
  // which is waiting for the callback's answer.
  if (slot.busy || !slot.used) return std::nullopt;
  if (!slot.process || !slot.process->running()) {
    slot.process.reset();
    const uint32_t expected = slot.entries;
    int start_fault = 0;
    if (!StartWorker(slot, start_fault)) {
      fault = start_fault ? start_fault : VP_FAULT_WORKER;
      return std::nullopt;
    }
    // The file changed under the same name: the addresses handed out no longer fit it.
    if (slot.entries != expected) {
      slot.entries = expected;
      slot.process->Kill();
      return std::nullopt;
    }
  }
  if (!PlaceCall(slot, image, call)) {
    slot.area->Finish();
    return std::nullopt;
  }
  return CallInSlot(slot, *slot.process, 0, call, progress, fault, [&] {
    slot.process->Kill();
    slot.area->WorkerEnded();
    slot.area->Finish();
    return 0;
  });
}

bool AcceptPlaced(size_t index, const std::vector<VshBlock>& placed) {
  Slot& slot = g_slots[index];
  std::lock_guard lock(slot.call_lock);
  return slot.area->Accept(placed);
}

HLOCAL TakePlaced(size_t index, const VshBlock& block) {
  Slot& slot = g_slots[index];
  std::lock_guard lock(slot.call_lock);
  return slot.area->Take(block);
}

void FinishCall(size_t index) {
  Slot& slot = g_slots[index];
  std::lock_guard lock(slot.call_lock);
  if (slot.area) slot.area->Finish();
}

void Condemn(size_t index) {
  Slot& slot = g_slots[index];
  if (slot.windows) {
    HostTurn turn;
    std::lock_guard lock(slot.call_lock);
    CondemnHosted(slot.hosted);
    if (slot.area) slot.area->WorkerEnded();
    return;
  }
  std::lock_guard lock(slot.call_lock);
  if (slot.process) slot.process->Kill();
  if (slot.area) slot.area->WorkerEnded();
}

}  // namespace vp::worker

extern "C" {

VP_EXPORT void VpConfigureIsolation(int32_t mode, int32_t timeout_seconds, const char* error_log) {
  using namespace vp::worker;
  // Beyond this many seconds the watchdog's milliseconds would not fit an int.
  constexpr int32_t kLongestTimeout = 1000000;
  g_mode.store(mode == VP_ISOLATE_PLUGINS ? mode : VP_IN_PROCESS);
  g_timeout_seconds.store(timeout_seconds < 0 ? 0 : (timeout_seconds > kLongestTimeout ? kLongestTimeout : timeout_seconds));
  std::lock_guard lock(g_config_lock);
  g_error_log = error_log ? error_log : "";
}

VP_EXPORT int32_t VpIsolationMode(void) { return vp::worker::g_mode.load(); }

VP_EXPORT void VpSetPreparationNotice(VpPreparationNotice notice, void* context) {
  std::lock_guard lock(vp::worker::g_config_lock);
  vp::worker::g_notice = notice;
  vp::worker::g_notice_context = context;
}

VP_EXPORT int32_t VpWorkerProcess(HMODULE module) { return vp::worker::ProcessOf(module); }

}  // extern "C"
