// The serving end of one channel's named pipe.
//
// A ServerBackground2 owns the pipe of a channel: it accepts any number of clients (one
// PIPEINST2 per connected client), reassembles the frames each client writes into requests,
// hands every request to the agent window that registered the request's name, and writes the
// agents' responses back to the client that asked. Everything it does runs on its one thread:
// the accept loop, every completion routine (inside the thread's alertable wait) and its
// message-only window. Its state needs no lock; agents on other threads reach it only through
// window messages, and the records they exchange (ServerRequest, ServerResponse, MonitorEntry)
// change hands with those messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/lock.h"
#include "common/text.h"
#include "ipc/frame.h"
#include "ipc/ipc_message.h"
#include "ipc/reference_counter.h"
#include "platform/win32.h"

namespace ipc {

class ServerBackground2;
class ServerAgent2;

// Messages of the serving end (values above WM_USER).
// To an agent window:
constexpr win32::UINT WM_IPC_SERVER_REQUEST = 0x401;  // posted; wParam ServerRequest*
constexpr win32::UINT WM_IPC_CLIENT_GONE = 0x403;     // sent; wParam PIPEINST2*, lParam pipe
// To the background window:
constexpr win32::UINT WM_IPC_SEND_RESPONSE = 0x404;   // wParam ServerResponse*
constexpr win32::UINT WM_IPC_ADD_MONITOR = 0x406;     // posted; wParam MonitorEntry*
constexpr win32::UINT WM_IPC_REMOVE_MONITOR = 0x407;  // posted; wParam MonitorEntry*
// Sent by an agent window that is closing: the background posts nothing more to it. wParam:
// the agent window.
constexpr win32::UINT WM_IPC_AGENT_CLOSING = 0x40E;
// lParam of a WM_IPC_SEND_RESPONSE that is sent, not posted: the responses still queued for
// the window are written first, so that this one does not overtake them.
constexpr win32::LPARAM kSendResponseInOrder = 1;

// One connected client. Shared between the background thread and the agents' threads through
// references: the instances list holds one, each overlapped read or write in flight one, each
// request being handled one (its ServerRequest, then its ResponseContext, then its final
// ServerResponse), each other ServerResponse on its way one, and a routine that runs one. It is
// deleted at the last release, on whichever thread that happens.
//
// Everything except the count belongs to the background thread.
class PIPEINST2 : public reference_counter {
 public:
  PIPEINST2();
  ~PIPEINST2() override;
  PIPEINST2(const PIPEINST2&) = delete;
  PIPEINST2& operator=(const PIPEINST2&) = delete;

  // Flow control, used from any thread: bytes handed to the background for this client and
  // not yet written. A sender that finds more than kBacklogHigh waits (WaitForRoom) until the
  // background has brought it down to kBacklogLow, so a slow reader cannot make the server
  // buffer without limit.
  static constexpr size_t kBacklogHigh = 4 * 1024 * 1024;
  // The longest request body a client may announce: a longer one closes its connection at
  // once, before any of it is buffered (commands are small; this is far above any of them).
  static constexpr uint32_t kMaxRequestBody = 64 * 1024 * 1024;
  static constexpr size_t kBacklogLow = 1024 * 1024;
  void Queued(size_t bytes);
  void Written(size_t bytes);
  // The client has gone: waiters return, and nobody waits again.
  void CloseFlow();
  bool FlowClosed();
  // True when there is room (or no limit to wait for); false when the client has gone or
  // `stop` (may be null) was set first.
  bool WaitForRoom(win32::HANDLE stop);

  ServerBackground2* owner;  // null until the client is accepted
  win32::HANDLE pipe;        // server end of the client's pipe; null once closed
  // The event fields of both hold this object's address, for the completion routines.
  win32::OVERLAPPED readOverlapped;
  win32::OVERLAPPED writeOverlapped;
  unsigned char readBuffer[kPipeChunkSize];
  FrameReassembler reader;  // received bytes not yet consumed
  FrameWriter writer;       // bytes to write, and the chunk in flight
  win32::DWORD nChunkInFlight;
  // The client's process as the system saw it connect (0 when it could not tell). Set before
  // the first read, never changed: any thread may read it.
  win32::DWORD dwClientProcessId;
  // Names the client for as long as the process runs: never given to another (an address may
  // be, once this record is gone).
  const uint64_t nSerial;

 private:
  CCSWrap m_flowLock;
  size_t m_nBacklog;
  bool m_bFlowClosed;
  win32::HANDLE m_hRoom;  // manual reset; set while there is room
};

// One frame from a client, on its way to the agent that serves its name. Owned by whoever
// holds it: the background's queue, then (through a successful post) the agent.
struct ServerRequest {
  intrusive_ptr<PIPEINST2> instance;  // keeps the client's record while the request lives
  int32_t nRequestId = 0;
  std::string strName;
  std::string strBody;
  ServerAgent2* pAgent = nullptr;  // filled in by the agent window
};

// One response on its way to the background. Deleted by the background window procedure, or
// by the sender when it could not be handed over.
struct ServerResponse {
  intrusive_ptr<PIPEINST2> instance;
  int32_t nRequestId = 0;
  int32_t nResponseCount = 0;  // the end frame's count of data frames sent
  std::string strBody;
  bool bFinal = false;  // true: the end frame of the request
};

// An agent window serving one request name.
struct MonitorEntry {
  win32::HWND hAgentWindow = nullptr;
  std::string strName;
  std::vector<std::string> moreNames;  // added together with strName
};

class ServerBackground2 {
 public:
  // How long to wait before trying again when the pipe instance cannot be created. Tests
  // lower it.
  static std::atomic<win32::DWORD> s_dwCreateRetryMs;
  // Test seam: called on the background thread right after each pipe instance has been
  // created, before it starts to listen.
  using InstanceHook = void (*)(const vt::WString& pipeName);
  static std::atomic<InstanceHook> s_pfnInstanceCreated;

