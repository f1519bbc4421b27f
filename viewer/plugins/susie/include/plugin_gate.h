// plugin_gate.h - one thread at a time inside the plug-in objects.
//
// Plug-in objects that name one file share its module, and a search releases every module
// that holds no file; a plug-in's calls are not made to be entered from two threads at once
// either. So every member of clsSusie passes this gate, which one thread holds at a time
// (again and again from that thread: progress callbacks let events run). A background thread
// that decodes ahead gives way to the viewer's thread: it does not enter while the viewer's
// thread waits, and its progress callback asks the plug-in to stop as soon as that thread waits.
#ifndef VISTELLE_PLUGIN_GATE_H
#define VISTELLE_PLUGIN_GATE_H

#include <atomic>

namespace vistelle {

class PluginGateLock {
 public:
  enum Waiting { kWaitsForever, kMayGiveUp };
  // With kMayGiveUp, a background thread whose stop flag is set while it waits gives up with
  // a std::runtime_error instead of entering.
  explicit PluginGateLock(Waiting waiting = kWaitsForever);
  ~PluginGateLock();
  PluginGateLock(const PluginGateLock&) = delete;
  PluginGateLock& operator=(const PluginGateLock&) = delete;
};

// True while a thread that is not a background thread waits at the gate.
bool PluginGateWanted();
// True when the calling thread holds the gate.
bool PluginGateHeldHere();
// Marks the calling thread as a background thread that gives up waiting once `*stop` is set;
// nullptr makes it an ordinary thread again.
void SetBackgroundPluginThread(const std::atomic<bool>* stop);

}  // namespace vistelle

#endif
