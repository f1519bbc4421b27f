// Functions that fault in every way the guard must turn into a fault value.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#define FAULTY_EXPORT extern "C" __attribute__((visibility("default")))

FAULTY_EXPORT intptr_t WriteNull(void*) {
  volatile int* volatile target = nullptr;
  *target = 1;
  return 0;
}

FAULTY_EXPORT intptr_t DivideByZero(void* context) {
  volatile int zero = static_cast<int>(reinterpret_cast<intptr_t>(context));
  volatile int result = 7 / zero;
  return result;
}

FAULTY_EXPORT intptr_t IllegalInstruction(void*) {
  __builtin_trap();
}

FAULTY_EXPORT intptr_t Abort(void*) { std::abort(); }

FAULTY_EXPORT intptr_t RaiseBus(void*) {
  raise(SIGBUS);
  return 0;
}

FAULTY_EXPORT intptr_t Throw(void*) { throw std::runtime_error("thrown by a plug-in"); }

FAULTY_EXPORT intptr_t ThrowInt(void*) { throw 42; }

#pragma GCC diagnostic ignored "-Winfinite-recursion"
static intptr_t recurse(volatile char* previous) {
  volatile char frame[512];
  frame[0] = previous ? previous[0] + 1 : 0;
  return recurse(frame) + frame[1];
}

FAULTY_EXPORT intptr_t OverflowStack(void*) { return recurse(nullptr); }

FAULTY_EXPORT intptr_t Answer(void* context) { return 40 + reinterpret_cast<intptr_t>(context); }