  // Starts a background for the pipe (a full \\.\Pipe\ path) with its window class: runs Run
  // on a new thread and waits until its window exists or could not be made. Returns the
  // window and the thread (the caller closes the handle), or null when there is no window:
  // everything has been freed then. An exclusive background gives up at once (null, with the
  // last error of the attempt, ERROR_ACCESS_DENIED when the name is served elsewhere) when its
  // first instance cannot be the first of its name; another keeps trying.
  static win32::HWND Start(const vt::WString& pipeName, const vt::WString& className,
                           win32::HANDLE* thread, bool exclusive = false);

  ServerBackground2(const vt::WString& pipeName, const vt::WString& className);
  ~ServerBackground2();
  ServerBackground2(const ServerBackground2&) = delete;
  ServerBackground2& operator=(const ServerBackground2&) = delete;

  // The thread body.
  void Run();

 private:
  static win32::DWORD WINAPI ThreadMain(win32::LPVOID self);
  // Creates the next listening instance and starts its overlapped connect. True when the
  // connect is pending; false when a client is connected already (the event is set), or when
  // `retry` is false and the instance could not be created (*pipe is null then).
  bool CreateAndConnectInstance(win32::OVERLAPPED* connect, win32::HANDLE* pipe, bool retry);
  void Accept(win32::HANDLE pipe);
  static void CALLBACK CompletedReadRoutine(win32::DWORD error, win32::DWORD bytes,
                                            win32::LPOVERLAPPED overlapped);
  static void CALLBACK CompletedWriteRoutine(win32::DWORD error, win32::DWORD bytes,
                                             win32::LPOVERLAPPED overlapped);
  bool StartRead(PIPEINST2* instance);
  bool WriteChunk(PIPEINST2* instance, win32::DWORD size);
  void EnqueueRequest(PIPEINST2* instance, const IPCMessageHeader& header, std::string&& body);
  // Hands the queued requests to the agents serving their names. A request whose name nobody
  // serves is dropped, unless `keepUnserved` (a listener has just registered, and the others
  // may be about to): then it stays queued.
  void DispatchIPCMessage(PIPEINST2* instance, bool keepUnserved = false);
  void DisconnectAndClose(PIPEINST2* instance);
  void WriteResponse(ServerResponse* response);
  // Ends (and deletes) a request no listener will answer.
  void EndUnanswered(ServerRequest* request);
  void DropQueuedMessages();
  bool AgentWindowUsable(win32::HWND window) const;
  static win32::LRESULT CALLBACK WndProc(win32::HWND window, win32::UINT message,
                                         win32::WPARAM wParam, win32::LPARAM lParam);
  win32::LRESULT HandleMessage(win32::UINT message, win32::WPARAM wParam, win32::LPARAM lParam);

  vt::WString m_strPipeName;
  vt::WString m_strClassName;
  win32::HWND m_hWnd;
  win32::HANDLE m_hStartedEvent;
  // Where Run hands its window to Start: a variable of Start's own, because from the moment
  // the started event is set this object may be deleted on its thread.
  win32::HWND* m_pStartedWindow;
  bool m_bExclusive;           // the first instance must be the first of its name
  bool m_bListened;            // an instance has been created
  win32::DWORD m_dwStartError; // why an exclusive start gave up
  std::list<intrusive_ptr<PIPEINST2>> m_instances;  // in accept order
  std::map<std::string, win32::HWND> m_monitors;    // byte-wise name order
  std::list<ServerRequest*> m_requests;             // read, not yet handed on
  std::set<win32::HWND> m_closedAgents;             // agent windows that have said goodbye
  int m_nPendingIo;         // overlapped reads and writes in flight
  int m_nNested;            // depth of our own calls that may run sent messages
  bool m_bClosing;          // the window is going: routines only release what they hold
  bool m_bCloseDeferred;    // a WM_CLOSE came while nested; Run closes the window
  bool* m_pbGone;           // Run's flag, set by the destructor
};

// The serving pipe's security attributes: a NULL DACL (everyone may open the pipe) and, where
// the system has them, the low mandatory integrity label (low-integrity processes may open it
// too). Built for one CreateNamedPipeW call; everything is freed with the object.
class PipeSecurityAttributes {
 public:
  PipeSecurityAttributes();
  ~PipeSecurityAttributes();
  PipeSecurityAttributes(const PipeSecurityAttributes&) = delete;
  PipeSecurityAttributes& operator=(const PipeSecurityAttributes&) = delete;

  win32::LPSECURITY_ATTRIBUTES Get() { return &m_attributes; }
  // True when the low integrity label was attached.
  bool HasLowLabel() const { return m_bLowLabel; }

 private:
  win32::SECURITY_ATTRIBUTES m_attributes;
  win32::PSECURITY_DESCRIPTOR m_pDescriptor;  // from the process heap
  win32::PSECURITY_DESCRIPTOR m_pLabel;       // from the SDDL conversion; holds the SACL
  bool m_bLowLabel;
};

}  // namespace ipc
