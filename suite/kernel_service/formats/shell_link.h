// The Windows shortcut file format (.lnk): where a shortcut points, read from its bytes. Only
// what a broken-shortcut scan needs is read: the LinkInfo paths, the string data and the
// environment-variable block. Every offset and size is checked against the file: a damaged or
// hostile file gives `valid` false with the reason, never a read outside the bytes.
#pragma once

#include <functional>
#include <string>

namespace kernel {
namespace formats {

struct ShellLink {
  bool valid = false;
  std::string problem;
  // The local target, LinkInfo's base path and suffix; all texts are UTF-8.
  std::string localPath;
  std::string networkPath;        // "\\server\share\suffix" for a target on a network share
  std::string environmentTarget;  // the target with %VARIABLES%, from the environment block (UTF-8)
  std::string relativePath;       // relative to the shortcut's folder
  std::string workingFolder;
  std::string arguments;
  bool hasItemList = false;       // a shell item list (possibly the only target, e.g. a control panel item)
};

// Texts stored only in the system's 8-bit code page go through `ansiToUtf8` (by default they
// are taken as Latin-1).
using AnsiConverter = std::function<std::string(const std::string& ansi)>;
ShellLink ParseShellLink(const std::string& bytes, const AnsiConverter& ansiToUtf8 = AnsiConverter());

}  // namespace formats
}  // namespace kernel
