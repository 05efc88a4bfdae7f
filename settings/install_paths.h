// Where the library's files live: the shared settings file under the public documents folder,
// and the installation files (url.ini, version.xml) beside the host executable.
#pragma once

#include "common/text.h"

// The profile string `key` of `section` in `file` (`def` when missing), read into `units` units.
vt::WString ReadProfileString(const vt::WChar* section, const vt::WChar* key, const vt::WChar* def,
                              win32::DWORD units, const vt::WChar* file);

// Full path of config.ini in the settings folder; creates the folder (and its parents).
vt::WString BuildConfigPath();

// The value of `key` in `section` of url.ini (or `file`), with its %section% placeholders
// resolved through zone keys (by the current UTC offset) and the "default" key. A null
// default is empty; a null file means url.ini beside the host executable; with
// `ignoreTimeZone` set only "default" resolves placeholders.
vt::WString GetUrlIniString(const vt::WChar* section, const vt::WChar* key,
                            const vt::WChar* defaultValue, const vt::WChar* file,
                            bool ignoreTimeZone);

// Reads the program version and its 10-character build time from version.xml (or `file`).
// Returns false and leaves both outputs unchanged when the file is missing, unreadable,
// malformed or lacks the elements.
bool ReadVersionInfo(vt::WString& version, vt::WString& versionTime, const vt::WChar* file);

namespace settings_detail {
// Bounds on placeholder expansion in GetUrlIniString: a value whose placeholders bring
// themselves back would otherwise never finish.
constexpr int kMaxPlaceholderReplacements = 64;
constexpr size_t kMaxExpandedLength = 64 * 1024;
// Each distinct placeholder name is looked up in the file once per call; a value that names
// more than this many stops expanding.
constexpr size_t kMaxPlaceholderNames = 128;
}  // namespace settings_detail
