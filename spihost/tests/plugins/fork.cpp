// Leaves a child behind (which writes its process id into the file named by the source and
// then sleeps), and aborts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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
  std::abort();
}
