/*
 * Supplies the engine tests' system figures and fixtures on posix. Host name, online cores and
 * disk size come straight from system calls, and FixtureTree joins relative names onto a temporary
 * root with '/'. StartupFixture lays out autostart desktop entries in two folders, plus a user
 * service unit enabled through a relative symlink in default.target.wants, all running small shell
 * scripts in bin. Its Settings point the sysopt.* keys at those folders. ShortcutFixture writes
 * desktop entries whose Exec names a numbered program, creating the program only for a working
 * shortcut.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/engines/target_fixtures.h"

namespace engine_test {

// The buffer is zero-filled and gethostname is given one byte less than its size, so the result
// stays NUL-terminated even when truncated; on failure the result is an empty string.
std::string MachineNameOfOs() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

uint32_t LogicalCoresOfOs() { return static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)); }

// The total is blocks times fragment size; for example, 1,000,000 blocks of 4096 bytes gives
// 4,096,000,000. The result is 0 when statvfs fails.
uint64_t DiskTotalOf(const std::string& folder) {
  struct statvfs space {};
  if (statvfs(folder.c_str(), &space) != 0) return 0;
  return static_cast<uint64_t>(space.f_blocks) * space.f_frsize;
}

void SetEnvironment(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }

// ---- fixture tree ---------------------------------------------------------------------------

FixtureTree::FixtureTree() : m_root(vt::Utf16ToUtf8(m_dir.Path())) {}

// Relative names are appended unchanged, since '/' is already the native separator here.
std::string FixtureTree::Path(const std::string& relative) const { return m_root + "/" + relative; }

void FixtureTree::Write(const std::string& relative, const std::string& content) {
  // Parent folders are created first, so nested names such as menu/Tools/Deeper/... can be written
  // in one call. A failed write throws rather than leaving a missing fixture.
  std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
  std::ofstream out(Path(relative), std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + Path(relative));
}

void FixtureTree::MakeFolder(const std::string& relative) { std::filesystem::create_directories(Path(relative)); }

void FixtureTree::Remove(const std::string& relative) { std::filesystem::remove(Path(relative)); }

// lstat does not follow links, so a symlink whose target is gone still counts as existing.
bool FixtureTree::Exists(const std::string& relative) const {
  struct stat st {};
  return lstat(Path(relative).c_str(), &st) == 0;
}

// ---- startup entries: autostart entries (user's and system's) and a user service ------------

StartupFixture::StartupFixture() {
  for (const char* folder : {"autostart", "system-autostart", "units", "bin"}) m_tree.MakeFolder(folder);
}

StartupFixture::~StartupFixture() = default;

std::map<std::string, std::string> StartupFixture::Settings() const {
  return {{"sysopt.autostart", m_tree.Path("autostart")},
          {"sysopt.system_autostart", m_tree.Path("system-autostart")},
          {"sysopt.systemd_user", m_tree.Path("units")},
          {"sysopt.backup", m_tree.Path("backup")}};
}

// The program path is fixed whether or not the program is created. Each entry writes its command
// in a different form: unquoted, quoted, and an ExecStart with a leading '-'.
std::vector<FixtureEntry> StartupFixture::AddEach(const std::string& tag, bool broken) {
  const std::string program = m_tree.Path("bin/" + tag);
  if (!broken) CreateProgram(tag);
  m_tree.Write("autostart/" + tag + "-user.desktop",
               "[Desktop Entry]\nType=Application\nName=" + tag + " (user)\nExec=" + program + " --start\n");
  m_tree.Write("system-autostart/" + tag + "-system.desktop",
               "[Desktop Entry]\nType=Application\nName=" + tag + " (system)\nExec=\"" + program + "\" --tray\n");
  m_tree.Write("units/" + tag + ".service",
               "[Unit]\nDescription=" + tag + " service\n\n[Service]\nExecStart=-" + program + " --serve\n");
  m_tree.MakeFolder("units/default.target.wants");
  const std::string link = m_tree.Path("units/default.target.wants/" + tag + ".service");
  // The link target is relative, so from default.target.wants it resolves to units/<tag>.service.
  // Adding the same tag twice throws here, because symlink will not replace an existing link.
  if (symlink(("../" + tag + ".service").c_str(), link.c_str()) != 0) throw std::runtime_error("cannot link " + link);
  const std::string user = m_tree.Path("autostart/" + tag + "-user.desktop");
  const std::string system = m_tree.Path("system-autostart/" + tag + "-system.desktop");
  // Ids are the kind prefix joined to the location; for the service, the location is the link, not
  // the unit file.
  return {{"autostart:" + user, user, "autostart"},
          {"autostart:" + system, system, "autostart"},
          {"user-service:" + link, link, "user-service"}};
}

void StartupFixture::CreateProgram(const std::string& tag) {
  m_tree.Write("bin/" + tag, "#!/bin/sh\nexit 0\n");
  // Mode 0755 makes the script executable by everyone and writable only by its owner.
  chmod(m_tree.Path("bin/" + tag).c_str(), 0755);
}

void StartupFixture::Change(const FixtureEntry& entry) {
  if (entry.kind == "user-service") {
    // A new link to the same unit: another link than the one scanned.
    char target[4096] = {};
    // readlink does not NUL-terminate its result; the zero-filled buffer and the size minus one
    // keep the target a valid C string.
    const ssize_t length = readlink(entry.location.c_str(), target, sizeof target - 1);
    unlink(entry.location.c_str());
    // The old link is already removed when this throws, so a failed relink leaves no link at all.
    if (length <= 0 || symlink(target, entry.location.c_str()) != 0) throw std::runtime_error("cannot relink");
    return;
  }
  // Every other kind is a desktop entry; appending a line changes its contents while keeping its
  // path.
  std::ofstream out(entry.location, std::ios::app);
  out << "Comment=changed after the scan\n";
}

// ---- shortcuts: desktop entries ---------------------------------------------------------------

std::string ShortcutFixture::AddShortcut(const std::string& relative, bool broken) {
  // The counter is incremented even for broken shortcuts, so every shortcut gets its own program
  // name, starting at program-1.
  const std::string target = m_tree.Path("targets/program-" + std::to_string(++m_nTargets));
  if (!broken) {
    m_tree.Write("targets/program-" + std::to_string(m_nTargets), "#!/bin/sh\n");
    chmod(target.c_str(), 0755);
  }
  // Exec holds the target path followed by a %U argument, so the engine has to split the program
  // from its arguments.
  m_tree.Write(relative + ".desktop", "[Desktop Entry]\nType=Application\nName=" + relative + "\nExec=" + target + " %U\n");
  return m_tree.Path(relative + ".desktop");
}

}  // namespace engine_test
