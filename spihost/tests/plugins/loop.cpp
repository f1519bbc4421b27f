// GetPicture calls its progress callback every 200 ms, twelve times, while the callback lets
// it go on, and then loops for ever without a word; GetPreview loops silently at once.
#include <unistd.h>

#include "misbehaving.h"
#include "plugin_support.h"

const char kMisbehaviour[] = "loop";
void Misbehave() {
  for (;;) pause();
}

extern "C" SPI_EXPORT int32_t WINAPI GetPicture(const char*, intptr_t, uint32_t, HLOCAL*, HLOCAL*,
                                                SpiProgressCallback progress, intptr_t user_value) {
  for (int32_t step = 0; step < 12; ++step) {
    usleep(200 * 1000);
    if (progress(step, 12, user_value) != 0) return SPI_ABORTED;
  }
  Misbehave();
}
