// Workers started through a zygote (vistelle-spihost --zygote, see spihost/src/zygote.h): one
// per process, started with the first worker and kept while the process lives. A worker made
// by it is a child of this process like one started directly.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vp::worker {

// The worker for `plugin` with its channels (request pipe, answer pipe, error log, transfer
// area), made by the zygote; nothing when the zygote cannot make it (start it directly then).
std::optional<pid_t> SpawnThroughZygote(const std::string& program, const std::string& plugin,
                                        const int (&channels)[4]);

}  // namespace vp::worker
