// Named pipes over local stream sockets.
//
// \\.\pipe\<name> is a socket file in the serving user's folder (pipe_folders.h). The process
// that serves a name listens on that socket and holds a lock file beside it, so a name has one
// serving process of that user at a time. What Win32 keeps in the kernel lives here in one
// process-wide service thread, blocked in poll() when there is nothing to do:
//   - it accepts connections and answers each client's open at once: accepted by a listening
//     instance, or busy (a client may open before the server calls ConnectNamedPipe, as on
//     Windows);
//   - it answers WaitNamedPipeW requests as soon as an instance listens;
//   - it carries out overlapped reads and writes that cannot complete at once. A completed
//     operation queues its completion routine to the thread that issued it, which runs it in
//     an alertable wait.
// On the socket every transfer is a frame (8-byte header, then the bytes), so that a server's
// DisconnectNamedPipe can be told apart from a close (ERROR_PIPE_NOT_CONNECTED against
// ERROR_BROKEN_PIPE at the other end). Reads see a byte stream, as in PIPE_READMODE_BYTE.
#include "platform/posix/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/posix/alertable.h"
#include "platform/posix/kernel.h"
#include "platform/posix/pipe_folders.h"
#include "platform/posix/text_util.h"

namespace win32 {
namespace detail {
namespace {

// ---- frames and status values ---------------------------------------------------------------

enum FrameType : uint8_t {
  kOpen = 'C',        // client -> server: take a listening instance
  kWaitQuery = 'W',   // client -> server: tell me when an instance listens
  kAccepted = 'A',    // server -> client: connected
  kBusy = 'B',        // server -> client: every instance is taken
  kTimeout = 'T',     // server -> waiting client: the pipe's default time-out (in length)
  kReady = 'R',       // server -> waiting client: an instance listens now
  kData = 'D',        // either way: `length` bytes of data follow
  kDisconnect = 'X',  // server -> client: DisconnectNamedPipe
};

constexpr size_t kHeader = 8;

void PutHeader(char* out, uint8_t type, uint32_t length) {
  out[0] = static_cast<char>(type);
  out[1] = out[2] = out[3] = 0;
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
}

uint32_t LengthOf(const char* header) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(header[4 + i])) << (8 * i);
  return v;
}

// NTSTATUS values kept in OVERLAPPED::Internal, as Windows does.
constexpr ULONG_PTR kStatusSuccess = 0;
constexpr ULONG_PTR kStatusPending = STATUS_PENDING;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;
constexpr ULONG_PTR kStatusPipeBroken = 0xC000014B;
constexpr ULONG_PTR kStatusPipeDisconnected = 0xC00000B0;
constexpr ULONG_PTR kStatusPipeClosing = 0xC00000B1;

ULONG_PTR StatusOf(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return kStatusSuccess;
    case ERROR_OPERATION_ABORTED: return kStatusCancelled;
    case ERROR_BROKEN_PIPE: return kStatusPipeBroken;
    case ERROR_PIPE_NOT_CONNECTED: return kStatusPipeDisconnected;
    case ERROR_NO_DATA: return kStatusPipeClosing;
    default: return 0xC0000001;  // STATUS_UNSUCCESSFUL
  }
}

DWORD ErrorOf(ULONG_PTR status) {
  switch (status) {
    case kStatusSuccess: return ERROR_SUCCESS;
    case kStatusPending: return ERROR_IO_PENDING;
    case kStatusCancelled: return ERROR_OPERATION_ABORTED;
    case kStatusPipeBroken: return ERROR_BROKEN_PIPE;
    case kStatusPipeDisconnected: return ERROR_PIPE_NOT_CONNECTED;
    case kStatusPipeClosing: return ERROR_NO_DATA;
    default: return ERROR_INVALID_FUNCTION;
  }
}

// ---- names and socket files ------------------------------------------------------------------

// Win32 accepts names of up to 256 characters after \\.\pipe\ .
constexpr size_t kMaxNameUnits = 256;

bool SplitPipePath(LPCWSTR path, std::u16string* name) {
  static const char16_t kPrefix[] = u"\\\\.\\pipe\\";
  if (path == nullptr) return false;
  for (size_t i = 0; kPrefix[i] != 0; ++i) {
    char16_t c = path[i];
    if (c == 0) return false;
    if (c == u'/') c = u'\\';
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kPrefix[i]) return false;
  }
  if (name != nullptr) *name = path + 9;
  return true;
}

// Pipe names do not distinguish case.
std::string KeyOf(const std::u16string& name) {
  std::u16string folded = name;
  for (auto& c : folded) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return Utf16ToUtf8(folded.data(), folded.size());
}

// The socket's file name: a readable prefix and a hash of the whole name, short enough for a
// socket address whatever the name.
std::string FileNameOf(const std::string& key) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  std::string file;
  for (char c : key) {
    if (file.size() >= 40) break;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    file.push_back(plain ? c : '_');
  }
  static const char kHex[] = "0123456789abcdef";
  file.push_back('-');
  for (int i = 15; i >= 0; --i) file.push_back(kHex[(hash >> (4 * i)) & 0xF]);
  return file;
}

// A pipe's socket file, in one of the folders of pipe_folders.h. Bound and connected through
// the folder's descriptor, so that the folder checked is the folder used.
class SocketFile {
 public:
  explicit SocketFile(const std::string& key) : file_(FileNameOf(key)) {}
  const std::string& Name() const { return file_; }
  std::string LockName() const { return file_ + ".lock"; }

