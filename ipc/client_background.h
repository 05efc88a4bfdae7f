// The client end of one named-pipe connection.
//
// A ClientBackground2 runs on a thread of its own: it connects to the server's pipe, creates a
// hidden message-only window (the background window), keeps one overlapped read and at most one
// overlapped write in flight, and waits alertably for window messages, so that messages and I/O
// completion routines both run on that one thread and its state needs no lock. Client agents of
// the same process hand it requests by posting to its window; it frames them onto the pipe and
// posts each response that comes back to the window of the agent that sent the request. Several
// agents may share one background; when the pipe is lost, every one of them is told.
//
// Once Start has returned a window, the object belongs to its thread: it is destroyed there, with
// its window (when the pipe is lost and no I/O is pending, or when the window is closed).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "ipc/client_messages.h"
#include "ipc/frame.h"
#include "platform/win32.h"

namespace ipc {

class ClientBackground2 {
 public:
  // How long an end frame may wait for the data frames it announces before the end is delivered
  // anyway, and how long a connect waits for a busy pipe. Read when an object is constructed;
  // tests lower them.
  static std::atomic<win32::DWORD> s_dwEndFrameTimeoutMs;  // 60,000
  static std::atomic<win32::DWORD> s_dwPipeBusyWaitMs;     // 5,000

  ClientBackground2(const vt::WString& pipePath, const vt::WString& className);
  ~ClientBackground2();
  ClientBackground2(const ClientBackground2&) = delete;
  ClientBackground2& operator=(const ClientBackground2&) = delete;

  // Starts the thread and waits until it has connected and created the window. Returns the
  // window; null when the thread gave up, in which case the caller destroys the object.
  win32::HWND Start(win32::HINSTANCE instance);

 private:
  // One request that awaits responses. Complete once the end frame has been seen and as many
  // data frames have arrived as it announced.
  struct BackgroundStub {
    int32_t nRequestId = 0;
    win32::HWND hAgentWnd = nullptr;
    int32_t nExpected = 0;
    int32_t nReceived = 0;
    bool bEndSeen = false;
    bool bEndPosted = false;  // the end notice has gone to the agent: it goes once
    bool Complete() const { return bEndSeen && nReceived == nExpected; }
  };

  // What the pipe's overlapped operations write into: the OVERLAPPED blocks and the buffers.
  // It outlives the object when the window is closed with I/O in flight: the thread keeps it
  // until that I/O has ended, so nothing is ever written into freed memory.
  struct PipeIo {
    ClientBackground2* pOwner = nullptr;  // null once the object is gone
    win32::OVERLAPPED ovRead{};           // hEvent: this block, for the completion routines
    win32::OVERLAPPED ovWrite{};
    unsigned char readBuffer[kPipeChunkSize] = {};
    FrameWriter writer;                   // the write stream and the buffer of the chunk in flight
    int nPending = 0;                     // reads and writes issued and not yet completed
  };

  static void __cdecl ThreadMain(void* self);
  void Run();
  void SignalStarted(win32::HWND window);
  static win32::LRESULT CALLBACK WndProc(win32::HWND hwnd, win32::UINT message,
                                         win32::WPARAM wParam, win32::LPARAM lParam);
  static void WINAPI CompletedReadRoutine(win32::DWORD error, win32::DWORD bytes,
                                          win32::LPOVERLAPPED overlapped);
  static void WINAPI CompletedWriteRoutine(win32::DWORD error, win32::DWORD bytes,
                                           win32::LPOVERLAPPED overlapped);

  void OnSendRequest(ClientRequestItem* item);
  void OnReceivedIPCMessage(const IPCMessageHeader& header, std::string&& body);
  void OnEndFrameTimeout(int32_t requestId);
  void OnRegisterWindow(win32::HWND agentWnd);
  void OnUnregisterWindow(win32::HWND agentWnd);
  // Sends instead of posting, for a queue that is full: the agent takes what is still queued
  // first. True when the agent took the message (and, with an item, owns it).
  bool SendInOrder(win32::HWND agentWnd, win32::UINT message, win32::WPARAM wParam);
  // Closes the window when a WM_CLOSE came during a synchronous hand-over. Works from the
  // window handle: the object may be gone.
  static void CloseIfDeferred(win32::HWND hwnd);
  // Gives one agent the disconnect notice.
  void NotifyAgent(win32::HWND agentWnd);
  // Hands a response item to an agent, posted or (when its queue is full) sent; false (item
  // freed, logged at `failLevel`) when that fails.
  bool PostToAgent(win32::HWND agentWnd, win32::UINT message, int32_t requestId,
                   std::string&& body, int failLevel);
  bool IssueRead();
  bool IssueWrite(win32::DWORD bytes);
  void NotifyAgents();
  // Frees the requests still queued for the window (they would be lost with it). Taking
  // messages also runs messages sent to the thread meanwhile, and a sent WM_CLOSE destroys the
  // window and the object: so this works from the window handle alone, and the caller checks
  // that the window still exists before it touches the object again.
  static void DropQueuedRequests(win32::HWND hwnd);
  void DisconnectAndClose();
  void TryClose();

  vt::WString m_strPipePath;
  vt::WString m_strClassName;
  win32::HINSTANCE m_hInstance;
  win32::HWND m_hWnd;
  win32::HANDLE m_hStartEvent;
  win32::HWND* m_phStartWindow;  // where Start takes the window from
  win32::HANDLE m_hPipe;
  PipeIo* m_pIo;               // overlapped blocks, buffers, write stream, pending I/O count
  bool m_bIoHeldByThread;      // from the window's creation on, the thread frees m_pIo
  FrameReassembler m_reader;
  std::map<int32_t, BackgroundStub> m_stubs;
  std::vector<win32::HWND> m_agentWindows;
  win32::DWORD m_dwStatus;
  win32::DWORD m_dwEndFrameTimeoutMs;
  win32::DWORD m_dwPipeBusyWaitMs;
  int m_nNested;           // synchronous hand-overs in progress on the thread
  bool m_bCloseDeferred;   // a WM_CLOSE came during one of them
};

}  // namespace ipc
