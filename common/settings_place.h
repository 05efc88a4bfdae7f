// Where the suite keeps its shared settings file, config.ini: a folder of its own under the
// public documents folder, the same for every user and process of the machine. The settings
// library reads and writes it; the log library reads its levels from it.
#pragma once

#include "common/text.h"

namespace vt {

// The settings folder, without a trailing separator. Nothing is created.
WString SettingsFolder();
// The full path of config.ini in that folder. Nothing is created.
WString ConfigFilePath();

}  // namespace vt
