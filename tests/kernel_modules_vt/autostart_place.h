// Where the VTKERNEL tests point the service's "vtkernel.autostart" setting, and what they find
// there: on posix a folder of desktop entries, on windows a key under HKEY_CURRENT_USER (one
// file each, chosen by the build).
#pragma once

#include <string>

#include "common/text.h"
#include "tests/support/temp_dir.h"

namespace module_test {

class AutoStartPlace {
 public:
  AutoStartPlace();   // a fresh place of this test
  ~AutoStartPlace();  // removes it with what is in it
  AutoStartPlace(const AutoStartPlace&) = delete;
  AutoStartPlace& operator=(const AutoStartPlace&) = delete;

  // The setting's value.
  std::string Setting() const;
  // The command line the entry starts (the desktop entry's Exec value, or the Run value), as
  // stored; false when there is no entry.
  bool Entry(std::string* command) const;
  // What Entry gives for an entry that starts `program`: the path, quoted.
  static std::string EntryFor(const vt::WString& program) { return "\"" + vt::Utf16ToUtf8(program) + "\""; }

 private:
  testing_support::TempDir m_temp;  // posix: the folder's parent, gone with the place
  std::string m_place;

};

}  // namespace module_test
