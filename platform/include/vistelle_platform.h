/*
 * vistelle_platform.h - the small Windows-like layer that every Vistelle module shares.
 *
 * One shared library (libvistelle-platform.so) so that memory handles mean the same thing
 * in every module of the process: a plug-in allocates with LocalAlloc, the viewer frees with
 * LocalFree. The memory and module functions carry their Windows names and flag values, so a
 * plug-in written against the published plug-in interface needs no other API.
 *
 *  - Memory handles: a fixed block's handle is its address; a moveable block's handle is a
 *    separate token. A table of live handles answers LocalFlags with LMEM_INVALID_HANDLE for
 *    any value that is not a live handle, without touching memory. LocalFree and GlobalFree
 *    release blocks of either family. All functions are thread-safe.
 *  - Modules: LoadLibrary / GetModuleHandle / GetProcAddress / FreeLibrary over dlopen, or,
 *    for plug-ins run isolated (VpConfigureIsolation), over a worker process: the module
 *    handle then stands for the worker, and GetProcAddress gives proxy functions with the
 *    entry points' own signatures that forward each call to it.
 *  - Fault guard: VpGuardedCall runs a function so that SIGSEGV, SIGBUS, SIGFPE, SIGILL and
 *    SIGABRT raised inside it, and any C++ exception escaping it, make it return the caller's
 *    fault value; the thread then goes on after the call. Signals arrive on an alternate stack,
 *    so a stack overflow inside the call is caught too. SIGTRAP is left to the debugger.
 *    A fault outside any guarded call behaves exactly as without the guard.
 *
 * Text crosses every boundary as UTF-8 bytes (the "ANSI code page" on Linux).
 */
#ifndef VISTELLE_PLATFORM_H
#define VISTELLE_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The one export macro of every Vistelle library; the others' names stand for it. */
#if defined(_WIN32)
#define VP_EXPORT __declspec(dllexport)
#else
#define VP_EXPORT __attribute__((visibility("default")))
#endif

#define VP_VERSION_MAJOR 1
#define VP_VERSION_MINOR 0

/* The Windows calling convention has no meaning on x86_64; kept so a Windows build can set it. */
#ifndef WINAPI
#define WINAPI
#endif

typedef void* HLOCAL;
typedef void* HGLOBAL;
typedef void* HMODULE;
/* A generic function address; cast it to the entry point's own type. */
typedef void (*FARPROC)(void);

/* Allocation flags (GMEM_* and LMEM_* share their values). */
#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define LMEM_FIXED 0x0000u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)

/* LocalFlags results: lock count in the low byte, or LMEM_INVALID_HANDLE. */
#define LMEM_LOCKCOUNT 0x00FFu
#define LMEM_INVALID_HANDLE 0x8000u

/* Allocates a block of `bytes` bytes; 0 on failure. A fixed block's handle is its address. */
VP_EXPORT HGLOBAL WINAPI GlobalAlloc(uint32_t flags, size_t bytes);
/* Releases a block; returns 0 on success, the handle itself when it is not a live handle. */
VP_EXPORT HGLOBAL WINAPI GlobalFree(HGLOBAL handle);
VP_EXPORT HLOCAL WINAPI LocalAlloc(uint32_t flags, size_t bytes);
/* Returns the block's address (raising a moveable block's lock count); 0 for a dead handle. */
VP_EXPORT void* WINAPI LocalLock(HLOCAL handle);
/* Lowers the lock count; nonzero while the block is still locked, 0 once unlocked (or fixed). */
VP_EXPORT int32_t WINAPI LocalUnlock(HLOCAL handle);
/* Releases a block of either family; 0 on success, the handle itself when it is not live. */
VP_EXPORT HLOCAL WINAPI LocalFree(HLOCAL handle);
/* Lock count in the low byte for a live handle; LMEM_INVALID_HANDLE for anything else. */
VP_EXPORT uint32_t WINAPI LocalFlags(HLOCAL handle);
/* Size in bytes of a live block; 0 for anything else. */
VP_EXPORT size_t WINAPI LocalSize(HLOCAL handle);
/* Size in bytes of the live block whose memory starts at `address`: a fixed block (its handle),
 * or a moveable block at the address LocalLock gave; VP_BLOCK_SIZE_UNKNOWN for anything else.
 * What a reader of a picture handed over by address may read at most. */
#define VP_BLOCK_SIZE_UNKNOWN SIZE_MAX
VP_EXPORT size_t WINAPI VpBlockSize(const void* address);

/* Where the memory of large blocks comes from instead of the heap: a worker process places its
 * plug-in's blocks where its user can take them over without a copy. LocalAlloc and
 * GlobalAlloc of at least `minimum` bytes ask `allocate` first (NULL: the heap is used), clear
 * the memory themselves for GMEM_ZEROINIT, and give it back through `release` when the block
 * is freed. Both may be called from any thread. NULL stops asking; blocks already made keep
 * their source. The structure must outlive every block made from it. */
typedef struct VpBlockSource {
  size_t minimum;
  void* (*allocate)(void* context, size_t bytes);
  void (*release)(void* context, void* data, size_t bytes);
  void* context;
} VpBlockSource;
VP_EXPORT void VpSetBlockSource(const VpBlockSource* source);
/* Takes a live block out of the handle table without releasing its memory (another process
 * has taken it over): its memory, or NULL for anything that is not a live handle. */
VP_EXPORT void* VpDetachBlock(HLOCAL handle);