  int Bind(int fd, const SocketFolder& folder) const {
    return WithAddress(folder, [&](const sockaddr_un& a) { return bind(fd, Cast(a), sizeof(a)); });
  }
  int Connect(int fd, const SocketFolder& folder) const {
    return WithAddress(folder, [&](const sockaddr_un& a) { return connect(fd, Cast(a), sizeof(a)); });
  }
  // Connects `fd` to the first folder a client trusts that has this socket listening. Returns 0,
  // or -1 with errno (ENOENT when no trusted folder has it).
  int ConnectTrusted(int fd) const {
    int last = ENOENT;
    for (const SocketFolder& folder : TrustedSocketFolders()) {
      if (Connect(fd, folder) == 0) return 0;
      last = errno;
      if (last != ENOENT && last != ECONNREFUSED) break;  // there, but not to be had now
    }
    errno = last;
    return -1;
  }

 private:
  static const sockaddr* Cast(const sockaddr_un& a) { return reinterpret_cast<const sockaddr*>(&a); }

  template <class F>
  int WithAddress(const SocketFolder& folder, F use) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder.PinnedPath(file_);
    if (path.size() >= sizeof(address.sun_path)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return use(address);
  }

  std::string file_;
};

// ---- objects ---------------------------------------------------------------------------------

struct IoOp {
  char* buffer = nullptr;    // read: the caller's buffer
  DWORD size = 0;            // read: its size; write: the caller's byte count
  std::vector<char> frame;   // write: header and a copy of the bytes
  size_t sent = 0;           // write: bytes of `frame` on the socket
  LPOVERLAPPED overlapped = nullptr;
  LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;  // queued to `thread` at the end, or
  HANDLE event = nullptr;                              // set at the end (synchronous calls)
  std::shared_ptr<ThreadState> thread;
};

struct PipeName;

enum class State { kListening, kConnected, kDisconnected, kClosed };

class PipeEnd : public KernelObject {
 public:
  void OnLastHandleClosed() override;

  bool server = false;
  bool can_read = true;
  bool can_write = true;
  std::shared_ptr<PipeName> name;  // server ends
  // All below guarded by the pipes lock.
  State state = State::kListening;
  int fd = -1;
  // Received bytes: in[in_pos, in_end) is not yet consumed; the vector's size is its capacity.
  std::vector<char> in;
  size_t in_pos = 0;
  size_t in_end = 0;
  uint32_t data_left = 0;     // bytes of the current data frame still in `in` or to come
  bool peer_closed = false;   // end of stream seen
  bool disconnected = false;  // the server end disconnected this client
  std::deque<IoOp> reads;
  std::deque<IoOp> writes;
  LPOVERLAPPED connect_overlapped = nullptr;  // a ConnectNamedPipe in progress
  HANDLE connect_event = nullptr;
  std::shared_ptr<ThreadState> connect_thread;
};

struct PipeName {
  std::string key;
  SocketFolder folder;     // the serving user's folder, held open while the name is served
  std::string socket_name; // in `folder`
  std::string lock_name;
  int listen_fd = -1;
  int lock_fd = -1;
  DWORD access = PIPE_ACCESS_DUPLEX;
  DWORD max_instances = PIPE_UNLIMITED_INSTANCES;
  DWORD default_timeout = 50;
  std::vector<std::shared_ptr<PipeEnd>> instances;
  std::vector<int> waiters;  // WaitNamedPipeW clients to tell when an instance listens
};

struct Handshake {
  int fd;
  std::shared_ptr<PipeName> name;
  char header[kHeader];
  size_t got = 0;
};

struct Pipes {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<PipeName>> names;
  std::vector<Handshake> handshakes;
  std::vector<std::shared_ptr<PipeEnd>> active;  // ends with reads or writes in progress
  int wake_fd = -1;
  bool service_running = false;
};

Pipes& P() {
  static Pipes* pipes = new Pipes;  // never destroyed: the service thread outlives statics
  return *pipes;
}

// ---- helpers (pipes lock held) ---------------------------------------------------------------

void WakeService() {
  uint64_t one = 1;
  if (P().wake_fd >= 0) {
    ssize_t rc = write(P().wake_fd, &one, sizeof(one));
    (void)rc;
  }
}

void* ServiceMain(void*);

void EnsureServiceLocked() {
  Pipes& p = P();
  if (p.service_running) return;
  if (p.wake_fd < 0) p.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (pthread_create(&thread, &attr, ServiceMain, nullptr) == 0) p.service_running = true;
  pthread_attr_destroy(&attr);
}

void Activate(const std::shared_ptr<PipeEnd>& end) {
  auto& active = P().active;
  if (std::find(active.begin(), active.end(), end) == active.end()) active.push_back(end);
  EnsureServiceLocked();
  WakeService();
}

