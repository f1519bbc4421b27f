// GetPicture of a misbehaving plug-in whose picture entry misbehaves like its preview; a
// plug-in with a GetPicture of its own leaves this file out.
#include "misbehaving.h"
#include "plugin_support.h"

extern "C" SPI_EXPORT int32_t WINAPI GetPicture(const char*, intptr_t, uint32_t, HLOCAL*, HLOCAL*,
                                                SpiProgressCallback, intptr_t) {
  Misbehave();
}
