// The application-facing half of a channel's serving end.
//
// The application registers request listeners by request name. The agent tells its
// ServerBackground2 which names it serves, receives each request at its window, turns the body
// into a typed record (RequestTypeRegistry, an input archive) and calls the listener on a
// worker thread. The listener, or whoever it hands the request to, answers through
// SendResponse; a cleanup thread ends every request whose handler side has let go of it (its
// open and extra counts both 0) by sending the end frame the client waits for.
//
// Threads: the application's (Start, Close, listeners added and removed, usually
// SendResponse), the agent's window thread, the cleanup thread and the worker pool's threads
// (the listeners). The pending table and the listener table each have a lock; the context
// counters are interlocked. Everything that goes to the background goes through its window.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "common/lock.h"
#include "ipc/agent.h"
#include "ipc/data.h"
#include "ipc/reference_counter.h"
#include "ipc/server_background.h"
#include "ipc/worker_pool.h"
#include "platform/win32.h"

namespace ipc {

class ServerAgent2;

// One request being handled. Created by the agent before the listener is called; deleted by
// TerminateResponse once the handler side has brought both counts to 0 (never touch it after
// that). The counters change only through the helpers of server_response.h, which end the
// request at once when its last claim goes.
struct ResponseContext {
  ResponseContext(intrusive_ptr<PIPEINST2> client, int32_t requestId, ServerAgent2* owner)
      : instance(std::move(client)),
        nRequestId(requestId),
        pAgent(owner),
        nOpenCount(1),
        nExtraCount(0),
        nResponseCount(0),
        nAlive(1) {}
  ResponseContext(const ResponseContext&) = delete;
  ResponseContext& operator=(const ResponseContext&) = delete;

  intrusive_ptr<PIPEINST2> instance;  // the client: where the responses go
  int32_t nRequestId;
  ServerAgent2* pAgent;                // whose TerminateResponse ends it
  volatile win32::LONG nOpenCount;     // 1 until the listener's side is done with it
  volatile win32::LONG nExtraCount;    // further holders on the handler side
  volatile win32::LONG nResponseCount; // data frames sent; carried by the end frame
  volatile win32::LONG nAlive;         // 0 once the client has gone
};

// (context, request record): the record is deleted when the listener returns; the context
// lives until the request has ended.
using RequestListener = std::function<void(ResponseContext*, Data*)>;
using IArchiveFactory = std::function<iarchive*(const std::string&)>;
using OArchiveFactory = std::function<oarchive*()>;
// Called with the pipe handle of a client that went away.
using DisconnectCallback = std::function<void(void*)>;
// Called with the client's key (ResponseHold::ClientKey of its requests) when it went away.
using ClientGoneCallback = std::function<void(uint64_t)>;

class IServerAgent : public IAgent {
 public:
  virtual bool Start() = 0;
  virtual bool AddRequestListener(const std::string& name, RequestListener listener) = 0;
  // Several names at once: the background starts serving all of them together, so that no
  // client request finds some of a server's names served and another not yet.
  virtual bool AddRequestListeners(std::vector<std::pair<std::string, RequestListener>> listeners) = 0;
  virtual bool RemoveRequestListener(const std::string& name) = 0;
  virtual bool SendResponse(ResponseContext* context, Data* response) = 0;
  virtual bool TerminateResponse(ResponseContext* context) = 0;
  // Also told when a client goes (after its requests read as gone), with the client's key:
  // for a server that keeps something per client. Set before clients connect.
  virtual void SetClientGoneCallback(ClientGoneCallback callback) = 0;
};

// The request records the agent can decode: one process-wide table from request name to a
// function that makes an empty record of the type registered for it.
class RequestTypeRegistry {
 public:
  using Factory = std::function<Data*()>;
  static RequestTypeRegistry& Instance();

  // Registers (or replaces) the type of a request name.
  void Register(const std::string& name, Factory factory);
  // False when the name was not registered.
  bool Unregister(const std::string& name);
  // A new empty record for the name (the caller owns it), or null when it is not registered.
  Data* Create(const std::string& name) const;

 private:
  RequestTypeRegistry() = default;
  mutable CCSWrap m_lock;
  std::map<std::string, Factory> m_entries;
};

// Registers T (an ipc::Data with a default constructor) as the record of requests `name`.
template <class T>
void RegisterRequestType(const std::string& name) {
  RequestTypeRegistry::Instance().Register(name, [] { return static_cast<Data*>(new T); });
}

class ServerAgent2 : public IServerAgent {
 public:
  // Period of the sweep that ends finished requests (5,000 ms). A request ends as its last claim
  // is given up through the helpers of server_response.h (EndIfFinished); the sweep is the
  // backstop. Tests may change it.
  static std::atomic<win32::DWORD> s_dwCleanupIntervalMs;

