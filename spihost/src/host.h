// Serves the calls of one loaded plug-in until the user quits or goes away.
#pragma once

#include "area.h"
#include "channel.h"
#include "vistelle_platform.h"

namespace spihost {

// The plug-in's entry points, looked up once after the load.
struct EntryTable {
  FARPROC at[VSH_ENTRY_COUNT] = {};
  uint32_t mask = 0;
};

EntryTable LookUpEntries(HMODULE module);

// Answers CALL frames; QUIT releases the module and ends the process with status 0.
[[noreturn]] void Serve(Channel& channel, Area& area, HMODULE module, const EntryTable& entries);

}  // namespace spihost
