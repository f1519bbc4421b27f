#include "viewer_settings.h"

GeneralSettings& CurrentGeneralSettings() {
  static GeneralSettings general;
  return general;
}

ConvertSettings& CurrentConvertSettings() {
  static ConvertSettings convert;
  return convert;
}
