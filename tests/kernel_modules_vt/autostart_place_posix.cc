#include <sstream>

#include "tests/kernel_modules_vt/autostart_place.h"
#include "tests/support/temp_dir.h"

namespace module_test {

// A folder that does not exist yet: the service creates it.
AutoStartPlace::AutoStartPlace() : m_place(vt::Utf16ToUtf8(m_temp.Path()) + "/autostart") {}

AutoStartPlace::~AutoStartPlace() = default;  // the temporary folder goes with all in it

std::string AutoStartPlace::Setting() const { return m_place; }

bool AutoStartPlace::Entry(std::string* command) const {
  std::string text;
  if (!testing_support::TempDir::ReadBytes(vt::Utf8ToUtf16(m_place + "/velto.desktop"), &text)) return false;
  std::istringstream lines(text);
  std::string line;
  bool desktopEntry = false, application = false;
  command->clear();
  while (std::getline(lines, line)) {
    if (line == "[Desktop Entry]") desktopEntry = true;
    if (line == "Type=Application") application = true;
    if (line.compare(0, 5, "Exec=") == 0) *command = line.substr(5);
  }
  return desktopEntry && application && !command->empty();
}

}  // namespace module_test
