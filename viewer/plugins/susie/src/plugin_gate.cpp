#include "plugin_gate.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vistelle {
namespace {

std::recursive_mutex g_gate;
std::atomic<int> g_waiting{0};
thread_local int t_depth = 0;
thread_local const std::atomic<bool>* t_stop = nullptr;

void EnterGate(PluginGateLock::Waiting waiting) {
  if (t_depth > 0) {
    g_gate.lock();
    return;
  }
  if (!t_stop) {
    if (g_gate.try_lock()) return;
    ++g_waiting;
    g_gate.lock();
    --g_waiting;
    return;
  }
  // A background thread never takes the gate from under a waiting viewer thread.
  for (;;) {
    if (g_waiting.load() == 0 && g_gate.try_lock()) return;
    if (waiting == PluginGateLock::kMayGiveUp && t_stop->load()) throw std::runtime_error("plug-in work stopped");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

PluginGateLock::PluginGateLock(Waiting waiting) {
  EnterGate(waiting);
  ++t_depth;
}

PluginGateLock::~PluginGateLock() {
  --t_depth;
  g_gate.unlock();
}

bool PluginGateWanted() { return g_waiting.load() > 0; }

bool PluginGateHeldHere() { return t_depth > 0; }

void SetBackgroundPluginThread(const std::atomic<bool>* stop) { t_stop = stop; }

}  // namespace vistelle
