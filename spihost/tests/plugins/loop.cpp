// GetPicture calls its progress callback every 200 ms until the callback asks it to stop;
// GetPreview loops for ever without a word.
#include <unistd.h>

#include "misbehaving.h"
#include "plugin_support.h"

const char kMisbehaviour[] = "loop";
void Misbehave() {
  for (;;) pause();
}

extern "C" SPI_EXPORT int32_t WINAPI GetPicture(const char*, intptr_t, uint32_t, HLOCAL*, HLOCAL*,
                                                SpiProgressCallback progress, intptr_t user_value) {
  for (int32_t step = 0;; ++step) {
    usleep(200 * 1000);
    if (progress(step, 0, user_value) != 0) return SPI_ABORTED;
  }
}
