#include "suite/kernel_service/probes/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kernel {
namespace probe {
namespace {

constexpr char kEntryName[] = "velto.desktop";

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : std::string();
}

// The autostart folder: the setting, else the XDG place of the service's user.
std::string AutoStartFolder(std::string place) {
  if (!place.empty()) {
    for (char& c : place) {
      if (c == '\\') c = '/';  // either separator, as everywhere in the suite
    }
    return place;
  }
  const std::string config = Environment("XDG_CONFIG_HOME");
  if (!config.empty() && config[0] == '/') return config + "/autostart";
  const std::string home = Environment("HOME");
  if (!home.empty() && home[0] == '/') return home + "/.config/autostart";
  return std::string();
}

bool MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string partial = path.substr(0, at);
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The program as the Exec key of a desktop entry takes it: quoted, with '"', '`', '$' and '\'
// escaped inside the quotes and '%' doubled, then '\' escaped again as the entry's string
// value. False for a control character, which no entry line can hold.
bool ExecValue(const std::string& program, std::string* value) {
  std::string quoted = "\"";
  for (char c : program) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  value->clear();
  for (char c : quoted) {
    if (c == '\\') value->push_back('\\');
    value->push_back(c);
  }
  return true;
}

bool WriteWhole(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

vt::WString ProgramOfProcess(uint32_t processId) {
  if (processId == 0) return vt::WString();
  const std::string link = "/proc/" + std::to_string(processId) + "/exe";
  std::string target(4096, '\0');
  const ssize_t n = readlink(link.c_str(), &target[0], target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return vt::WString();
  target.resize(static_cast<size_t>(n));
  return vt::Utf8ToUtf16(target);
}

bool SetAutoStart(const std::string& place, const vt::WString& program, bool on, std::string* reason) {
  const std::string folder = AutoStartFolder(place);
  if (folder.empty()) {
    *reason = "no autostart folder: neither XDG_CONFIG_HOME nor HOME is set";
    return false;
  }
  const std::string entry = folder + "/" + kEntryName;
  if (!on) {
    if (unlink(entry.c_str()) == 0 || errno == ENOENT) return true;
    *reason = "cannot remove " + entry + ": " + std::strerror(errno);
    return false;
  }
  std::string exec;
  if (!ExecValue(vt::Utf16ToUtf8(program), &exec)) {
    *reason = "the program's path holds a control character";
    return false;
  }
  if (!MakeFolders(folder)) {
    *reason = "cannot create " + folder + ": " + std::strerror(errno);
    return false;
  }
  const std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Velto\n"
      "Comment=Velto PC-optimisation suite\n"
      "Exec=" + exec + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  // Written beside the entry and renamed over it: a desktop that reads the folder meanwhile
  // sees the old entry or the new one, never half of one.
  const std::string temporary = entry + ".tmp" + std::to_string(getpid());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *reason = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  const bool written = WriteWhole(fd, text);
  const int error = errno;
  if (close(fd) != 0 || !written) {
    unlink(temporary.c_str());
    *reason = "cannot write " + temporary + ": " + std::strerror(error);
    return false;
  }
  if (rename(temporary.c_str(), entry.c_str()) != 0) {
    *reason = "cannot replace " + entry + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace probe
}  // namespace kernel