void Deactivate(PipeEnd* end) {
  auto& active = P().active;
  active.erase(std::remove_if(active.begin(), active.end(),
                              [&](const auto& e) { return e.get() == end; }),
               active.end());
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendControl(int fd, uint8_t type, uint32_t length = 0) {
  char header[kHeader];
  PutHeader(header, type, length);
  return SendAll(fd, header, sizeof(header));
}

// An operation without an OVERLAPPED has nobody to report to any more (its thread ended).
void Complete(IoOp& op, DWORD error, DWORD bytes) {
  if (op.overlapped == nullptr) return;
  op.overlapped->Internal = StatusOf(error);
  op.overlapped->InternalHigh = bytes;
  if (op.routine != nullptr && op.thread) {
    auto routine = op.routine;
    auto overlapped = op.overlapped;
    QueueApc(*op.thread, [routine, error, bytes, overlapped] { routine(error, bytes, overlapped); });
  }
  if (op.event != nullptr) SetEvent(op.event);
}

void FailAll(std::deque<IoOp>& ops, DWORD error) {
  while (!ops.empty()) {
    IoOp op = std::move(ops.front());
    ops.pop_front();
    Complete(op, error, 0);
  }
}

void CloseSocket(PipeEnd& e) {
  if (e.fd >= 0) {
    shutdown(e.fd, SHUT_RDWR);
    close(e.fd);
  }
  e.fd = -1;
  e.in_pos = e.in_end = 0;
  e.data_left = 0;
}

size_t Buffered(const PipeEnd& e) { return std::min<size_t>(e.data_left, e.in_end - e.in_pos); }

// Reads headers until data is at hand; notes a disconnect or a broken stream.
void ParseControl(PipeEnd& e) {
  while (e.data_left == 0 && e.in_end - e.in_pos >= kHeader) {
    const char* h = e.in.data() + e.in_pos;
    const uint8_t type = static_cast<uint8_t>(h[0]);
    const uint32_t length = LengthOf(h);
    e.in_pos += kHeader;
    if (type == kData) {
      e.data_left = length;
    } else if (type == kDisconnect) {
      e.disconnected = true;  // what was still unread is gone, as on Windows
      e.in_pos = e.in_end = 0;
      return;
    } else {
      e.peer_closed = true;  // not our protocol: treat the stream as broken
      e.in_pos = e.in_end = 0;
      return;
    }
  }
  if (e.in_pos == e.in_end) e.in_pos = e.in_end = 0;
}

// One non-blocking receive. False when nothing more can be had now.
bool Receive(PipeEnd& e) {
  if (e.fd < 0 || e.peer_closed || e.disconnected) return false;
  constexpr size_t kChunk = 64 * 1024;
  if (e.in.size() - e.in_end < kChunk) {
    // Move what is left to the front, then grow if that is not room enough.
    if (e.in_pos > 0) {
      std::memmove(e.in.data(), e.in.data() + e.in_pos, e.in_end - e.in_pos);
      e.in_end -= e.in_pos;
      e.in_pos = 0;
    }
    if (e.in.size() - e.in_end < kChunk) e.in.resize(e.in_end + kChunk);
  }
  ssize_t n;
  do {
    n = recv(e.fd, e.in.data() + e.in_end, e.in.size() - e.in_end, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) e.in_end += static_cast<size_t>(n);
  if (n > 0) return true;
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) e.peer_closed = true;
  return false;
}

// Hands received bytes to the reads in progress; ends them when the stream has ended.
void DeliverReads(PipeEnd& e) {
  for (;;) {
    ParseControl(e);
    if (e.reads.empty() || e.disconnected) break;
    const size_t available = Buffered(e);
    if (available == 0) break;
    IoOp op = std::move(e.reads.front());
    e.reads.pop_front();
    const size_t n = std::min<size_t>(available, op.size);
    std::memcpy(op.buffer, e.in.data() + e.in_pos, n);
    e.in_pos += n;
    e.data_left -= static_cast<uint32_t>(n);
    Complete(op, ERROR_SUCCESS, static_cast<DWORD>(n));
  }
  if (e.disconnected) {
    FailAll(e.reads, ERROR_PIPE_NOT_CONNECTED);
    FailAll(e.writes, ERROR_PIPE_NOT_CONNECTED);
  } else if (e.peer_closed && Buffered(e) == 0) {
    FailAll(e.reads, ERROR_BROKEN_PIPE);
    FailAll(e.writes, ERROR_BROKEN_PIPE);
  }
}

// Takes whatever the socket holds now (to learn of a disconnect before a write fails).
void Drain(PipeEnd& e) {
  while (Receive(e)) ParseControl(e);
  ParseControl(e);
}

// Sends queued writes as far as the socket takes them. Returns false when the reader has gone
// away (the writes still queued then fail).
bool PushWrites(PipeEnd& e) {
  while (!e.writes.empty()) {
    IoOp& op = e.writes.front();
    while (op.sent < op.frame.size()) {
      const ssize_t n = send(e.fd, op.frame.data() + op.sent, op.frame.size() - op.sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        op.sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      // The reader went away: learn whether it was a disconnect or a close.
      Drain(e);
      e.peer_closed = true;
      return false;
    }
    IoOp done = std::move(e.writes.front());
    e.writes.pop_front();
    Complete(done, ERROR_SUCCESS, done.size);
  }
  return true;
}

void NotifyWaiters(PipeName& n) {
  for (int fd : n.waiters) {
    SendControl(fd, kReady);
    close(fd);
  }
  n.waiters.clear();
}

bool HasListening(const PipeName& n) {
  return std::any_of(n.instances.begin(), n.instances.end(),
                     [](const auto& e) { return e->state == State::kListening; });
}

void CloseName(const std::shared_ptr<PipeName>& n) {
  if (n->listen_fd >= 0) close(n->listen_fd);
  n->listen_fd = -1;
  for (int fd : n->waiters) close(fd);  // their waits fail: the pipe is gone
  n->waiters.clear();
  auto& hs = P().handshakes;
  for (auto& h : hs) {
    if (h.name == n) {
      close(h.fd);
      h.fd = -1;
    }
  }
  hs.erase(std::remove_if(hs.begin(), hs.end(), [](const Handshake& h) { return h.fd < 0; }), hs.end());
  // Removed while the lock file is still held, so no other process takes the name half-way.
  unlinkat(n->folder.fd(), n->socket_name.c_str(), 0);
  unlinkat(n->folder.fd(), n->lock_name.c_str(), 0);
  if (n->lock_fd >= 0) close(n->lock_fd);
  n->lock_fd = -1;
  n->folder = SocketFolder();
  P().names.erase(n->key);
}

// Ends a ConnectNamedPipe in progress on `e`, if there is one, with `status`.
void EndConnect(PipeEnd& e, ULONG_PTR status) {
  if (e.connect_overlapped == nullptr) return;
  e.connect_overlapped->Internal = status;
  e.connect_overlapped->InternalHigh = 0;
  if (e.connect_event != nullptr) SetEvent(e.connect_event);
  e.connect_overlapped = nullptr;
  e.connect_event = nullptr;
  e.connect_thread.reset();
}

void AnswerOpen(Handshake& h) {
  PipeName& n = *h.name;
  for (auto& e : n.instances) {
    if (e->state != State::kListening) continue;
    if (!SendControl(h.fd, kAccepted)) return;  // the client gave up; the instance still listens
    e->fd = h.fd;
    h.fd = -1;
    e->state = State::kConnected;
    EndConnect(*e, kStatusSuccess);
    return;
  }
  SendControl(h.fd, kBusy);
}

void AnswerWait(Handshake& h) {
  PipeName& n = *h.name;
  if (!SendControl(h.fd, kTimeout, n.default_timeout)) return;
  if (HasListening(n)) {
    SendControl(h.fd, kReady);
    return;
  }
  n.waiters.push_back(h.fd);
  h.fd = -1;
}

// ---- the service thread ----------------------------------------------------------------------

enum class Target { kWake, kListen, kHandshake, kWaiter, kEnd };

void* ServiceMain(void*) {
  Pipes& p = P();
  std::vector<pollfd> fds;
  std::vector<Target> kinds;
  std::vector<std::shared_ptr<PipeName>> names;
  std::vector<std::shared_ptr<PipeEnd>> ends;
  std::unique_lock<std::mutex> lock(p.lock);
  for (;;) {
    fds.clear();
    kinds.clear();
    names.clear();
    ends.clear();
    auto add = [&](int fd, short events, Target kind) {
      fds.push_back(pollfd{fd, events, 0});
      kinds.push_back(kind);
    };
    add(p.wake_fd, POLLIN, Target::kWake);
    names.push_back(nullptr);
    ends.push_back(nullptr);
    for (auto& entry : p.names) {
      add(entry.second->listen_fd, POLLIN, Target::kListen);
      names.push_back(entry.second);
      ends.push_back(nullptr);
      for (int fd : entry.second->waiters) {
        add(fd, POLLIN, Target::kWaiter);
        names.push_back(entry.second);
        ends.push_back(nullptr);
      }
    }
    for (auto& h : p.handshakes) {
      add(h.fd, POLLIN, Target::kHandshake);
      names.push_back(h.name);
      ends.push_back(nullptr);
    }
    for (auto& e : p.active) {
      short events = 0;
      if (!e->reads.empty()) events |= POLLIN;
      if (!e->writes.empty()) events |= POLLOUT;
      if (e->fd < 0 || events == 0) continue;
      add(e->fd, events, Target::kEnd);
      names.push_back(nullptr);
      ends.push_back(e);
    }
    lock.unlock();
    int ready;
    do {
      ready = poll(fds.data(), fds.size(), -1);
    } while (ready < 0 && errno == EINTR);
    lock.lock();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      switch (kinds[i]) {
        case Target::kWake: {
          uint64_t count;
          ssize_t rc = read(fd, &count, sizeof(count));
          (void)rc;
          break;
        }
        case Target::kListen: {
          if (names[i]->listen_fd != fd) break;  // closed meanwhile
          for (;;) {
            const int conn = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (conn < 0) break;
            Handshake h{conn, names[i], {}, 0};
            p.handshakes.push_back(h);
          }
          break;
        }
        case Target::kHandshake: {
          auto it = std::find_if(p.handshakes.begin(), p.handshakes.end(),
                                 [&](const Handshake& h) { return h.fd == fd; });
          if (it == p.handshakes.end()) break;
          const ssize_t n = recv(fd, it->header + it->got, kHeader - it->got, MSG_DONTWAIT);
          if (n > 0) it->got += static_cast<size_t>(n);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close(fd);
            p.handshakes.erase(it);
            break;
          }
          if (it->got < kHeader) break;
          Handshake h = *it;
          p.handshakes.erase(it);
          if (h.header[0] == kOpen) {
            AnswerOpen(h);
          } else if (h.header[0] == kWaitQuery) {
            AnswerWait(h);
          }
          if (h.fd >= 0) close(h.fd);
          break;
        }
        case Target::kWaiter: {
          auto& w = names[i]->waiters;
          auto it = std::find(w.begin(), w.end(), fd);
          if (it == w.end()) break;
          char c;
          if (recv(fd, &c, 1, MSG_DONTWAIT) <= 0 && errno != EAGAIN) {  // the client gave up
            close(fd);
            w.erase(it);
          }
          break;
        }
        case Target::kEnd: {
          PipeEnd& e = *ends[i];
          if (e.fd != fd) break;
          if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            while (!e.reads.empty() && Receive(e)) DeliverReads(e);
            DeliverReads(e);
          }
          if (!e.writes.empty() && e.fd >= 0 && !PushWrites(e)) FailAll(e.writes, ERROR_BROKEN_PIPE);
          if (e.reads.empty() && e.writes.empty()) Deactivate(&e);
          break;
        }
      }
    }
  }
  return nullptr;
}

