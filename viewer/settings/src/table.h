// Internal: typed reads of one row of the table of keys.
#ifndef VISTELLE_VIEWER_SETTINGS_TABLE_H
#define VISTELLE_VIEWER_SETTINGS_TABLE_H

#include "viewer_settings.h"

// The stored value when it converts to the row's type (and lies in its range), else the
// row's default.
int32_t ReadSettingNumber(const SettingKey& row);
bool ReadSettingFlag(const SettingKey& row);
QString ReadSettingText(const SettingKey& row);

#endif
