// Leaves a child behind (which writes its process id into the file named by the source and
// then sleeps), and aborts; with a source whose name ends in ".live" it returns instead, and
// the worker goes on with the child still there.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "misbehaving.h"
#include "plugin_support.h"

const char kMisbehaviour[] = "fork";
void Misbehave() { std::abort(); }

extern "C" SPI_EXPORT int32_t WINAPI GetPicture(const char* buf, intptr_t, uint32_t, HLOCAL*, HLOCAL*,
                                                SpiProgressCallback, intptr_t) {
  const pid_t child = fork();
  if (child == 0) {
    if (std::FILE* file = std::fopen(buf, "w")) {
      std::fprintf(file, "%d\n", static_cast<int>(getpid()));
      std::fclose(file);
    }
    for (;;) pause();
  }
  // Waits until the child has told its id, then dies with it still running.
  for (int tries = 0; tries < 500; ++tries) {
    if (std::FILE* file = std::fopen(buf, "r")) {
      int pid = 0;
      const bool told = std::fscanf(file, "%d", &pid) == 1;
      std::fclose(file);
      if (told) break;
    }
    usleep(10 * 1000);
  }
  const std::string source = buf;
  if (source.size() > 5 && source.compare(source.size() - 5, 5, ".live") == 0) return SPI_NOT_IMPLEMENTED;
  std::abort();
}
