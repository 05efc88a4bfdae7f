/*
 * Supplies the same fixtures on Windows. Names are UTF-8 strings converted to UTF-16 for every
 * Win32 and filesystem call, and FixtureTree turns '/' into '\'. StartupFixture writes Run values
 * under a key unique to the process and instance, in both HKEY_CURRENT_USER and
 * HKEY_LOCAL_MACHINE. It also saves .lnk files through the shell's IShellLink into two startup
 * folders, all pointing at a small program file that is deleted afterwards when the entry should
 * be broken. Its destructor removes the key from both roots. ShortcutFixture makes each .lnk the
 * same way.
 */
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/text.h"
#include "tests/engines/target_fixtures.h"

namespace engine_test {
namespace {

std::wstring Wide(const std::string& utf8) {
  const vt::WString wide = vt::Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

std::filesystem::path FsPath(const std::string& utf8) { return std::filesystem::path(Wide(utf8)); }

// KEY_WOW64_64KEY is requested only for HKEY_LOCAL_MACHINE, so machine values land in the 64-bit
// view. Only the key creation is checked; a failed value write goes unnoticed.
void SetValue(HKEY root, const std::string& key, const std::string& name, DWORD type, const std::string& text) {
  HKEY opened = nullptr;
  if (RegCreateKeyExW(root, Wide(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE | (root == HKEY_LOCAL_MACHINE ? KEY_WOW64_64KEY : 0),
                      nullptr, &opened, nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot create the key " + key);
  }
  const std::wstring data = Wide(text);
  // The size counts the terminating NUL in UTF-16 units; for example, "ab" gives (2 + 1) * 2 = 6
  // bytes.
  RegSetValueExW(opened, Wide(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(opened);
}

// A shortcut to `target` saved by the shell's own IShellLink, as a user's would be.
void MakeShellLink(const std::string& link, const std::string& target) {
  // COM is initialised for each shortcut and uninitialised only if this call succeeded. S_FALSE
  // counts as success and is balanced too; a thread already in another apartment mode is left
  // untouched.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* shellLink = nullptr;
  HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                    reinterpret_cast<void**>(&shellLink));
  if (SUCCEEDED(result)) {
    shellLink->SetPath(Wide(target).c_str());
    shellLink->SetArguments(L"--from-shortcut");
    IPersistFile* file = nullptr;
    result = shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    if (SUCCEEDED(result)) {
      result = file->Save(Wide(link).c_str(), TRUE);
      file->Release();
    }
    shellLink->Release();
  }
  if (SUCCEEDED(init)) CoUninitialize();
  // The throw comes after every interface is released and COM is uninitialised, so a failure
  // leaves nothing open.
  if (FAILED(result)) throw std::runtime_error("cannot make the shortcut " + link);
}

// Parent folders are created first; paths go through FsPath, so non-ASCII names reach the
// filesystem intact.
void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(FsPath(path).parent_path());
  std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

std::string MachineNameOfOs() {
  // length is in/out: it starts at the buffer size, and the zero-filled buffer keeps the name
  // terminated.
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  GetComputerNameW(name, &length);
  return vt::Utf16ToUtf8(name);
}

// GetNativeSystemInfo reports the machine's processors even to a 32-bit process running under
// WOW64.
uint32_t LogicalCoresOfOs() {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

uint64_t DiskTotalOf(const std::string& folder) {
  ULARGE_INTEGER available{}, total{}, free{};
  // Only the first three characters are used as the drive root; for example, "C:\Temp\x" becomes
  // "C:\". A path without a drive letter gives a wrong root.
  std::wstring root = Wide(folder.substr(0, 3));  // "C:\"
  if (!GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free)) return 0;
  return total.QuadPart;
}

void SetEnvironment(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str());
}

// ---- fixture tree ---------------------------------------------------------------------------

FixtureTree::FixtureTree() : m_root(vt::Utf16ToUtf8(m_dir.Path())) {}

std::string FixtureTree::Path(const std::string& relative) const {
  // For example, root R and "menu/Tools/x.lnk" give R\menu\Tools\x.lnk. Every '/' in the joined
  // path is replaced, the root included.
  std::string path = m_root + "\\" + relative;
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}

void FixtureTree::Write(const std::string& relative, const std::string& content) { WriteFile(Path(relative), content); }

void FixtureTree::MakeFolder(const std::string& relative) { std::filesystem::create_directories(FsPath(Path(relative))); }

void FixtureTree::Remove(const std::string& relative) { std::filesystem::remove(FsPath(Path(relative))); }

bool FixtureTree::Exists(const std::string& relative) const {
  return GetFileAttributesW(Wide(Path(relative)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// ---- startup entries: Run values (user's and machine's) and Startup folder shortcuts --------

StartupFixture::StartupFixture() {
  // The process id plus a per-process atomic counter gives each fixture its own key, whether
  // fixtures come from one process or several running at once.
  static std::atomic<int> counter{0};
  m_registryKey = "Software\\VeltoEngineTest\\" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
  for (const char* folder : {"startup", "common-startup", "bin"}) m_tree.MakeFolder(folder);
}

StartupFixture::~StartupFixture() {
  RegDeleteTreeW(HKEY_CURRENT_USER, Wide(m_registryKey).c_str());
  HKEY machine = nullptr;
  // HKEY_LOCAL_MACHINE is reopened with an empty subkey to get a handle in the 64-bit view, so the
  // tree is deleted from the same view SetValue wrote to. Failures are ignored.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"", 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &machine) == ERROR_SUCCESS) {
    RegDeleteTreeW(machine, Wide(m_registryKey).c_str());
    RegCloseKey(machine);
  }
}

// Both Run settings name the same relative key; the engine is expected to look it up under its own
// root for each.
std::map<std::string, std::string> StartupFixture::Settings() const {
  return {{"sysopt.autostart", m_tree.Path("startup")},
          {"sysopt.system_autostart", m_tree.Path("common-startup")},
          {"sysopt.run_user", m_registryKey + "\\Run"},
          {"sysopt.run_machine", m_registryKey + "\\Run"},
          {"sysopt.backup", m_tree.Path("backup")}};
}

std::vector<FixtureEntry> StartupFixture::AddEach(const std::string& tag, bool broken) {
  const std::string program = m_tree.Path("bin\\" + tag + ".exe");
  // A broken entry's program is deleted below, only after both links are saved.
  CreateProgram(tag);  // the shell wants the target to exist when the shortcut is made
  // The user command quotes the program path and the machine command does not, so both forms get
  // scanned.
  SetValue(HKEY_CURRENT_USER, m_registryKey + "\\Run", tag + "-user", REG_SZ, "\"" + program + "\" --start");
  SetValue(HKEY_LOCAL_MACHINE, m_registryKey + "\\Run", tag + "-machine", REG_SZ, program + " --tray");
  const std::string userLink = m_tree.Path("startup\\" + tag + ".lnk");
  const std::string commonLink = m_tree.Path("common-startup\\" + tag + ".lnk");
  MakeShellLink(userLink, program);
  MakeShellLink(commonLink, program);
  if (broken) m_tree.Remove("bin/" + tag + ".exe");
  // Locations carry the full root name so Change can tell the two roots apart.
  const std::string userValue = "HKEY_CURRENT_USER\\" + m_registryKey + "\\Run\\" + tag + "-user";
  const std::string machineValue = "HKEY_LOCAL_MACHINE\\" + m_registryKey + "\\Run\\" + tag + "-machine";
  return {{"run-value:" + userValue, userValue, "run-value"},
          {"run-value:" + machineValue, machineValue, "run-value"},
          {"startup-folder:" + userLink, userLink, "startup-folder"},
          {"startup-folder:" + commonLink, commonLink, "startup-folder"}};
}

void StartupFixture::CreateProgram(const std::string& tag) { m_tree.Write("bin/" + tag + ".exe", "MZ"); }

void StartupFixture::Change(const FixtureEntry& entry) {
  if (entry.kind == "run-value") {
    // "HKEY_LOCAL_MACHINE" is exactly 18 characters long, so this compares the whole root name at
    // the start of the location.
    const bool machine = entry.location.compare(0, 18, "HKEY_LOCAL_MACHINE") == 0;
    const std::string name = entry.location.substr(entry.location.find_last_of('\\') + 1);
    // The tag ends at the last '-'; for example, "my-app-user" yields "my-app", so hyphens inside
    // a tag survive.
    const std::string tag = name.substr(0, name.find_last_of('-'));
    SetValue(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, m_registryKey + "\\Run", name, REG_SZ,
             "\"" + m_tree.Path("bin\\" + tag + ".exe") + "\" --changed");
    return;
  }
  // Startup-folder entries are .lnk files; appending bytes changes them without moving them.
  std::ofstream out(FsPath(entry.location), std::ios::binary | std::ios::app);
  out << "trailing bytes";
}

// ---- shortcuts: .lnk files --------------------------------------------------------------------

std::string ShortcutFixture::AddShortcut(const std::string& relative, bool broken) {
  // The target is written first so the shell can save the link to a file that exists; for a broken
  // shortcut it is removed afterwards, leaving the link dangling.
  const std::string target = "targets/program-" + std::to_string(++m_nTargets) + ".exe";
  m_tree.Write(target, "MZ");
  const std::string link = m_tree.Path(relative + ".lnk");
  std::filesystem::create_directories(FsPath(link).parent_path());
  MakeShellLink(link, m_tree.Path(target));
  if (broken) m_tree.Remove(target);
  return link;
}

}  // namespace engine_test
