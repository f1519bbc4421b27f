// Writes bytes that mean nothing into every pipe it can reach, then waits for ever.
#include <sys/stat.h>
#include <unistd.h>

#include "misbehaving.h"

const char kMisbehaviour[] = "garbage";
void Misbehave() {
  static const char kNoise[] = "this is not a frame of any protocol";
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
      if (write(fd, kNoise, sizeof kNoise) < 0) continue;
    }
  }
  for (;;) pause();
}
