// Windows plug-in modules: recognised by their headers, never dlopen'ed, served by a worker
// that runs under Wine in a private prefix. This file knows Wine: its environment, the first
// preparation of the prefix, and Windows spellings of the user's file names.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vp::worker {

enum class PeMachine { NotPe, I386, Amd64, Other };

// The machine of a Windows module (MZ header, PE signature), or NotPe for anything else.
PeMachine PeMachineOf(const char* path);

// What starts a Windows worker: the program and its arguments, and its environment.
struct WineLaunch {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

// Makes Wine ready for 32-bit workers once per process (locale, prefix, server); false with a
// reason for the error log when this machine cannot run them.
bool PrepareWine(std::string& reason);

// The launch of a hosting worker for the user `user`.
WineLaunch WineHostLaunch(pid_t user);

// Files that exist only for one call (links that give a path CP932 cannot spell an ASCII
// name); removed when it goes.
class CallLinks {
 public:
  CallLinks() = default;
  ~CallLinks();
  CallLinks(const CallLinks&) = delete;
  CallLinks& operator=(const CallLinks&) = delete;
  void Add(std::string path) { paths_.push_back(std::move(path)); }

 private:
  std::vector<std::string> paths_;
};

// In CP932 for the plug-in; in UTF-8 for the worker's arguments, which Wine reads as UTF-8.
enum class Spelling { Cp932, Utf8 };

// The Windows spelling of a file or folder name on Wine's drive for "/" (Z:); a name that
// cannot be spelt so goes through an ASCII-named link in the private temporary folder (kept in
// `links`). Nothing when neither is possible.
std::optional<std::string> WindowsPathOf(const std::string& unix_path, CallLinks& links,
                                         Spelling spelling = Spelling::Cp932);

// A new transfer file for a Windows worker in the private temporary folder: its descriptor,
// with its Linux path in `path`; -1 on failure.
int MakeTransferFile(std::string& path);

// Writes `line` to the plug-in error log once per process for each `key`.
void ReportOnce(const std::string& key, const std::string& line);

}  // namespace vp::worker
