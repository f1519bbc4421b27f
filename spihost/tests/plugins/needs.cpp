// A plug-in that needs a library of its own, found through the plug-in's run path ($ORIGIN):
// GetPluginInfo 0 answers the library's text.
#include "plugin_support.h"

extern "C" const char* SpitestNeededText();

extern "C" SPI_EXPORT int32_t WINAPI GetPluginInfo(int32_t info_number, char* buffer, int32_t buffer_length) {
  return info_number == 0 ? testplugin::CopyInfoText(SpitestNeededText(), buffer, buffer_length) : 0;
}
