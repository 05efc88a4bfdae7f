// The client agent: the per-channel object behind the ipc calls of a client channel.
//
// It serialises request records, gives each request a process-wide id, keeps a stub per
// outstanding request and hands the serialised request to the channel's background worker
// (ClientBackground2). What comes back is either queued in the stub, for a caller that waits and
// fetches it, or handed to the request's onResponse callback on a worker thread. The loss of the
// pipe becomes a one-time disconnect notice, and requests that have ended are forgotten by a
// periodic clean-up. The agent lives on a thread of its own behind a hidden message-only window
// (the agent window) and is destroyed on that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/lock.h"
#include "ipc/agent.h"
#include "ipc/client_messages.h"
#include "ipc/data.h"
#include "ipc/worker_pool.h"
#include "platform/win32.h"

namespace ipc {

// Slot order (after IAgent's destructor and Close): Start, SendRequest, WaitResponse,
// GetResponse, CloseRequest.
class IClientAgent : public IAgent {
 public:
  // Called on a worker thread with an input archive over one response's body.
  typedef std::function<void(iarchive*)> ResponseHandler;
  // Called on the agent's thread, with the request id, when the server has ended the request.
  typedef std::function<void(win32::ULONG_PTR)> EndHandler;

  virtual bool Start(win32::HINSTANCE instance) = 0;
  // The request id (never 0 or 1), or 0 when the request was not sent.
  virtual int SendRequest(const std::string& name, Data* record, ResponseHandler onResponse,
                          EndHandler onEnd) = 0;
  // True when a response is ready to be fetched; timeoutMs -1 waits without limit.
  virtual bool WaitResponse(int requestId, int timeoutMs) = 0;
  // Decodes the oldest queued response into `record`, waiting for one if need be.
  virtual bool GetResponse(int requestId, Data* record) = 0;
  // The caller is done with the request; its record lives on until the request has ended.
  virtual void CloseRequest(int requestId) = 0;
};

class ClientAgent2 : public IClientAgent {
 public:
  typedef std::function<iarchive*(const std::string&)> ReaderFactory;
  typedef std::function<oarchive*()> WriterFactory;
  typedef std::function<void()> DisconnectHandler;

  // The clean-up period. Read when an agent is constructed; tests lower it.
  static std::atomic<win32::DWORD> s_dwCleanIntervalMs;  // 5,000

  ClientAgent2(win32::HWND backgroundWnd, ReaderFactory reader, WriterFactory writer,
               DisconnectHandler onDisconnect, int workerThreads);
  ClientAgent2(const ClientAgent2&) = delete;
  ClientAgent2& operator=(const ClientAgent2&) = delete;

  // IAgent. With a window, posts WM_CLOSE to it; the agent destroys itself on its thread.
  // Called from any other thread than the agent's own and its workers', it then waits for that
  // thread to end, handling the messages other threads send to the caller meanwhile; so once
  // it returns, no code of the agent runs any more. From inside one of the agent's callbacks
  // it returns at once. An agent that never got a window is destroyed at once.
  void Close() override;

  // IClientAgent.
  bool Start(win32::HINSTANCE instance) override;
  int SendRequest(const std::string& name, Data* record, ResponseHandler onResponse,
                  EndHandler onEnd) override;
  bool WaitResponse(int requestId, int timeoutMs) override;
  bool GetResponse(int requestId, Data* record) override;
  void CloseRequest(int requestId) override;

  // The agent window (null until Start has created it).
  win32::HWND Window() const { return m_hWnd; }

 protected:
  // Only the agent itself deletes itself, on its own thread.
  ~ClientAgent2() override;

 private:
  struct RequestStub {
    int32_t nRequestId = 0;
    std::string strName;
    std::deque<std::string> responses;  // bodies not yet fetched, oldest first
    // With onResponse: bodies not yet handed to it, oldest first. One worker at a time hands
    // them over (bDelivering), so the calls of one request never overlap and keep the order
    // in which the responses arrived.
    std::deque<std::string> deliveries;
    bool bDelivering = false;
    ResponseHandler onResponse;
    EndHandler onEnd;
    win32::BYTE bHasResponse = 0;
    win32::BYTE bClosed = 0;
    win32::BYTE bEnded = 0;
    win32::LONG nInFlight = 0;  // received and not yet consumed
    // Events of the callers blocked in WaitResponse on this request, set at every change a
    // waiter looks for (a response queued, the end, the last response consumed).
    std::vector<win32::HANDLE> waiters;
    bool Finished() const { return bEnded != 0 && nInFlight == 0; }
  };
  // Wakes the request's waiters; under m_lock.
  static void WakeWaiters(RequestStub& stub);

  static win32::DWORD WINAPI ThreadMain(win32::LPVOID self);
  void Run();
  // Runs on the agent thread until the window is gone; the agent may be destroyed inside.
  static void MessageLoop(win32::HWND hwnd);
  static win32::LRESULT CALLBACK WndProc(win32::HWND hwnd, win32::UINT message,
                                         win32::WPARAM wParam, win32::LPARAM lParam);
  static void HandleResponseItem(void* item);
  static void DiscardResponseItem(void* item);
  void OnResponse(ClientResponseItem* item);
  void OnResponseEnd(ClientResponseItem* item);
  void OnDisconnected();
  void OnCleanTimer();
  void OnClose();
  // Handles, in order, the responses and end notices still queued for the window: a notice the
  // background had to send synchronously (its post found the queue full) comes after them.
  void TakeQueuedResponses();
  // Frees the response items still queued for the window (they would be lost with it).
  static void DropQueuedResponses(win32::HWND hwnd);
  // Whether the background's pipe counts as connected: its window exists and no disconnect
  // notice has reached this agent.
  bool BackgroundConnected();

  WorkerPool m_pool;
  std::map<int32_t, RequestStub> m_stubs;
  CCSWrap m_lock;  // re-entrant: guards m_stubs and every stub in it
  ReaderFactory m_fnReader;
  WriterFactory m_fnWriter;
  DisconnectHandler m_fnOnDisconnect;
  win32::HANDLE m_hStartedEvent;
  win32::HANDLE m_hThread;  // the agent thread, until Close takes it to wait for it
  win32::HWND m_hWnd;
  win32::HINSTANCE m_hInstance;
  win32::HANDLE m_hDisconnectEvent;
  win32::HWND m_hBackgroundWnd;
  volatile win32::LONG m_nDisconnected;
  bool m_bRegistered;  // agent thread only: the background knows the window
  bool m_bCloseWanted;  // agent thread only: a close to carry out from the message loop
  int m_nNested;        // agent thread only: TakeQueuedResponses is running
  win32::DWORD m_dwCleanIntervalMs;

  // One counter for every agent of the process; the first request gets id 2.
  static volatile win32::LONG s_nLastRequestId;
};

}  // namespace ipc
