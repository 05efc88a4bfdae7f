/*
 * Builds the settings paths: the machine-wide public documents folder plus a fixed subfolder, and
 * config.ini inside it.
 */
#include "common/settings_place.h"

using namespace win32;

namespace vt {

WString SettingsFolder() {
  WCHAR documents[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, SHGFP_TYPE_CURRENT, documents);
  documents[MAX_PATH - 1] = 0;
  return WString(documents) + TEXT("\\Velto Security\\Tidewell\\3.7.0.0");
}

WString ConfigFilePath() { return SettingsFolder() + TEXT("\\config.ini"); }

}  // namespace vt