/* Loads a module (dlopen, symbols resolved at once); 0 on failure. */
VP_EXPORT HMODULE WINAPI LoadLibrary(const char* file_name);
/* The handle of a module that is already loaded, without raising its load count; else 0. */
VP_EXPORT HMODULE WINAPI GetModuleHandle(const char* file_name);
VP_EXPORT FARPROC WINAPI GetProcAddress(HMODULE module, const char* name);
/* Lowers the module's load count; nonzero on success. */
VP_EXPORT int32_t WINAPI FreeLibrary(HMODULE module);

/*
 * Isolation of plug-ins. With VP_ISOLATE_PLUGINS, LoadLibrary of a file whose name ends in
 * ".spi" (in any case) starts a worker process (vistelle-spihost, found beside the running
 * program or in ../bin of this library) that loads the plug-in, and returns a module handle
 * for it; a second load of the same file (by device and inode) raises its count, and the last
 * FreeLibrary ends the worker. At most VP_WORKER_MODULES such modules are loaded at a time.
 * FreeLibrary returns once the plug-in's shut-down code has run (a fault in it is raised there);
 * the rest of the worker's end is waited for on a thread of the library's own. Workers are
 * started from another such thread, so that they last until the process ends, whichever of its
 * threads loaded them.
 *
 * A proxy call that cannot complete (the worker died, sent something malformed, or gave no
 * answer and no progress call for `timeout_seconds`, 0 = wait for ever) ends the worker and
 * raises a fault in the innermost guarded call (VpRaiseFault with the signal that ended the
 * worker, or VP_FAULT_WORKER); the next call starts a fresh worker. The worker's standard
 * error goes to `error_log` (appended; NULL or "" discards it). Modules loaded before a change
 * keep their kind.
 */
#define VP_IN_PROCESS 0
#define VP_ISOLATE_PLUGINS 1
#define VP_WORKER_MODULES 256
VP_EXPORT void VpConfigureIsolation(int32_t mode, int32_t timeout_seconds, const char* error_log);
VP_EXPORT int32_t VpIsolationMode(void);
/* The process id of the worker behind `module`, 0 for a local module or a worker not running. */
VP_EXPORT int32_t VpWorkerProcess(HMODULE module);
/* A progress callback (done, total, user value) that always answers 0, "go on". A worker answers
 * it itself instead of asking this process at every step. */
VP_EXPORT int32_t WINAPI VpContinueProgress(int32_t done, int32_t total, intptr_t user_value);
/* Marks `progress` as a callback that only shows how far a plug-in got and stops it on request,
 * so that a worker may answer most of its steps itself: the first step of a call, every step
 * with done >= total, and the first one at least 4 ms after the last answer reach it; the
 * others get its last answer (a stop stays the answer for the rest of the call). In-process
 * plug-ins still call it at every step. Marks last for the process; up to 16 callbacks. */
VP_EXPORT void VpPaceProgress(int32_t(WINAPI* progress)(int32_t done, int32_t total, intptr_t user_value));

/*
 * Windows plug-ins. LoadLibrary of a Windows module (a PE file, whatever its name and the
 * isolation mode) never maps it: a 32-bit one is served by a worker (vistelle-spihost32.exe)
 * under Wine, in a private prefix ($XDG_DATA_HOME/vistelle/wine32) made on first use; a 64-bit
 * one, or any when Wine is missing, fails to load and the error log says why, once per file.
 * The first preparation takes seconds: `notice` (when set) is called with 1 before it and 0
 * after it, on the thread that loads.
 * Up to 32 Windows plug-ins share one such worker (VpWorkerProcess gives them the same id), and
 * their calls take turns. FreeLibrary releases the plug-in in its worker, which stays for the
 * others and for later loads until the process ends. A worker that ends charges the call in
 * flight as above; its other plug-ins are loaded again into a fresh worker at their next calls.
 * A call waiting further up the same thread in a worker that ended under a call of another
 * plug-in (from its progress callback) fails without a fault: GetPluginInfo and IsSupported
 * give 0, the others 8.
 */
typedef void (*VpPreparationNotice)(int32_t preparing, void* context);
VP_EXPORT void VpSetPreparationNotice(VpPreparationNotice notice, void* context);

/* The function a guarded call runs, with the caller's context. */
typedef intptr_t (*VpGuardedFn)(void* context);

/* Runs fn(context) under the fault guard: its result, or fault_value when it faults.
 * Guarded calls nest; the innermost guard catches. Costs a sigsetjmp (no signal mask is
 * saved) on top of a plain call. Nothing that the faulting code did is undone. */
VP_EXPORT intptr_t VpGuardedCall(VpGuardedFn fn, void* context, intptr_t fault_value);

/* What ended this thread's last faulting guarded call: the signal number, VP_FAULT_EXCEPTION
 * for a C++ exception, or 0 when no guarded call of this thread has faulted yet. */
#define VP_FAULT_EXCEPTION (-1)
/* A call that a worker process could not complete. */
#define VP_FAULT_WORKER (-2)
VP_EXPORT int VpLastFault(void);

/* Ends the innermost guarded call of this thread as a fault of kind `fault` (a signal number,
 * VP_FAULT_WORKER, ...), as if its code had faulted here. Returns only when no guarded call is
 * running. Whatever the frames between here and the guard hold is not released: call it from
 * a frame with nothing left to destroy. */
VP_EXPORT void VpRaiseFault(int fault);

#ifdef __cplusplus
}

/* C++ convenience: runs any callable under the guard. The callable must return something
 * convertible to intptr_t. */
template <class Fn>
inline intptr_t VpGuarded(intptr_t fault_value, Fn&& fn) {
  return VpGuardedCall(
      [](void* context) -> intptr_t { return static_cast<intptr_t>((*static_cast<Fn*>(context))()); },
      const_cast<void*>(static_cast<const void*>(&fn)), fault_value);
}
#endif

#endif /* VISTELLE_PLATFORM_H */
