/* Serves the calls of one loaded plug-in until the user quits or goes away. */
#ifndef SPIHOST32_HOST_H
#define SPIHOST32_HOST_H

#include <stdint.h>
#include <windows.h>

#include "vistelle_worker_protocol.h"

typedef struct EntryTable {
  FARPROC at[VSH_ENTRY_COUNT];
  uint32_t mask;
} EntryTable;

EntryTable LookUpEntries(HMODULE module);
__attribute__((noreturn)) void Serve(HMODULE module, const EntryTable* entries);

#endif
