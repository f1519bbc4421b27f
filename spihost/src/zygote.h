// vistelle-spihost --zygote USER_PID: a process that starts the user's workers. Starting a
// program and loading the libraries of a plug-in cost far more than copying a process that
// holds them already: asked for a worker, the zygote loads the libraries the plug-in needs
// (never the plug-in itself, whose start-up code runs only in the worker) and makes a child
// whose parent is the user, as if the user had started it. The child goes on as a worker.
// One such copy is kept ready, made while the user is busy with the last worker; it has the
// libraries loaded until then, and its plug-in loads any others itself. It waits for its
// request, in its own group and ending with the user (without its zygote, it waits only for
// the user's end).
//
// Requests come on a datagram socket: the plug-in's path, with the worker's request pipe,
// answer pipe, error log and transfer area as descriptors; the answer is the worker's process
// id, or -1 when none could be made (the user then starts one itself).
#pragma once

#include <string>

namespace spihost {

// Serves requests on `socket` until the user closes it, then ends the process. Returns only
// in a new worker, with its channels on descriptors 0 to 3: the plug-in it is to host.
std::string ServeAsZygote(int socket, int user);

}  // namespace spihost
