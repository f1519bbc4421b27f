// The fault guard. Each guarded call pushes a frame holding a sigjmp_buf on a thread-local
// chain; the signal handlers, installed once, jump back to the innermost frame of the faulting
// thread. sigsetjmp does not save the signal mask (saving it costs a system call per call);
// the handlers run with SA_NODEFER and an empty sa_mask, so no signal is left blocked after
// the jump. Signals arrive on an alternate stack so that a stack overflow is caught as well.
#include <sys/mman.h>

#include <csetjmp>
#include <csignal>
#include <cstddef>

#include "vistelle_platform.h"

namespace {

struct GuardFrame {
  sigjmp_buf env;
  GuardFrame* outer;
};

// initial-exec: the handler must reach these without calling into the dynamic linker.
__attribute__((tls_model("initial-exec"))) thread_local GuardFrame* t_innermost = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local int t_last_fault = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool t_alt_stack_ready = false;

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[NSIG];

// A fault outside any guarded call: hand it to whoever handled it before us, or let the
// default action end the process exactly as it would without the guard.
void forwardUnguarded(int sig, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous[sig];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) {
      previous.sa_sigaction(sig, info, context);
      return;
    }
  } else if (previous.sa_handler == SIG_IGN) {
    return;
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler) {
    previous.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void onFault(int sig, siginfo_t* info, void* context) {
  GuardFrame* frame = t_innermost;
  if (!frame) {
    forwardUnguarded(sig, info, context);
    return;
  }
  t_innermost = frame->outer;
  t_last_fault = sig;
  siglongjmp(frame->env, sig);
}

bool installHandlers() {
  struct sigaction action {};
  action.sa_sigaction = onFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int sig : kGuardedSignals) sigaction(sig, &action, &g_previous[sig]);
  return true;
}

// The alternate stack this module made for the thread, released when the thread ends.
class OwnAltStack {
 public:
  bool create() {
    constexpr size_t kSize = 64 * 1024;
    void* memory = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kSize;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(memory, kSize);
      return false;
    }
    memory_ = memory;
    size_ = kSize;
    return true;
  }
  ~OwnAltStack() {
    if (!memory_) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(memory_, size_);
  }

 private:
  void* memory_ = nullptr;
  size_t size_ = 0;
};

thread_local OwnAltStack t_own_alt_stack;

// Keeps an alternate stack that is already there when it is large enough (AddressSanitizer
// installs its own per thread and must be able to remove it later).
void ensureAltStack() {
  if (t_alt_stack_ready) return;
  stack_t current{};
  constexpr size_t kMinimum = 32 * 1024;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kMinimum) {
    t_alt_stack_ready = true;
    return;
  }
  t_alt_stack_ready = t_own_alt_stack.create();
}

}  // namespace

extern "C" {

VP_EXPORT intptr_t VpGuardedCall(VpGuardedFn fn, void* context, intptr_t fault_value) {
  static const bool installed = installHandlers();
  (void)installed;
  ensureAltStack();

  GuardFrame frame;
  frame.outer = t_innermost;
  if (sigsetjmp(frame.env, 0) != 0) return fault_value;  // the handler restored the chain
  t_innermost = &frame;
  try {
    const intptr_t result = fn(context);
    t_innermost = frame.outer;
    return result;
  } catch (...) {
    t_innermost = frame.outer;
    t_last_fault = VP_FAULT_EXCEPTION;
    return fault_value;
  }
}

VP_EXPORT int VpLastFault(void) { return t_last_fault; }

VP_EXPORT void VpRaiseFault(int fault) {
  GuardFrame* frame = t_innermost;
  if (!frame) return;
  t_innermost = frame->outer;
  t_last_fault = fault;
  siglongjmp(frame->env, 1);
}

}  // extern "C"
