// Workers started through a zygote (vistelle-spihost --zygote, see spihost/src/zygote.h): one
// per process, started with the first worker and kept while the process lives. A worker made
// by it is a child of this process like one started directly.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace vp::worker {

// How every worker and the zygote start: in a process group of their own (ending one ends
// whatever its plug-in started, and a terminal's interrupt reaches only the user), with no
// signal held and the user's handled signals at their defaults. Destroy after posix_spawn.
void InitWorkerAttributes(posix_spawnattr_t& attributes);

// posix_spawn, run on a thread that lasts as long as this process: the process started ends
// with this process (PR_SET_PDEATHSIG), not with the thread that asked for it.
int SpawnLasting(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);

// The worker for `plugin` with its channels (request pipe, answer pipe, error log, transfer
// area), made by the zygote; nothing when the zygote cannot make it (start it directly then).
std::optional<pid_t> SpawnThroughZygote(const std::string& program, const std::string& plugin,
                                        const int (&channels)[4]);

}  // namespace vp::worker
