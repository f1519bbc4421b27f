#include "wine_hosts.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "windows_workers.h"

namespace vp::worker {

namespace {

// Held for a whole call of a plug-in; again by the same thread for a call that a progress
// callback makes.
std::recursive_mutex g_turn;
int g_depth = 0;  // turns held (all by one thread)

struct Host {
  // Guarded by the turn.
  std::shared_ptr<WorkerProcess> process;
  pid_t owner = 0;   // the process that started it: a copy made by fork starts its own
  uint64_t run = 0;  // counts the workers started; a plug-in loaded in one names its run
  std::string process_log;
  // Guarded by g_placement: the plug-ins placed here and the error log they were placed with.
  size_t plugins = 0;
  bool taken[VSH_MAX_HOSTED + 1] = {};
  std::string log;

  ~Host() { LetGo(); }
  // Ends the worker, or only lets go of it in a copy made by fork.
  void LetGo() {
    if (process && owner != getpid()) process->Abandon();
    process.reset();
  }
};

static_assert(kPluginsPerHost <= VSH_MAX_HOSTED);

// As many as slots: a host is never missing, whatever the error logs were.
Host g_hosts[VP_WORKER_MODULES];
std::mutex g_placement;

// A worker that ended while it served nobody (the Wine server was stopped, say) is no
// plug-in's fault: it is noticed here, before a call would be charged with it.
bool Running(Host& host) { return host.process && host.owner == getpid() && !host.process->Ended(); }

bool Loaded(Host& host, const HostedPlugin& plugin) { return Running(host) && plugin.run == host.run; }

// A number in a host with room whose plug-ins write to `log` (or that has none); `fresh`
// says that the host had none.
bool Place(HostedPlugin& plugin, const std::string& log, bool& fresh) {
  std::lock_guard lock(g_placement);
  for (size_t index = 0; index < std::size(g_hosts); ++index) {
    Host& host = g_hosts[index];
    if (host.plugins >= kPluginsPerHost || (host.plugins > 0 && host.log != log)) continue;
    for (uint16_t number = 1; number <= VSH_MAX_HOSTED; ++number) {
      if (host.taken[number]) continue;
      fresh = host.plugins == 0;
      host.taken[number] = true;
      ++host.plugins;
      host.log = log;
      plugin.host = index;
      plugin.module = number;
      plugin.run = 0;
      return true;
    }
  }
  return false;
}

void Unplace(HostedPlugin& plugin) {
  if (plugin.host == kNoHost) return;
  std::lock_guard lock(g_placement);
  Host& host = g_hosts[plugin.host];
  host.taken[plugin.module] = false;
  --host.plugins;
  plugin.host = kNoHost;
  plugin.module = 0;
  plugin.run = 0;
}

// A fresh worker for the host. The one it replaces is ended, but its object stays while a call
// further up this thread still holds it.
bool StartHost(Host& host, const HostSettings& settings) {
  if (host.process && host.owner == getpid()) host.process->Kill();
  host.LetGo();
  auto process = std::make_shared<WorkerProcess>();
  WineLaunch wine = WineHostLaunch(getpid());
  Launch launch;
  launch.argv = std::move(wine.argv);
  launch.env = std::move(wine.env);
  launch.knows_pid = false;
  launch.hosting = true;
  if (process->Start(launch, -1, settings.log, settings.timeout_ms) != StartResult::Started) return false;
  if (process->entries() != 0) return false;  // a greeting that is not a host's
  host.process = std::move(process);
  host.owner = getpid();
  host.process_log = settings.log;
  ++host.run;
  return true;
}

std::vector<unsigned char> LoadPayload(const HostedPlugin& plugin) {
  const VshLoad fields{static_cast<uint32_t>(plugin.path.size()), static_cast<uint32_t>(plugin.transfer.size())};
  std::vector<unsigned char> payload(sizeof fields);
  std::memcpy(payload.data(), &fields, sizeof fields);
  payload.insert(payload.end(), plugin.path.begin(), plugin.path.end());
  payload.insert(payload.end(), plugin.transfer.begin(), plugin.transfer.end());
  return payload;
}

std::optional<uint32_t> EntriesOf(const Frame& hello) {
  VshHello fields{};
  if (hello.payload.size() != sizeof fields) return std::nullopt;
  std::memcpy(&fields, hello.payload.data(), sizeof fields);
  if (fields.version != VSH_VERSION || (fields.entries >> VSH_ENTRY_COUNT) != 0 || fields.pid != 0 ||
      fields.reserved != 0) {
    return std::nullopt;
  }
  return fields.entries;
}

// Loads the plug-in into the host's running worker.
StartResult LoadIn(Host& host, HostedPlugin& plugin, const HostSettings& settings, uint32_t& entries, int& fault) {
  const std::shared_ptr<WorkerProcess> process = host.process;
  if (process->Send(VSH_LOAD, LoadPayload(plugin), plugin.module)) {
    const std::optional<Frame> answer = process->Receive(settings.timeout_ms);
    if (answer && answer->module == plugin.module) {
      if (answer->kind == VSH_HELLO) {
        if (const std::optional<uint32_t> exported = EntriesOf(*answer)) {
          entries = *exported;
          plugin.run = host.run;
          return StartResult::Started;
        }
      }
      if (answer->kind == VSH_NOT_LOADED && answer->payload.empty()) return StartResult::NotLoaded;
      if (answer->kind == VSH_FAULT && CaughtFault(answer->payload)) {
        // A fault caught while the loader ran may have left the loader's own state in doubt:
        // the worker is not trusted with the other plug-ins.
        fault = CaughtFault(answer->payload);
        process->Kill();
        return StartResult::Faulted;
      }
    }
  }
  // Dead, hung or garbled while the plug-in's start-up code ran: that code's fault.
  process->Kill();
  fault = process->fault() ? process->fault() : VP_FAULT_WORKER;
  return StartResult::Faulted;
}

// Runs the plug-in's shut-down code in the host's worker when it has it loaded.
void UnloadIn(Host& host, HostedPlugin& plugin, const HostSettings& settings, int& fault) {
  if (Loaded(host, plugin)) {
    const std::shared_ptr<WorkerProcess> process = host.process;
    std::optional<Frame> answer;
    if (process->Send(VSH_UNLOAD, {}, plugin.module)) answer = process->Receive(settings.timeout_ms);
    const bool answered = answer && answer->module == plugin.module;
    if (answered && answer->kind == VSH_FAULT && CaughtFault(answer->payload)) {
      fault = CaughtFault(answer->payload);
    } else if (!answered || answer->kind != VSH_RESULT || answer->payload != std::vector<unsigned char>(sizeof(VshResult))) {
      process->Kill();
      fault = process->fault() ? process->fault() : VP_FAULT_WORKER;
    }
  }
  plugin.run = 0;
}

}  // namespace

HostTurn::HostTurn() {
  g_turn.lock();
  ++g_depth;
}

HostTurn::~HostTurn() {
  --g_depth;
  g_turn.unlock();
}

StartResult LoadHosted(HostedPlugin& plugin, const HostSettings& settings, uint32_t& entries, int& fault) {
  bool fresh = false;
  if (!Place(plugin, settings.log, fresh)) return StartResult::NotLoaded;
  StartResult result = StartResult::NotLoaded;
  {
    HostTurn turn;
    Host& host = g_hosts[plugin.host];
    // An idle worker from before the error log changed: its standard error goes elsewhere.
    if (fresh && Running(host) && host.process_log != settings.log && g_depth == 1) host.process->Kill();
    if (Running(host) || StartHost(host, settings)) result = LoadIn(host, plugin, settings, entries, fault);
  }
  if (result != StartResult::Started) Unplace(plugin);
  return result;
}

std::shared_ptr<WorkerProcess> ReadyHosted(HostedPlugin& plugin, uint32_t entries, const HostSettings& settings,
                                           int& fault) {
  Host& host = g_hosts[plugin.host];
  if (Loaded(host, plugin)) return host.process;
  fault = VP_FAULT_WORKER;
  if (!Running(host) && !StartHost(host, settings)) return nullptr;
  uint32_t exported = 0;
  int start_fault = 0;
  const StartResult loaded = LoadIn(host, plugin, settings, exported, start_fault);
  if (loaded == StartResult::Faulted) fault = start_fault;
  if (loaded != StartResult::Started) return nullptr;
  // The file changed under the same name: the addresses handed out no longer fit it.
  if (exported != entries) {
    int ignored = 0;
    UnloadIn(host, plugin, settings, ignored);
    return nullptr;
  }
  return host.process;
}

int EndAfterFailure(HostedPlugin& plugin, WorkerProcess& process) {
  Host& host = g_hosts[plugin.host];
  if (host.process.get() != &process || !process.running()) return kCutOff;
  process.Kill();
  return 0;
}

void CondemnHosted(const HostedPlugin& plugin) {
  Host& host = g_hosts[plugin.host];
  if (Loaded(host, plugin)) host.process->Kill();
}

void UnloadHosted(HostedPlugin& plugin, const HostSettings& settings, int& fault) {
  if (plugin.host == kNoHost) return;
  UnloadIn(g_hosts[plugin.host], plugin, settings, fault);
  Unplace(plugin);
}

int32_t HostProcessOf(const HostedPlugin& plugin) {
  if (plugin.host == kNoHost) return 0;
  Host& host = g_hosts[plugin.host];
  return Loaded(host, plugin) ? host.process->pid() : 0;
}

}  // namespace vp::worker