// ---- closing ---------------------------------------------------------------------------------

void PipeEnd::OnLastHandleClosed() {
  std::lock_guard<std::mutex> guard(P().lock);
  // Operations still in progress end; their routines run in the issuer's next alertable wait.
  FailAll(reads, ERROR_OPERATION_ABORTED);
  FailAll(writes, ERROR_OPERATION_ABORTED);
  EndConnect(*this, kStatusCancelled);
  CloseSocket(*this);
  state = State::kClosed;
  Deactivate(this);
  if (server && name) {
    auto& list = name->instances;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.get() == this; }),
               list.end());
    if (list.empty()) CloseName(name);
    name.reset();
  }
}

// A thread that ends takes its I/O with it: nothing is written into its buffers afterwards.
// A write already partly on the socket (only the first can be) still goes out whole, from its
// own copy of the bytes, or the stream would lose its frames; only its report is dropped.
void OnThreadExit(ThreadState& thread) {
  std::lock_guard<std::mutex> guard(P().lock);
  for (auto& e : P().active) {
    if (!e->writes.empty() && e->writes.front().sent > 0 && e->writes.front().thread.get() == &thread) {
      IoOp& op = e->writes.front();
      op.overlapped = nullptr;
      op.routine = nullptr;
      op.event = nullptr;
      op.thread.reset();
    }
    for (auto* ops : {&e->reads, &e->writes}) {
      ops->erase(std::remove_if(ops->begin(), ops->end(),
                                [&](const IoOp& op) { return op.thread.get() == &thread; }),
                 ops->end());
    }
  }
  for (auto& entry : P().names) {
    for (auto& e : entry.second->instances) {
      if (e->connect_thread.get() == &thread) {
        e->connect_overlapped = nullptr;
        e->connect_event = nullptr;
        e->connect_thread.reset();
      }
    }
  }
}

