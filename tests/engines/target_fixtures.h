// What each target's operating system says and holds, for the engine tests: its own figures to
// hold the engines' against, and fixture startup entries and shortcuts of the kinds that
// target has, in places the tests point the engines to. target_posix.cc and
// target_windows.cc implement it; the build picks one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace engine_test {

std::string MachineNameOfOs();
uint32_t LogicalCoresOfOs();
// The size of the disk holding `folder`.
uint64_t DiskTotalOf(const std::string& folder);
// For programs started from now on (the service).
void SetEnvironment(const std::string& name, const std::string& value);

// A fresh folder of files, removed at the end. Relative names use '/'; paths are native.
class FixtureTree {
 public:
  FixtureTree();
  const std::string& Root() const { return m_root; }
  std::string Path(const std::string& relative) const;
  void Write(const std::string& relative, const std::string& content);
  void MakeFolder(const std::string& relative);
  void Remove(const std::string& relative);
  bool Exists(const std::string& relative) const;  // the item itself, not what a link leads to

 private:
  testing_support::TempDir m_dir;
  std::string m_root;
};

struct FixtureEntry {
  std::string id;        // as the scan reports it
  std::string location;
  std::string kind;
};

// Startup entries of every kind the target has, in the fixture's places.
class StartupFixture {
 public:
  StartupFixture();
  ~StartupFixture();
  // The settings that point the SysOptEngine at the fixture ("sysopt.*").
  std::map<std::string, std::string> Settings() const;
  // One entry of each kind, named after `tag`, all starting the program `tag`, which exists
  // unless `broken`.
  std::vector<FixtureEntry> AddEach(const std::string& tag, bool broken);
  // Makes the program of `tag` exist: its entries are no longer broken.
  void CreateProgram(const std::string& tag);
  // Changes the entry (not its program): it is no longer as a scan saw it.
  void Change(const FixtureEntry& entry);
  FixtureTree& Tree() { return m_tree; }

 private:
  FixtureTree m_tree;
  std::string m_registryKey;  // windows: the fixture's key under HKCU and HKLM
};

// Shortcuts of the target's own kind (posix: desktop entries; windows: .lnk files).
class ShortcutFixture {
 public:
  // A shortcut `relative` (no extension) whose target exists unless `broken`; its path.
  std::string AddShortcut(const std::string& relative, bool broken);
  FixtureTree& Tree() { return m_tree; }

 private:
  FixtureTree m_tree;
  int m_nTargets = 0;
};

}  // namespace engine_test
