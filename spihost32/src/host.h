/* Loads the plug-ins the user asks for and serves the calls of their entry points until the
 * user quits or goes away. */
#ifndef SPIHOST32_HOST_H
#define SPIHOST32_HOST_H

#include <stdint.h>
#include <windows.h>

#include "vistelle_worker_protocol.h"

typedef struct EntryTable {
  FARPROC at[VSH_ENTRY_COUNT];
  uint32_t mask;
} EntryTable;

__attribute__((noreturn)) void Serve(void);

#endif