const bool g_hooked = (AddThreadExitHook(&OnThreadExit), true);

std::shared_ptr<PipeEnd> EndOf(HANDLE handle) {
  auto e = LookupHandleAs<PipeEnd>(handle);
  if (!e) SetLastError(LookupHandle(handle) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
  return e;
}

// Opens and locks the lock file of a name in the caller's folder `n.folder`. The lock says who
// serves the name; a process that died left it unlocked. Returns 0 or an error.
DWORD TakeLock(PipeName& n) {
  const int folder = n.folder.fd();
  for (int attempt = 0; attempt <= 10; ++attempt) {
    n.lock_fd = openat(folder, n.lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (n.lock_fd < 0 && errno != ELOOP) return ErrnoToWin32(errno);
    struct stat held;
    if (n.lock_fd < 0 || fstat(n.lock_fd, &held) != 0 || held.st_uid != geteuid()) {
      // A link or a file left by another user while the folder let them in: not theirs to hold.
      if (n.lock_fd >= 0) close(n.lock_fd);
      n.lock_fd = -1;
      unlinkat(folder, n.lock_name.c_str(), 0);
      continue;
    }
    if (flock(n.lock_fd, LOCK_EX | LOCK_NB) != 0) {
      close(n.lock_fd);
      n.lock_fd = -1;
      return ERROR_ACCESS_DENIED;  // another process serves this name
    }
    struct stat named;
    if (fstatat(folder, n.lock_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      return 0;
    }
    close(n.lock_fd);  // removed by its previous holder meanwhile: take the new file
    n.lock_fd = -1;
  }
  return ERROR_ACCESS_DENIED;
}

// Sets up the listening socket of a name served by this process. Returns 0 or an error.
DWORD Listen(PipeName& n, const SocketFile& file, mode_t mode) {
  DWORD error = OpenOwnSocketFolder(&n.folder);
  if (error != 0) return error;
  n.socket_name = file.Name();
  n.lock_name = file.LockName();
  error = TakeLock(n);
  if (error != 0) {
    n.folder = SocketFolder();
    return error;
  }
  const int folder = n.folder.fd();
  unlinkat(folder, n.socket_name.c_str(), 0);  // left by a server that died
  n.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (n.listen_fd < 0) {
    error = ErrnoToWin32(errno);
  } else if (file.Bind(n.listen_fd, n.folder) != 0) {
    error = errno == ENAMETOOLONG ? ERROR_FILENAME_EXCED_RANGE : ErrnoToWin32(errno);
  } else {
    fchmodat(folder, n.socket_name.c_str(), mode, 0);
    if (listen(n.listen_fd, SOMAXCONN) != 0) error = ErrnoToWin32(errno);
  }
  if (error != 0) {
    if (n.listen_fd >= 0) close(n.listen_fd);
    n.listen_fd = -1;
    unlinkat(folder, n.socket_name.c_str(), 0);
    unlinkat(folder, n.lock_name.c_str(), 0);
    close(n.lock_fd);
    n.lock_fd = -1;
    n.folder = SocketFolder();
  }
  return error;
}

}  // namespace

bool IsPipePath(LPCWSTR path) { return SplitPipePath(path, nullptr); }

std::string PipeSocketPath(LPCWSTR path) {
  std::u16string name;
  SocketFolder folder;
  if (!SplitPipePath(path, &name) || OpenOwnSocketFolder(&folder) != 0) return std::string();
  return folder.path() + "/" + SocketFile(KeyOf(name)).Name();
}

HANDLE OpenPipeClient(LPCWSTR path, DWORD access) {
  std::u16string name;
  if (!SplitPipePath(path, &name) || name.empty() || name.size() > kMaxNameUnits) {
    // No pipe can have a name beyond the limit.
    SetLastError(name.size() > kMaxNameUnits ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  const SocketFile file(KeyOf(name));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(ErrnoToWin32(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto fail = [&](DWORD error) {
    close(fd);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };
  if (file.ConnectTrusted(fd) != 0) {
    if (errno == EAGAIN) return fail(ERROR_PIPE_BUSY);  // the server's backlog is full
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return fail(ERROR_FILE_NOT_FOUND);
    return fail(ErrnoToWin32(errno));
  }
  if (!SendControl(fd, kOpen)) return fail(ERROR_FILE_NOT_FOUND);
  // The serving process answers at once from its service thread.
  char reply[kHeader];
  size_t got = 0;
  while (got < kHeader) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return fail(ERROR_PIPE_BUSY);  // a server that does not answer is busy
    const ssize_t n = recv(fd, reply + got, kHeader - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return fail(ERROR_FILE_NOT_FOUND);  // it went away meanwhile
    got += static_cast<size_t>(n);
  }
  if (reply[0] == kBusy) return fail(ERROR_PIPE_BUSY);
  if (reply[0] != kAccepted) return fail(ERROR_FILE_NOT_FOUND);
  auto end = std::make_shared<PipeEnd>();
  end->server = false;
  end->can_read = (access & GENERIC_READ) != 0;
  end->can_write = (access & GENERIC_WRITE) != 0;
  end->state = State::kConnected;
  end->fd = fd;
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::move(end));
}

}  // namespace detail

using detail::P;
using detail::PipeEnd;
using detail::State;

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances, DWORD,
                        DWORD, DWORD default_timeout, LPSECURITY_ATTRIBUTES attributes) {
  std::u16string pipe;
  if (!detail::SplitPipePath(name, &pipe) || pipe.empty()) {
    SetLastError(name == nullptr ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  if (pipe.size() > detail::kMaxNameUnits) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  const DWORD access = open_mode & PIPE_ACCESS_DUPLEX;
  if (access == 0 || max_instances == 0 || max_instances > PIPE_UNLIMITED_INSTANCES ||
      (pipe_mode & PIPE_READMODE_MESSAGE) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if ((pipe_mode & PIPE_TYPE_MESSAGE) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);  // byte pipes only
    return INVALID_HANDLE_VALUE;
  }
  const std::string key = detail::KeyOf(pipe);
  auto end = std::make_shared<PipeEnd>();
  end->server = true;
  end->can_read = (access & PIPE_ACCESS_INBOUND) != 0;
  end->can_write = (access & PIPE_ACCESS_OUTBOUND) != 0;
  end->state = State::kListening;
  DWORD error = ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(P().lock);
    auto& names = P().names;
    auto it = names.find(key);
    std::shared_ptr<detail::PipeName> n;
    if (it == names.end()) {
      n = std::make_shared<detail::PipeName>();
      n->key = key;
      n->access = access;
      n->max_instances = max_instances;
      n->default_timeout = default_timeout == 0 ? 50 : default_timeout;
      error = detail::Listen(*n, detail::SocketFile(key), detail::PipeSocketMode(attributes));
      if (error == ERROR_SUCCESS) {
        names[key] = n;
        detail::EnsureServiceLocked();
      }
    } else {
      n = it->second;
      if ((open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 || n->access != access) {
        error = ERROR_ACCESS_DENIED;
      } else if (n->max_instances != PIPE_UNLIMITED_INSTANCES && n->instances.size() >= n->max_instances) {
        error = ERROR_PIPE_BUSY;  // all instances exist
      }
    }
    if (error == ERROR_SUCCESS) {
      end->name = n;
      n->instances.push_back(end);
      detail::NotifyWaiters(*n);
      detail::WakeService();
    }
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return detail::InsertHandle(std::move(end));
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
  auto e = detail::EndOf(pipe);
  if (!e) return FALSE;
  if (!e->server) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  HANDLE own_event = nullptr;  // a call without OVERLAPPED waits for the client itself
  OVERLAPPED own{};
  if (overlapped == nullptr) {
    own_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    own.hEvent = own_event;
    overlapped = &own;
  }
  DWORD error = ERROR_IO_PENDING;
  {
    std::lock_guard<std::mutex> guard(P().lock);
    switch (e->state) {
      case State::kConnected: {
        // The client came first. One that has already left makes the pipe "being closed".
        char c;
        const ssize_t n = recv(e->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        error = (n == 0 && e->in_pos == e->in_end) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED;
        break;
      }
      case State::kClosed:
        error = ERROR_INVALID_HANDLE;
        break;
      case State::kListening:
      case State::kDisconnected:
        if (e->connect_overlapped != nullptr) {
          error = ERROR_PIPE_LISTENING;
          break;
        }
        if (e->state == State::kDisconnected) {
          e->state = State::kListening;
          detail::NotifyWaiters(*e->name);
        }
        // Starting the operation resets its event, as every overlapped call does.
        if (overlapped->hEvent != nullptr) ResetEvent(overlapped->hEvent);
        overlapped->Internal = detail::kStatusPending;
        overlapped->InternalHigh = 0;
        e->connect_overlapped = overlapped;
        e->connect_event = overlapped->hEvent;
        e->connect_thread = detail::CurrentThreadShared();
        break;
    }
  }
  if (own_event == nullptr) {
    SetLastError(error);
    return FALSE;
  }
  BOOL ok = FALSE;
  if (error == ERROR_IO_PENDING) {
    WaitForSingleObject(own_event, INFINITE);
    std::lock_guard<std::mutex> guard(P().lock);
    error = detail::ErrorOf(own.Internal);
    ok = error == ERROR_SUCCESS;
  }
  CloseHandle(own_event);
  if (!ok) SetLastError(error);
  return ok;
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  auto e = detail::EndOf(pipe);
  if (!e) return FALSE;
  if (!e->server) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(P().lock);
  if (e->state == State::kConnected) {
    // Tell the client, unless a frame of ours is half sent (it then sees a broken pipe).
    const bool half_sent = !e->writes.empty() && e->writes.front().sent > 0;
    if (!half_sent && e->fd >= 0) detail::SendControl(e->fd, detail::kDisconnect);
    detail::FailAll(e->reads, ERROR_PIPE_NOT_CONNECTED);
    detail::FailAll(e->writes, ERROR_PIPE_NOT_CONNECTED);
    detail::CloseSocket(*e);
    e->peer_closed = false;
    e->disconnected = false;
    detail::Deactivate(e.get());
  } else {
    // Only a connected instance can be disconnected; a listening one stays as it is.
    SetLastError(e->state == State::kListening ? ERROR_PIPE_LISTENING : ERROR_PIPE_NOT_CONNECTED);
    return FALSE;
  }
  e->state = State::kDisconnected;
  return TRUE;
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, PULONG process_id) {
  auto e = detail::EndOf(pipe);
  if (!e) return FALSE;
  if (process_id == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(P().lock);
  if (!e->server || e->state != State::kConnected || e->fd < 0) {
    SetLastError(ERROR_PIPE_NOT_CONNECTED);
    return FALSE;
  }
  // The kernel's record of who connected the socket, not anything the client said.
  struct ucred peer {};
  socklen_t length = sizeof peer;
  if (getsockopt(e->fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    SetLastError(detail::ErrnoToWin32(errno));
    return FALSE;
  }
  *process_id = static_cast<ULONG>(peer.pid);
  return TRUE;
}

BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout) {
  std::u16string pipe;
  if (!detail::SplitPipePath(name, &pipe) || pipe.empty() || pipe.size() > detail::kMaxNameUnits) {
    SetLastError(pipe.size() > detail::kMaxNameUnits ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
    return FALSE;
  }
  const detail::SocketFile file(detail::KeyOf(pipe));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(detail::ErrnoToWin32(errno));
    return FALSE;
  }
  auto finish = [&](BOOL ok, DWORD error) {
    close(fd);
    if (!ok) SetLastError(error);
    return ok;
  };
  if (file.ConnectTrusted(fd) != 0) {
    if (errno == EAGAIN) return finish(FALSE, ERROR_SEM_TIMEOUT);
    return finish(FALSE, ERROR_FILE_NOT_FOUND);
  }
  if (!detail::SendControl(fd, detail::kWaitQuery)) return finish(FALSE, ERROR_FILE_NOT_FOUND);
  const auto start = detail::Clock::now();
  bool have_limit = false;
  detail::Clock::time_point deadline = start + std::chrono::seconds(10);  // for the first answer
  char header[detail::kHeader];
  size_t got = 0;
  for (;;) {
    const auto now = detail::Clock::now();
    int wait_ms = -1;
    if (deadline != detail::Clock::time_point::max()) {
      if (now >= deadline) return finish(FALSE, have_limit ? ERROR_SEM_TIMEOUT : ERROR_PIPE_BUSY);
      wait_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) return finish(FALSE, detail::ErrnoToWin32(errno));
    if (ready <= 0) continue;
    const ssize_t n = recv(fd, header + got, sizeof(header) - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return finish(FALSE, ERROR_FILE_NOT_FOUND);  // the last instance went away
    got += static_cast<size_t>(n);
    if (got < sizeof(header)) continue;
    got = 0;
    if (header[0] == detail::kReady) return finish(TRUE, 0);
    if (header[0] == detail::kTimeout && !have_limit) {
      have_limit = true;
      const DWORD limit = timeout == NMPWAIT_USE_DEFAULT_WAIT ? detail::LengthOf(header) : timeout;
      deadline = limit == NMPWAIT_WAIT_FOREVER ? detail::Clock::time_point::max()
                                               : start + std::chrono::milliseconds(limit);
    }
  }
}

BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD, LPDWORD) {
  auto e = detail::EndOf(pipe);
  if (!e) return FALSE;
  if (mode != nullptr && (*mode & ~PIPE_NOWAIT) != PIPE_READMODE_BYTE) {
    SetLastError(ERROR_INVALID_PARAMETER);  // message read mode needs a message pipe
    return FALSE;
  }
  return TRUE;
}

namespace detail {
namespace {

// The error that refuses a transfer on `e` before anything else is looked at, or 0.
DWORD RefusalOf(const PipeEnd& e, bool allowed) {
  if (!allowed) return ERROR_ACCESS_DENIED;
  if (e.state == State::kListening) return ERROR_PIPE_LISTENING;
  if (e.state != State::kConnected || e.disconnected) return ERROR_PIPE_NOT_CONNECTED;
  return 0;
}

// An operation of the calling thread; its OVERLAPPED says pending from now on.
IoOp PendingOp(DWORD size, LPOVERLAPPED overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine, HANDLE event) {
  IoOp op;
  op.size = size;
  op.overlapped = overlapped;
  op.routine = routine;
  op.event = event;
  op.thread = CurrentThreadShared();
  overlapped->Internal = kStatusPending;
  overlapped->InternalHigh = 0;
  return op;
}

// Starts a read: it completes at once from what has arrived, or later on the service thread.
// Returns the error that refuses it, or 0.
DWORD IssueRead(const std::shared_ptr<PipeEnd>& e, LPVOID buffer, DWORD size, LPOVERLAPPED overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE routine, HANDLE event) {
  std::lock_guard<std::mutex> guard(P().lock);
  if (const DWORD refusal = RefusalOf(*e, e->can_read)) return refusal;
  if (e->reads.empty() && Buffered(*e) == 0) {
    Receive(*e);
    ParseControl(*e);
  }
  if (e->disconnected) return ERROR_PIPE_NOT_CONNECTED;
  if (e->reads.empty() && Buffered(*e) == 0 && e->peer_closed) {
    return ERROR_BROKEN_PIPE;  // the other end has closed: fails at once
  }
  IoOp op = PendingOp(size, overlapped, routine, event);
  op.buffer = static_cast<char*>(buffer);
  e->reads.push_back(std::move(op));
  DeliverReads(*e);
  if (!e->reads.empty()) Activate(e);
  return 0;
}

// Starts a write: as much goes out at once as the socket takes, the rest on the service thread.
DWORD IssueWrite(const std::shared_ptr<PipeEnd>& e, LPCVOID buffer, DWORD size, LPOVERLAPPED overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE routine, HANDLE event) {
  std::lock_guard<std::mutex> guard(P().lock);
  if (const DWORD refusal = RefusalOf(*e, e->can_write)) return refusal;
  if (e->peer_closed && e->writes.empty()) {
    Drain(*e);
    return e->disconnected ? ERROR_PIPE_NOT_CONNECTED : ERROR_NO_DATA;
  }
  IoOp op = PendingOp(size, overlapped, routine, event);
  char header[kHeader];
  PutHeader(header, kData, size);
  size_t sent = 0;
  if (e->writes.empty()) {
    // Straight from the caller's buffer; only what the socket does not take now is copied.
    iovec parts[2] = {{header, kHeader}, {const_cast<void*>(buffer), size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = size > 0 ? 2 : 1;
    ssize_t n;
    do {
      n = sendmsg(e->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // The reader went away before any of it went out: it fails at once, as on Windows.
      Drain(*e);
      e->peer_closed = true;
      return e->disconnected ? ERROR_PIPE_NOT_CONNECTED : ERROR_NO_DATA;
    }
    sent = n > 0 ? static_cast<size_t>(n) : 0;
    if (sent == kHeader + size) {
      Complete(op, ERROR_SUCCESS, size);
      return 0;
    }
  }
  op.frame.resize(kHeader + size);
  std::memcpy(op.frame.data(), header, kHeader);
  if (size > 0) std::memcpy(op.frame.data() + kHeader, buffer, size);
  op.sent = sent;
  e->writes.push_back(std::move(op));
  Activate(e);
  return 0;
}

BOOL CheckBuffer(LPOVERLAPPED overlapped, LPCVOID buffer, DWORD size) {
  if (overlapped == nullptr || (buffer == nullptr && size != 0) || size > 0x7FFFFFFFu) {
    SetLastError(overlapped == nullptr || size > 0x7FFFFFFFu ? ERROR_INVALID_PARAMETER : ERROR_NOACCESS);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

bool SyncPipeTransfer(HANDLE handle, bool write, LPVOID buffer, DWORD size, LPDWORD transferred,
                      void* overlapped, BOOL* result) {
  auto e = LookupHandleAs<PipeEnd>(handle);
  if (!e) return false;
  if (transferred != nullptr) *transferred = 0;
  if (overlapped != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    *result = FALSE;
    return true;
  }
  OVERLAPPED ov{};
  if (!CheckBuffer(&ov, buffer, size)) {
    *result = FALSE;
    return true;
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD error = write ? IssueWrite(e, buffer, size, &ov, nullptr, event)
                      : IssueRead(e, buffer, size, &ov, nullptr, event);
  DWORD bytes = 0;
  if (error == 0) {
    WaitForSingleObject(event, INFINITE);  // a plain wait: this is a blocking call
    std::lock_guard<std::mutex> guard(P().lock);
    error = ErrorOf(ov.Internal);
    bytes = static_cast<DWORD>(ov.InternalHigh);
  }
  CloseHandle(event);
  if (transferred != nullptr) *transferred = bytes;
  SetLastError(error);
  *result = error == 0 ? TRUE : FALSE;
  return true;
}

}  // namespace detail

BOOL ReadFileEx(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPOVERLAPPED overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  auto e = detail::EndOf(file);
  if (!e || !detail::CheckBuffer(overlapped, buffer, bytes_to_read)) return FALSE;
  const DWORD error = detail::IssueRead(e, buffer, bytes_to_read, overlapped, routine, nullptr);
  SetLastError(error);
  return error == 0;
}

BOOL WriteFileEx(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPOVERLAPPED overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  auto e = detail::EndOf(file);
  if (!e || !detail::CheckBuffer(overlapped, buffer, bytes_to_write)) return FALSE;
  const DWORD error = detail::IssueWrite(e, buffer, bytes_to_write, overlapped, routine, nullptr);
  SetLastError(error);
  return error == 0;
}

// As on Windows, the answer comes from the OVERLAPPED alone; the handle matters only for a wait.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes_transferred, BOOL wait) {
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONG_PTR status;
  ULONG_PTR bytes;
  {
    std::lock_guard<std::mutex> guard(P().lock);
    status = overlapped->Internal;
    bytes = overlapped->InternalHigh;
  }
  if (status == detail::kStatusPending) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    if (overlapped->hEvent == nullptr) {
      // Waiting needs the operation's event.
      SetLastError(detail::LookupHandle(file) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
      return FALSE;
    }
    WaitForSingleObject(overlapped->hEvent, INFINITE);
    std::lock_guard<std::mutex> guard(P().lock);
    status = overlapped->Internal;
    bytes = overlapped->InternalHigh;
  }
  if (bytes_transferred != nullptr) *bytes_transferred = static_cast<DWORD>(bytes);
  if (status != detail::kStatusSuccess) {
    SetLastError(detail::ErrorOf(status));
    return FALSE;
  }
  return TRUE;
}

}  // namespace win32
