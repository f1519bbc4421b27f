/*
 * vistelle-spihost32.exe --host USER_PID: a hosting worker under Wine for the 32-bit Windows
 * plug-ins its user asks it to load, answering the calls of their entry points (the protocol
 * is described in vistelle_worker_protocol.h).
 */
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "channel.h"
#include "guard.h"
#include "host.h"

/* How often the worker looks whether its user is still there. */
#define WATCH_MS 500

static DWORD g_user;

/* Nothing tells a Windows program that its Linux parent died; the user's folder in /proc does. */
static DWORD WINAPI WatchUser(void* context) {
  (void)context;
  char path[64];
  snprintf(path, sizeof path, "Z:\\proc\\%lu", (unsigned long)g_user);
  do {
    Sleep(WATCH_MS);
  } while (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES);
  TerminateProcess(GetCurrentProcess(), 0);
  return 0;
}

static HANDLE Duplicate(DWORD which) {
  HANDLE self = GetCurrentProcess();
  HANDLE copy = NULL;
  if (!DuplicateHandle(self, GetStdHandle(which), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return NULL;
  return copy;
}

/* Keeps the pipes for the protocol and gives the plug-in other standard handles, so that one
 * that reads its input or prints cannot touch the protocol: the Windows handles, and the
 * descriptors of the C runtime that the plug-in may share with this program. */
static void TakeChannels(void) {
  HANDLE in = Duplicate(STD_INPUT_HANDLE);
  HANDLE out = Duplicate(STD_OUTPUT_HANDLE);
  if (!in || !out) {
    Report("vistelle-spihost32: started without its channels");
    ExitProcess(VSH_EXIT_USAGE);
  }
  HANDLE nothing = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
  SetStdHandle(STD_INPUT_HANDLE, nothing);
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  const int nothing_fd = _open("NUL", _O_RDONLY | _O_BINARY);
  if (nothing_fd >= 0) _dup2(nothing_fd, 0);
  _dup2(2, 1);
  ChannelOpen(in, out);
}

/*
 * The next argument of a Windows command line (backslashes are literal except before a quote,
 * quotes group blanks); NULL at its end. Parsed here rather than by shell32, whose load would
 * cost every worker's start far more than the rest of it.
 */
static WCHAR* NextArgument(const WCHAR** line) {
  const WCHAR* at = *line;
  while (*at == L' ' || *at == L'\t') ++at;
  if (!*at) return NULL;
  WCHAR* out = malloc(sizeof(WCHAR) * (wcslen(at) + 1));
  if (!out) return NULL;
  size_t length = 0;
  int quoted = 0;
  while (*at && (quoted || (*at != L' ' && *at != L'\t'))) {
    size_t slashes = 0;
    while (at[slashes] == L'\\') ++slashes;
    if (at[slashes] == L'"') {
      for (size_t n = 0; n < slashes / 2; ++n) out[length++] = L'\\';
      if (slashes % 2) {
        out[length++] = L'"';
      } else {
        quoted = !quoted;
      }
      at += slashes + 1;
    } else if (slashes) {
      for (size_t n = 0; n < slashes; ++n) out[length++] = L'\\';
      at += slashes;
    } else {
      out[length++] = *at++;
    }
  }
  out[length] = 0;
  *line = at;
  return out;
}

int main(void) {
  int argc = 0;
  WCHAR* argv[4];
  const WCHAR* line = GetCommandLineW();
  for (WCHAR* argument; argc < 4 && (argument = NextArgument(&line)) != NULL;) argv[argc++] = argument;
  if (argc != 3 || wcscmp(argv[1], L"" VSH_HOST_ARGUMENT) != 0) {
    Report("usage: vistelle-spihost32.exe " VSH_HOST_ARGUMENT " USER_PID");
    return VSH_EXIT_USAGE;
  }
  /* Plug-ins that fail draw no dialog: nobody would see it. */
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  g_user = wcstoul(argv[2], NULL, 10);
  if (g_user == 0) {
    Report("vistelle-spihost32: no user");
    return VSH_EXIT_USAGE;
  }
  TakeChannels();
  CloseHandle(CreateThread(NULL, 0, WatchUser, NULL, 0, NULL));
  Serve();
}