  // Starts the worker pool (`workerThreads` threads running HandleReqMsg). With
  // `inOrderPerClient`, the requests of one client reach the listeners one at a time, in the
  // order they arrived (those of different clients side by side); otherwise any worker takes
  // the next request, whoever sent it.
  ServerAgent2(win32::HWND background, IArchiveFactory makeReader, OArchiveFactory makeWriter,
               DisconnectCallback onDisconnect, int workerThreads, bool inOrderPerClient = false);
  ~ServerAgent2() override;
  ServerAgent2(const ServerAgent2&) = delete;
  ServerAgent2& operator=(const ServerAgent2&) = delete;

  void Close() override;
  bool Start() override;
  bool AddRequestListener(const std::string& name, RequestListener listener) override;
  bool AddRequestListeners(std::vector<std::pair<std::string, RequestListener>> listeners) override;
  bool RemoveRequestListener(const std::string& name) override;
  bool SendResponse(ResponseContext* context, Data* response) override;
  bool TerminateResponse(ResponseContext* context) override;
  void SetClientGoneCallback(ClientGoneCallback callback) override;

  // Blocks while more than PIPEINST2::kBacklogHigh bytes of the request's client are waiting
  // to be written, until the background has written them down to kBacklogLow. False when the
  // client has gone or the agent is closing: sending more is pointless then.
  bool WaitForRoom(ResponseContext* context);

  // Ends the pending request (client, requestId) now if `context` is still its record and no
  // claim is left on it; called by whoever gave up a claim that left its count at 0. Several
  // releasers may call it for one request: the first to take it from the pending table ends
  // it, and the others find it gone (the context pointer is only compared, never read, until
  // it has been found in the table).
  void EndIfFinished(const PIPEINST2* client, int32_t requestId, ResponseContext* context);

  // The agent's window (null before Start, or when it could not be made).
  win32::HWND Window() const { return m_hWnd; }

 private:
  // Pending requests, by client and request id: two clients may use the same id at once, and
  // a client that reuses an id keeps both requests.
  using PendingKey = std::pair<const PIPEINST2*, int32_t>;

  static void __cdecl RunThunk(void* self);
  void Run();
  static win32::DWORD WINAPI CleanupThreadMain(win32::LPVOID self);
  void CleanupThread();
  // Tells the clean-up thread to stop and waits for it (once; later calls find no thread).
  void StopCleanupThread();
  void HandleReqMsg(void* item);
  // In order per client: queues the request behind the client's others, and hands the client
  // to a worker unless one has it.
  bool QueueForClient(ServerRequest* request);
  // A worker's turn with one client: its queued requests, one by one, until none is left.
  void ServeClient(void* token);
  // Ends the requests still queued per client (the agent is going).
  void EndQueuedForClients();
  // Ends a request that no listener will see: an end frame with no responses.
  void EndUnserved(ServerRequest* request);
  void OnClosing();
  bool PostToBackground(win32::UINT message, void* record);
  // Hands a response to the background window, counting its frame into its client's backlog
  // (and back out when the background did not take it, in which case the caller still owns it).
  enum class HandOver { kPosted, kSent, kFailed };
  HandOver HandToBackground(win32::HWND background, ServerResponse* response, win32::DWORD* postError);
  static win32::LRESULT CALLBACK WndProc(win32::HWND window, win32::UINT message,
                                         win32::WPARAM wParam, win32::LPARAM lParam);

  volatile win32::LONG m_nStop;
  std::multimap<PendingKey, ResponseContext*> m_pending;
  CCSWrap m_lock;  // the pending table
  win32::HWND m_hWnd;
  win32::HWND m_hBackground;
  win32::HANDLE m_hStartedEvent;
  win32::HANDLE m_hCleanupThread;
  win32::HANDLE m_hStopEvent;  // wakes the cleanup thread at Close
  WorkerPool m_pool;
  std::map<std::string, RequestListener> m_listeners;
  CCSWrap m_listenerLock;  // the listener table: workers read it while it changes
  IArchiveFactory m_makeReader;
  OArchiveFactory m_makeWriter;
  DisconnectCallback m_onDisconnect;
  ClientGoneCallback m_onClientGone;  // agent window thread only, once clients connect
  const bool m_bInOrder;
  struct ClientQueue {
    std::deque<ServerRequest*> requests;
    bool served = false;  // a worker has it
  };
  std::map<uint64_t, ClientQueue> m_clientQueues;  // by PIPEINST2::nSerial
  CCSWrap m_clientQueueLock;
};

}  // namespace ipc
