/*
 * Runs plug-in code inside a structured exception frame of its own, so that an access
 * violation or any other exception that the plug-in does not handle itself ends only that
 * call. Breakpoints and single steps go on to a debugger.
 */
#ifndef SPIHOST32_GUARD_H
#define SPIHOST32_GUARD_H

#include <stdint.h>

typedef void (*GuardedFn)(void* context);

/* 0 when `fn` returned, else the VSH_FAULT_* kind of what ended it; `code` gets the exception code. */
uint32_t Guarded(GuardedFn fn, void* context, uint32_t* code);

#endif
