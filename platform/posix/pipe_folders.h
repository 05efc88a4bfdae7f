// Where the sockets behind named pipes live, so that no local user can serve, block or take over
// a name that another user serves or will serve.
//
// Every user has a folder of their own for the names they serve: <pipe folder>/<uid>, owned by
// them, writable by no one else and open to everyone's search (mode 0755), so that anyone may
// connect to a socket in it that the owner made open. Only the owner can put a socket, a lock or
// a file there. The pipe folder itself is shared (mode 1777, as /tmp), so any user can make the
// folder of another uid before that user does, or the pipe folder itself before anyone: such a
// folder fails the checks below, and its user then serves from a folder of their own made beside
// the pipe folder, "<pipe folder>-<uid>-<random>", which a squatter cannot make in their name.
//
// A client looks for a name in its own user's folders first, then in the super-user's: a pipe
// served by any other user is never reached, whatever its name.
//
// Each folder is checked and then used through one open descriptor (sockets are bound and
// connected through /proc/self/fd), so a folder swapped after the check is never used.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/posix/win32_api.h"

namespace win32::detail {

// An open folder of pipe sockets. Movable, closes its descriptor.
class SocketFolder {
 public:
  SocketFolder() = default;
  SocketFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  SocketFolder(SocketFolder&& other) noexcept;
  SocketFolder& operator=(SocketFolder&& other) noexcept;
  SocketFolder(const SocketFolder&) = delete;
  SocketFolder& operator=(const SocketFolder&) = delete;
  ~SocketFolder();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // A path to `file` in this folder that reaches this very folder and fits a socket address.
  std::string PinnedPath(const std::string& file) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// The calling user's own folder, made when missing. Returns 0 or a Win32 error.
DWORD OpenOwnSocketFolder(SocketFolder* folder);

// The folders a client looks for a name in, in the order it tries them.
std::vector<SocketFolder> TrustedSocketFolders();

}  // namespace win32::detail
