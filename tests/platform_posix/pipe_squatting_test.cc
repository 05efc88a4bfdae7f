// Another local user can neither serve, block nor take over a pipe name that this user serves or
// will serve, while every user may still open a pipe made open to everyone (as the kernel
// service's is). The other user is nobody, in a child process: these tests need root, as the CI
// runs them, and skip without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/posix/pipes.h"
#include "platform/win32.h"
#include "tests/support/child_process.h"
#include "tests/support/other_user_posix.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

using namespace win32;
using namespace testing_support;

namespace {

vt::WString PipePath(const std::string& stem) {
  return vt::Utf8ToUtf16("\\\\.\\pipe\\" + stem + "-" + std::to_string(getpid()));
}

// A pipe everyone may open (a NULL DACL), as the kernel service makes its own. One instance, so
// that the client a test opens is the one it asks about.
HANDLE ServeForEveryone(const vt::WString& name) {
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                          PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, &sa);
}

HANDLE OpenClient(const vt::WString& name) {
  return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The process connected to `server`'s instance, or 0.
ULONG ClientOf(HANDLE server) {
  ULONG pid = 0;
  return GetNamedPipeClientProcessId(server, &pid) ? pid : 0;
}

int ToFd(const std::string& text) { return text.empty() ? -1 : std::stoi(text); }

// ---- the other user's parts, run as nobody ----

// Opens --name; exits 0 when the open succeeds (the parent asks its server who came).
TEST(PipeSquattingOtherUser, DISABLED_Opens) {
  ASSERT_EQ(geteuid(), kNobody);
  HANDLE client = OpenClient(vt::Utf8ToUtf16(TestArgument("name")));
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(client);
}

// Serves --name, says so with one byte on --ready-fd ('1' served, '0' refused), and keeps
// serving until --hold-fd reaches its end.
TEST(PipeSquattingOtherUser, DISABLED_Serves) {
  ASSERT_EQ(geteuid(), kNobody);
  HANDLE server = ServeForEveryone(vt::Utf8ToUtf16(TestArgument("name")));
  const char said = server != INVALID_HANDLE_VALUE ? '1' : '0';
  ASSERT_EQ(write(ToFd(TestArgument("ready-fd")), &said, 1), 1);
  char byte;
  while (read(ToFd(TestArgument("hold-fd")), &byte, 1) > 0) {
  }
  if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
}

class PipeSquatting : public testing::Test {
 protected:
  void SetUp() override {
    if (!CanActAsAnotherUser()) GTEST_SKIP() << "acting as another user needs root";
    // Like /tmp: everyone may make things here, and remove only their own.
    root_ = vt::Utf16ToUtf8(temp_.Path());
    ASSERT_EQ(chmod(root_.c_str(), 01777), 0);
    UseBase("pipes");
  }

  // Points the pipe folder at a fresh place under the temporary folder.
  void UseBase(const std::string& leaf) {
    base_ = root_ + "/" + leaf;
    environment_.reset();
    environment_ = std::make_unique<ScopedEnvironment>(TEXT("VELTO_PIPE_DIR"), vt::Utf8ToUtf16(base_).c_str());
  }

  // The file name of `name`'s socket, wherever it is served.
  std::string SocketFileName(const vt::WString& name) {
    const std::string path = detail::PipeSocketPath(name.c_str());
    return path.substr(path.rfind('/') + 1);
  }

  // This user serves `name`, and a client of this user reaches that server.
  void ExpectThisUserReaches(const vt::WString& name) {
    HANDLE server = ServeForEveryone(name);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE client = OpenClient(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(ClientOf(server), GetCurrentProcessId());
    CloseHandle(client);
    CloseHandle(server);
  }

  // This user serves `name`, and a client of nobody reaches that server.
  void ExpectAnotherUserReaches(const vt::WString& name) {
    HANDLE server = ServeForEveryone(name);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    const pid_t child = StartTestAsNobody("PipeSquattingOtherUser.DISABLED_Opens", {"--name=" + vt::Utf16ToUtf8(name)});
    EXPECT_EQ(WaitForChild(child), 0);
    EXPECT_EQ(ClientOf(server), static_cast<ULONG>(child));
    CloseHandle(server);
  }

  void ExpectServedAndReached(const vt::WString& name) {
    ExpectThisUserReaches(name);
    ExpectAnotherUserReaches(name);
  }

  TempDir temp_;
  std::string root_;
  std::string base_;
  std::unique_ptr<ScopedEnvironment> environment_;
};

TEST_F(PipeSquatting, AnotherUsersServerOfTheNameIsNeverReached) {
  const vt::WString name = PipePath("velto_squat_served");
  // The child keeps only its own ends (the write end of `ready`, the read end of `hold`).
  int ready[2], hold[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(ready[1], F_SETFD, 0), 0);
  ASSERT_EQ(fcntl(hold[0], F_SETFD, 0), 0);
  const pid_t squatter = StartTestAsNobody(
      "PipeSquattingOtherUser.DISABLED_Serves",
      {"--name=" + vt::Utf16ToUtf8(name), "--ready-fd=" + std::to_string(ready[1]), "--hold-fd=" + std::to_string(hold[0])});
  close(ready[1]);
  close(hold[0]);
  char said = 0;
  ASSERT_EQ(read(ready[0], &said, 1), 1);
  close(ready[0]);
  EXPECT_EQ(said, '1');  // the other user serves the name, for their own clients

  // Not served by this user or the super-user: there is nothing to reach.
  SetLastError(0);
  EXPECT_EQ(OpenClient(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(WaitNamedPipeW(name.c_str(), 0));
  // Served here too: this user's clients reach this server, never the other one.
  ExpectThisUserReaches(name);

  close(hold[1]);
  EXPECT_EQ(WaitForChild(squatter), 0);
  // With the other user's own server gone, their clients reach this user's.
  ExpectAnotherUserReaches(name);
}

// What another user can do to the shared folders before anyone serves, each tried against a
// pipe folder of its own. None of it keeps this user from serving, or anyone from reaching it.
TEST_F(PipeSquatting, WhatAnotherUserMakesBeforehandBlocksNothing) {
  const vt::WString name = PipePath("velto_squat_before");
  const std::string socket_file = SocketFileName(name);  // the same in every folder
  struct Paths {
    std::string base, own, decoy, look_alike;
  };
  struct Case {
    const char* what;
    bool base_made_first;  // as the library makes it
    std::function<int(const Paths&)> squat;
  };
  // Each returns 0 when it managed its squat (system calls only: it runs in a forked child).
  const Case cases[] = {
      {"the pipe folder, open to all", false,
       [](const Paths& p) { return mkdir(p.base.c_str(), 0777) == 0 && chmod(p.base.c_str(), 0777) == 0 ? 0 : 1; }},
      {"the pipe folder, closed to others", false, [](const Paths& p) { return mkdir(p.base.c_str(), 0700) == 0 ? 0 : 1; }},
      {"the pipe folder as a link", false,
       [](const Paths& p) {
         return mkdir(p.decoy.c_str(), 0777) == 0 && symlink(p.decoy.c_str(), p.base.c_str()) == 0 ? 0 : 1;
       }},
      {"the user's folder, open to all", true,
       [](const Paths& p) { return mkdir(p.own.c_str(), 0777) == 0 && chmod(p.own.c_str(), 0777) == 0 ? 0 : 1; }},
      {"the user's folder as a link", true,
       [](const Paths& p) {
         return mkdir(p.decoy.c_str(), 0777) == 0 && symlink(p.decoy.c_str(), p.own.c_str()) == 0 ? 0 : 1;
       }},
      {"the user's folder as a file", true,
       [](const Paths& p) {
         const int fd = open(p.own.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
         return fd >= 0 && close(fd) == 0 ? 0 : 1;
       }},
      {"look-alike folders beside, one with a listening socket of the name", true,
       [&socket_file](const Paths& p) {
         if (mkdir(p.own.c_str(), 0755) != 0 || mkdir(p.look_alike.c_str(), 0755) != 0) return 1;
         if (chdir(p.look_alike.c_str()) != 0) return 2;  // a short address, wherever the folder is
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         if (socket_file.size() >= sizeof(address.sun_path)) return 3;
         std::memcpy(address.sun_path, socket_file.c_str(), socket_file.size() + 1);
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         return fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                        listen(fd, 4) == 0 && chmod(socket_file.c_str(), 0666) == 0
                    ? 0
                    : 4;
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string leaf = "pipes-" + std::to_string(index++);
    UseBase(leaf);
    const Paths paths{base_, base_ + "/" + std::to_string(geteuid()), root_ + "/decoy-" + leaf,
                      root_ + "/" + leaf + "-" + std::to_string(geteuid()) + "-000000"};
    if (c.base_made_first) {
      ASSERT_EQ(mkdir(base_.c_str(), 0777), 0);
      ASSERT_EQ(chmod(base_.c_str(), 01777), 0);
    }
    ASSERT_EQ(RunAsNobody([&] { return c.squat(paths); }), 0);
    ExpectServedAndReached(name);
    // And again, now that this user's folder is settled.
    ExpectServedAndReached(name);
  }
}

TEST_F(PipeSquatting, WhatIsServedCannotBeTakenRemovedOrBlocked) {
  const vt::WString name = PipePath("velto_squat_after");
  HANDLE server = ServeForEveryone(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  const std::string socket_path = detail::PipeSocketPath(name.c_str());
  const std::string lock_path = socket_path + ".lock";
  const std::string folder = socket_path.substr(0, socket_path.rfind('/'));
  const std::string moved = base_ + "/moved";
  const std::string planted = folder + "/planted";
  // Every attempt must fail; the result has a bit set for each one that did not.
  auto attempts = [&] {
    int succeeded = 0;
    const int lock = open(lock_path.c_str(), O_RDONLY);  // a read-only descriptor could hold flock
    if (lock >= 0) succeeded |= 1;
    if (unlink(socket_path.c_str()) == 0) succeeded |= 2;
    if (unlink(lock_path.c_str()) == 0) succeeded |= 4;
    const int file = open(planted.c_str(), O_CREAT | O_WRONLY, 0666);
    if (file >= 0) succeeded |= 8;
    if (rename(folder.c_str(), moved.c_str()) == 0) succeeded |= 16;
    const int own_socket = open(socket_path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    if (own_socket >= 0) succeeded |= 32;
    const int own_lock = open(lock_path.c_str(), O_CREAT | O_WRONLY, 0666);
    if (own_lock >= 0) succeeded |= 64;
    return succeeded;
  };
  EXPECT_EQ(RunAsNobody(attempts), 0) << "while served";
  HANDLE client = OpenClient(name);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(ClientOf(server), GetCurrentProcessId());
  CloseHandle(client);
  CloseHandle(server);
  // Not served for now: nothing the other user leaves keeps it from being served again.
  EXPECT_EQ(RunAsNobody(attempts), 0) << "between servers";
  ExpectServedAndReached(name);
}

}  // namespace
