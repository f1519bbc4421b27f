#include "guard.h"

#include <malloc.h>
#include <setjmp.h>
#include <windows.h>

#include "vistelle_worker_protocol.h"

/* One record of the thread's chain of exception frames (fs:[0] on i386). */
typedef struct Registration {
  struct Registration* previous;
  void* handler;
} Registration;

static jmp_buf* g_escape;
static volatile DWORD g_code;

static Registration* ChainHead(void) {
  Registration* head;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

static void SetChainHead(Registration* head) { __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }

static EXCEPTION_DISPOSITION __cdecl CatchFault(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                                void* dispatcher) {
  (void)frame;
  (void)context;
  (void)dispatcher;
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  if (record->ExceptionCode == EXCEPTION_BREAKPOINT || record->ExceptionCode == EXCEPTION_SINGLE_STEP) {
    return ExceptionContinueSearch;
  }
  g_code = record->ExceptionCode;
  /* Unwinds the plug-in's own frames (their clean-up runs) back to Guarded. */
  longjmp(*g_escape, 1);
}

static uint32_t KindOf(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_GUARD_PAGE: return VSH_FAULT_ACCESS;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION: return VSH_FAULT_INSTRUCTION;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK: return VSH_FAULT_ARITHMETIC;
    case EXCEPTION_STACK_OVERFLOW: return VSH_FAULT_STACK;
    default: return VSH_FAULT_OTHER;
  }
}

uint32_t Guarded(GuardedFn fn, void* context, uint32_t* code) {
  Registration* volatile saved = ChainHead();
  jmp_buf* volatile outer = g_escape;
  jmp_buf here;
  Registration registration;
  if (setjmp(here)) {
    SetChainHead(saved);
    g_escape = outer;
    *code = g_code;
    const uint32_t kind = KindOf(g_code);
    /* The stack's guard page was used up: put it back, or the next overflow kills the worker. */
    if (kind == VSH_FAULT_STACK && !_resetstkoflw()) ExitProcess(VSH_EXIT_PROTOCOL);
    return kind;
  }
  g_escape = &here;
  registration.previous = saved;
  registration.handler = (void*)CatchFault;
  SetChainHead(&registration);
  fn(context);
  SetChainHead(saved);
  g_escape = outer;
  *code = 0;
  return 0;
}
