#include "ipc/client_background.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "ipc/channel_common.h"
#include "suite/log/log.h"

using namespace win32;

namespace ipc {

std::atomic<DWORD> ClientBackground2::s_dwEndFrameTimeoutMs{60000};
std::atomic<DWORD> ClientBackground2::s_dwPipeBusyWaitMs{5000};

namespace {

// For the "%x" of log lines that name an object by its address.
unsigned AddressOf(const void* object) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(object));
}

// How long a thread whose window was closed with I/O in flight waits for that I/O to end.
constexpr DWORD kIoDrainLimitMs = 2000;

}  // namespace

ClientBackground2::ClientBackground2(const vt::WString& pipePath, const vt::WString& className)
    : m_strPipePath(pipePath),
      m_strClassName(className),
      m_hInstance(nullptr),
      m_hWnd(nullptr),
      m_hStartEvent(nullptr),
      m_phStartWindow(nullptr),
      m_hPipe(nullptr),
      m_pIo(new PipeIo),
      m_bIoHeldByThread(false),
      m_dwStatus(BACKGROUND_STATUS_DISCONNECTED),
      m_dwEndFrameTimeoutMs(s_dwEndFrameTimeoutMs),
      m_dwPipeBusyWaitMs(s_dwPipeBusyWaitMs),
      m_nNested(0),
      m_bCloseDeferred(false) {
  WriteLog("ClientBackground2::ClientBackground2", __LINE__, 1, TEXT("[ClientBackground2] 创建"));
}

ClientBackground2::~ClientBackground2() {
  m_stubs.clear();
  m_agentWindows.clear();
  // Closing the pipe ends any read or write still in flight. Their completions find no owner;
  // the thread waits for them before it frees the I/O block.
  m_pIo->pOwner = nullptr;
  if (m_hPipe != nullptr) {
    CloseHandle(m_hPipe);
    m_hPipe = nullptr;
  }
  if (!m_bIoHeldByThread) delete m_pIo;
  WriteLog("ClientBackground2::~ClientBackground2", __LINE__, 1, TEXT("[ClientBackground2] 释放"));
}

HWND ClientBackground2::Start(HINSTANCE instance) {
  m_hInstance = instance;
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (started == nullptr) return nullptr;
  // The window comes back through this local: once the thread has signalled, the object may
  // already be gone (a pipe lost at once destroys it on its own thread).
  HWND window = nullptr;
  m_hStartEvent = started;
  m_phStartWindow = &window;
  if (_beginthread(&ClientBackground2::ThreadMain, 0, this) == static_cast<uintptr_t>(-1)) {
    m_hStartEvent = nullptr;
    m_phStartWindow = nullptr;
    CloseHandle(started);
    return nullptr;
  }
  WaitForSingleObject(started, INFINITE);
  CloseHandle(started);
  return window;
}

void __cdecl ClientBackground2::ThreadMain(void* self) { static_cast<ClientBackground2*>(self)->Run(); }

void ClientBackground2::SignalStarted(HWND window) {
  HANDLE started = m_hStartEvent;
  *m_phStartWindow = window;
  m_hStartEvent = nullptr;
  m_phStartWindow = nullptr;
  SetEvent(started);  // from here on the creator may destroy the object if there is no window
}

void ClientBackground2::Run() {
  // 1-2. Connect, retrying while every instance of the pipe is busy.
  for (;;) {
    m_hPipe = CreateFileW(m_strPipePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (m_hPipe != INVALID_HANDLE_VALUE) break;
    m_hPipe = nullptr;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_BUSY) {
      WriteLog("ClientBackground2::Run", __LINE__, 1, TEXT("[ClientBackground2] 管道实例全忙，等待%d毫秒"),
               static_cast<int>(m_dwPipeBusyWaitMs));
      if (WaitNamedPipeW(m_strPipePath.c_str(), m_dwPipeBusyWaitMs)) continue;
      SignalStarted(nullptr);
      return;
    }
    WriteLog("ClientBackground2::Run", __LINE__, 4,
             TEXT("[ClientBackground2] CreateFile产生异常错误，退出创建流程:0x%x"), error);
    SignalStarted(nullptr);
    return;
  }

  // 3. Byte read mode.
  DWORD mode = PIPE_READMODE_BYTE;
  if (!SetNamedPipeHandleState(m_hPipe, &mode, nullptr, nullptr)) {
    WriteLog("ClientBackground2::Run", __LINE__, 4,
             TEXT("[ClientBackground2] SetNamedPipeHandleState调用失败，lastError值为%d"),
             static_cast<int>(GetLastError()));
    SignalStarted(nullptr);
    return;
  }

  // 4. The window class, once per instance.
  if (!EnsureWindowClass(m_hInstance, m_strClassName, &ClientBackground2::WndProc)) {
    WriteLog("ClientBackground2::Run", __LINE__, 4, TEXT("[ClientBackground2] 注册窗口类失败"));
    SignalStarted(nullptr);
    return;
  }

  // 5-6. The window.
  const HWND hwnd = CreateWindowExW(0, m_strClassName.c_str(), nullptr, 0, 0, 0, 0, 0,
                                    HWND_MESSAGE, nullptr, m_hInstance, nullptr);
  if (hwnd == nullptr) {
    WriteLog("ClientBackground2::Run", __LINE__, 4, TEXT("[ClientBackground2] 窗口创建失败"));
    SignalStarted(nullptr);
    return;
  }
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  PipeIo* const io = m_pIo;
  io->pOwner = this;
  m_bIoHeldByThread = true;
  m_dwStatus = BACKGROUND_STATUS_CONNECTED;
  WriteLog("ClientBackground2::Run", __LINE__, 2, TEXT("ClientBackground2 BACKGROUND_STATUS_CONNECTED"));
  m_hWnd = hwnd;
  SignalStarted(hwnd);

  // 7. The first read. A pipe that cannot even be read from is lost already.
  if (!IssueRead()) DisconnectAndClose();

  // 8. Wait alertably for messages; completion routines run inside the wait. The wait set is
  // one event that is never signalled. From the moment the window is gone the object is too:
  // the thread then takes its remaining messages, up to the quit message, and lets the I/O that
  // was still in flight end (its completions find no owner) before it frees the I/O block.
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  MSG msg;
  bool quit = false;
  while (!quit && never != nullptr && IsWindow(hwnd)) {
    const DWORD result = MsgWaitForMultipleObjectsEx(
        1, &never, INFINITE, QS_POSTMESSAGE | QS_TIMER | QS_SENDMESSAGE, MWMO_ALERTABLE);
    if (result == WAIT_OBJECT_0 + 1) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          quit = true;
          break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    } else if (result != WAIT_IO_COMPLETION) {
      break;
    }
    // Completion routines and messages are where a hand-over may have put a close off.
    if (!quit) CloseIfDeferred(hwnd);
  }
  if (!quit && IsWindow(hwnd)) {
    // The wait itself failed: close down as if the window had been closed.
    DestroyWindow(hwnd);
  }
  while (!quit && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (never != nullptr) CloseHandle(never);

  const DWORD started = GetTickCount();
  while (io->nPending > 0) {
    const DWORD spent = GetTickCount() - started;
    if (spent >= kIoDrainLimitMs) break;
    SleepEx(kIoDrainLimitMs - spent, TRUE);
  }
  // I/O that has still not ended keeps its block: a late completion must find memory it owns.
  if (io->nPending == 0) delete io;
}

void ClientBackground2::CloseIfDeferred(HWND hwnd) {
  auto* self = reinterpret_cast<ClientBackground2*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr || !self->m_bCloseDeferred || self->m_nNested > 0) return;
  self->m_bCloseDeferred = false;
  SendMessageW(hwnd, WM_CLOSE, reinterpret_cast<WPARAM>(hwnd), 0);  // may destroy the object
}

LRESULT CALLBACK ClientBackground2::WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<ClientBackground2*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) {
    // A window without its object (being made or being destroyed) is no working background.
    if (message == WM_IPC_QUERY_STATUS) return static_cast<LRESULT>(BACKGROUND_STATUS_DISCONNECTED);
    if (message == WM_IPC_SEND_REQUEST) delete reinterpret_cast<ClientRequestItem*>(wParam);
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  switch (message) {
    case WM_IPC_SEND_REQUEST:
      // May lose the pipe and destroy the window (and the object) on the way.
      self->OnSendRequest(reinterpret_cast<ClientRequestItem*>(wParam));
      return DefWindowProcW(hwnd, message, 0, lParam);
    case WM_IPC_QUERY_STATUS:
      return static_cast<LRESULT>(self->m_dwStatus);
    case WM_IPC_CLEAN_REQUEST:
      self->m_stubs.erase(static_cast<int32_t>(wParam));
      break;
    case WM_IPC_REGISTER_WND:
      self->OnRegisterWindow(reinterpret_cast<HWND>(wParam));
      break;
    case WM_IPC_UNREGISTER_WND:
      self->OnUnregisterWindow(reinterpret_cast<HWND>(wParam));
      break;
    case WM_TIMER:
      self->OnEndFrameTimeout(static_cast<int32_t>(wParam));
      break;
    case WM_CLOSE:
      if (self->m_nNested > 0) {
        // Inside a synchronous hand-over that goes on using this object: the thread closes
        // the window once that has returned.
        self->m_bCloseDeferred = true;
        return 0;
      }
      DropQueuedRequests(hwnd);
      break;  // the default processing destroys the window
    case WM_NCDESTROY:
      WriteLog("ClientBackground2::WndProc", __LINE__, 2, TEXT("[ClientBackground2] 收到WM_NCDESTROY消息"));
      // The window lets go of its object first: taking the queued requests below also runs
      // messages sent from other threads (a channel's close sends WM_CLOSE), and one of them
      // must not find the object, or it destroys the window again and the object twice.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      PostQuitMessage(0);
      DropQueuedRequests(hwnd);  // posted while the window was being destroyed
      // Agents still registered were never told that the pipe is gone (the window was closed
      // from outside): tell them now, or their waits would never end.
      self->NotifyAgents();
      delete self;
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// ---- requests ----------------------------------------------------------------------------

void ClientBackground2::OnSendRequest(ClientRequestItem* raw) {
  std::unique_ptr<ClientRequestItem> item(raw);
  if (!item) return;
  WriteLog("ClientBackground2::WndProc", __LINE__, 1,
           TEXT("[ClientBackground2] 收到WM_IPC_SEND_REQUEST消息(id:%d name:%S),当前stub数量:%d,当前窗口:%x"),
           item->nRequestId, item->strName.c_str(), static_cast<int>(m_stubs.size()), AddressOf(this));
  if (m_hPipe == nullptr) {
    WriteLog("ClientBackground2::WndProc", __LINE__, 4,
             TEXT("[ClientBackground2] 管道已断开，请求(id:%d name:%S)未发送"), item->nRequestId,
             item->strName.c_str());
    return;
  }
  IPCMessageHeader header;
  header.byOneWay = item->byOneWay;
  header.nRequestId = item->nRequestId;
  if (!header.SetName(item->strName)) {
    WriteLog("ClientBackground2::WndProc", __LINE__, 4,
             TEXT("[ClientBackground2] 请求名称超过23个字符(id:%d name:%S)，未发送"), item->nRequestId,
             item->strName.c_str());
    return;
  }
  if (item->byOneWay == 0) {
    if (m_stubs.count(item->nRequestId) != 0) {
      WriteLog("ClientBackground2::WndProc", __LINE__, 4,
               TEXT("[ClientBackground2] IPCMessage (ID:%d name:%S) 产生冲突,当前stub数量:%d"),
               item->nRequestId, item->strName.c_str(), static_cast<int>(m_stubs.size()));
      return;
    }
    BackgroundStub stub;
    stub.nRequestId = item->nRequestId;
    stub.hAgentWnd = item->hAgentWnd;
    m_stubs[item->nRequestId] = stub;
  }
  if (!m_pIo->writer.Append(header, item->strBody)) {  // logged by the writer
    if (item->byOneWay == 0) m_stubs.erase(item->nRequestId);
    return;
  }
  item.reset();
  const DWORD chunk = m_pIo->writer.StartChunk();
  if (chunk != 0 && !IssueWrite(chunk)) DisconnectAndClose();
}

void ClientBackground2::OnRegisterWindow(HWND agentWnd) {
  if (m_dwStatus != BACKGROUND_STATUS_CONNECTED) {
    // The agents were told already; this one comes late and learns it at once.
    NotifyAgent(agentWnd);
    return;
  }
  m_agentWindows.push_back(agentWnd);
}

void ClientBackground2::OnUnregisterWindow(HWND agentWnd) {
  m_agentWindows.erase(std::remove(m_agentWindows.begin(), m_agentWindows.end(), agentWnd),
                       m_agentWindows.end());
  // The agent is going: nothing more is posted to its window, so that no response item can be
  // left in the queue of a window that is being destroyed.
  for (auto it = m_stubs.begin(); it != m_stubs.end();) {
    if (it->second.hAgentWnd == agentWnd) {
      KillTimer(m_hWnd, static_cast<UINT_PTR>(static_cast<uint32_t>(it->first)));
      it = m_stubs.erase(it);
    } else {
      ++it;
    }
  }
}

void ClientBackground2::DropQueuedRequests(HWND hwnd) {
  MSG msg;
  while (PeekMessageW(&msg, hwnd, WM_IPC_SEND_REQUEST, WM_IPC_SEND_REQUEST, PM_REMOVE)) {
    delete reinterpret_cast<ClientRequestItem*>(msg.wParam);
  }
}

// ---- pipe I/O ----------------------------------------------------------------------------

bool ClientBackground2::IssueRead() {
  PipeIo& io = *m_pIo;
  ++io.nPending;
  io.ovRead = OVERLAPPED{};
  io.ovRead.hEvent = &io;
  if (m_hPipe != nullptr &&
      ReadFileEx(m_hPipe, io.readBuffer, kPipeChunkSize, &io.ovRead, &ClientBackground2::CompletedReadRoutine)) {
    return true;
  }
  --io.nPending;
  WriteLog("ClientBackground2::IssueRead", __LINE__, 4,
           TEXT("[IPC] Readfile from server pipe failed. Errorcode: %d."), static_cast<int>(GetLastError()));
  return false;
}

bool ClientBackground2::IssueWrite(DWORD bytes) {
  PipeIo& io = *m_pIo;
  ++io.nPending;
  io.ovWrite = OVERLAPPED{};
  io.ovWrite.hEvent = &io;
  if (m_hPipe != nullptr && WriteFileEx(m_hPipe, io.writer.ChunkData(), bytes, &io.ovWrite,
                                        &ClientBackground2::CompletedWriteRoutine)) {
    return true;
  }
  --io.nPending;
  WriteLog("ClientBackground2::IssueWrite", __LINE__, 4,
           TEXT("[IPC] WriteFile to server pipe failed. Errorcode: %d."), static_cast<int>(GetLastError()));
  return false;
}

void WINAPI ClientBackground2::CompletedReadRoutine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  auto* io = static_cast<PipeIo*>(overlapped->hEvent);
  --io->nPending;
  ClientBackground2* self = io->pOwner;
  if (self == nullptr) return;  // the background is gone; its thread only waits for its I/O
  try {
    if (self->m_hPipe == nullptr) {  // the pipe was given up while this read was in flight
      self->TryClose();
      return;
    }
    if (error != ERROR_SUCCESS || bytes == 0) {
      WriteLog("ClientBackground2::CompletedReadRoutine", __LINE__, 2,
               TEXT("[ClientBackground2] 读取管道结束，错误码:%d，字节数:%d"), static_cast<int>(error),
               static_cast<int>(bytes));
      self->DisconnectAndClose();
      return;
    }
    const bool framed = self->m_reader.Feed(
        io->readBuffer, bytes, [self](const IPCMessageHeader& header, std::string&& body) {
          self->OnReceivedIPCMessage(header, std::move(body));
        });
    if (!framed || !self->IssueRead()) self->DisconnectAndClose();
  } catch (const std::exception&) {
    WriteLog("ClientBackground2::CompletedReadRoutine", __LINE__, 4, TEXT("Client read OverLap is bad pointer!"));
    // No further read: the stream can no longer be trusted, so the connection ends here and
    // the agents are told, rather than leaving a connection that silently reads nothing.
    self->DisconnectAndClose();
  }
}

void WINAPI ClientBackground2::CompletedWriteRoutine(DWORD error, DWORD, LPOVERLAPPED overlapped) {
  auto* io = static_cast<PipeIo*>(overlapped->hEvent);
  --io->nPending;
  ClientBackground2* self = io->pOwner;
  if (self == nullptr) return;
  try {
    if (self->m_hPipe == nullptr) {
      self->TryClose();
      return;
    }
    if (error != ERROR_SUCCESS) {
      WriteLog("ClientBackground2::CompletedWriteRoutine", __LINE__, 4,
               TEXT("[ClientBackground2] 写入管道失败，错误码:%d"), static_cast<int>(error));
      self->DisconnectAndClose();
      return;
    }
    const DWORD next = io->writer.CompleteChunk();
    if (next != 0 && !self->IssueWrite(next)) self->DisconnectAndClose();
  } catch (const std::exception&) {
    WriteLog("ClientBackground2::CompletedWriteRoutine", __LINE__, 4, TEXT("Client write OverLap is bad pointer!"));
    self->DisconnectAndClose();
  }
}

// ---- responses ---------------------------------------------------------------------------

bool ClientBackground2::SendInOrder(HWND agentWnd, UINT message, WPARAM wParam) {
  if (!IsWindow(agentWnd)) return false;
  // The agent's thread is not blocked on this one (it only ever sends to the background with
  // messages of its own, which are handled while this send waits), so the send returns once
  // the agent has caught up, or fails when its window goes. Meanwhile this thread reads no
  // more of the pipe: a sender that outruns the agent is held back instead of losing messages.
  ++m_nNested;
  const bool taken = SendMessageW(agentWnd, message, wParam, kDeliverInOrder) != 0;
  --m_nNested;
  return taken;
}

bool ClientBackground2::PostToAgent(HWND agentWnd, UINT message, int32_t requestId, std::string&& body,
                                    int failLevel) {
  auto* item = new ClientResponseItem;
  item->nRequestId = requestId;
  item->strBody = std::move(body);
  if (PostMessageW(agentWnd, message, reinterpret_cast<WPARAM>(item), 0)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_NOT_ENOUGH_QUOTA) {
    WriteLog("ClientBackground2::OnReceivedIPCMessage", __LINE__, 1,
             TEXT("[ClientBackground2] 代理窗口的消息队列已满，请求%d的消息改为同步送达"), requestId);
    if (SendInOrder(agentWnd, message, reinterpret_cast<WPARAM>(item))) return true;
  }
  WriteLog("ClientBackground2::OnReceivedIPCMessage", __LINE__, failLevel,
           TEXT("[ClientBackground2] PostMessage调用返回失败，LastError值为%d"), static_cast<int>(error));
  delete item;
  return false;
}

void ClientBackground2::OnReceivedIPCMessage(const IPCMessageHeader& header, std::string&& body) {
  auto it = m_stubs.find(header.nRequestId);
  if (it == m_stubs.end()) {
    WriteLog("ClientBackground2::OnReceivedIPCMessage", __LINE__, 4, TEXT("[ClientBackground2] 不知道如何处理消息"));
    return;
  }
  BackgroundStub& stub = it->second;
  const UINT_PTR timerId = static_cast<UINT_PTR>(static_cast<uint32_t>(header.nRequestId));
  if (header.byDataFrame == 0) {
    // The end frame.
    if (stub.bEndPosted) {
      WriteLog("ClientBackground2::OnReceivedIPCMessage", __LINE__, 4,
               TEXT("[ClientBackground2] 请求%d的结束帧重复，已忽略"), header.nRequestId);
      return;
    }
    stub.nExpected = header.nResponseCount;
    stub.bEndSeen = true;
    if (!stub.Complete()) {
      // Data frames are still owed: wait for them, but not for ever.
      SetTimer(m_hWnd, timerId, m_dwEndFrameTimeoutMs, nullptr);
      return;
    }
    if (!IsWindow(stub.hAgentWnd)) {
      WriteLog("ClientBackground2::OnReceivedIPCMessage", __LINE__, 4,
               TEXT("[ClientBackground2] PostMessage的目标窗口不存在"));
      return;
    }
    stub.bEndPosted = true;
    PostToAgent(stub.hAgentWnd, WM_IPC_RESPONSE_END, header.nRequestId, std::move(body), 4);
    return;
  }

  // A data frame.
  ++stub.nReceived;
  if (!IsWindow(stub.hAgentWnd)) {
    WriteLog("ClientBackground2::OnReceivedIPCMessage", __LINE__, 4,
             TEXT("[ClientBackground2] PostMessage的目标窗口不存在"));
    return;
  }
  const HWND agentWnd = stub.hAgentWnd;
  PostToAgent(agentWnd, WM_IPC_RESPONSE, header.nRequestId, std::move(body), 4);
  // A synchronous hand-over lets the agent's own messages run meanwhile (its unregistering
  // erases its stubs): the stub is looked up again.
  it = m_stubs.find(header.nRequestId);
  if (it == m_stubs.end()) return;
  if (it->second.Complete() && !it->second.bEndPosted) {
    // The last data frame the end frame was waiting for: the response above, then the end.
    KillTimer(m_hWnd, timerId);
    it->second.bEndPosted = true;
    PostToAgent(agentWnd, WM_IPC_RESPONSE_END, header.nRequestId, std::string(), 4);
  }
}

void ClientBackground2::OnEndFrameTimeout(int32_t requestId) {
  KillTimer(m_hWnd, static_cast<UINT_PTR>(static_cast<uint32_t>(requestId)));
  auto it = m_stubs.find(requestId);
  if (it == m_stubs.end() || it->second.bEndPosted) return;
  it->second.bEndPosted = true;
  PostToAgent(it->second.hAgentWnd, WM_IPC_RESPONSE_END, requestId, std::string(), 8);
}

// ---- losing the pipe ---------------------------------------------------------------------

void ClientBackground2::NotifyAgent(HWND agentWnd) {
  if (PostMessageW(agentWnd, WM_IPC_DISCONNECTED, 0, 0)) return;
  const DWORD error = GetLastError();
  // A notice lost to a full queue would leave the agent's callers waiting for ever.
  if (error == ERROR_NOT_ENOUGH_QUOTA && SendInOrder(agentWnd, WM_IPC_DISCONNECTED, 0)) return;
  WriteLog("ClientBackground2::DisconnectAndClose", __LINE__, 4,
           TEXT("[ClientBackground2] DisconnectAndClose PostMessage调用返回失败，lastError值为%d"),
           static_cast<int>(error));
}

void ClientBackground2::NotifyAgents() {
  // Taken out first: a synchronous notice lets agents (un)register meanwhile.
  std::vector<HWND> agents;
  agents.swap(m_agentWindows);
  for (HWND agentWnd : agents) {
    if (!IsWindow(agentWnd)) {
      WriteLog("ClientBackground2::DisconnectAndClose", __LINE__, 4,
               TEXT("[ClientBackground2] PostMessage的目标窗口不存在"));
    }
    NotifyAgent(agentWnd);
  }
}

void ClientBackground2::DisconnectAndClose() {
  WriteLog("ClientBackground2::DisconnectAndClose", __LINE__, 2, TEXT("ClientBackground2::DisconnectAndClose"));
  m_dwStatus = BACKGROUND_STATUS_DISCONNECTED;
  if (m_hPipe != nullptr) {
    if (!DisconnectNamedPipe(m_hPipe)) {
      WriteLog("ClientBackground2::DisconnectAndClose", __LINE__, 4,
               TEXT("[ClientBackground2] DisconnectNamedPipe失败，lastError值为%d"),
               static_cast<int>(GetLastError()));
    }
    CloseHandle(m_hPipe);
    m_hPipe = nullptr;
    if (m_reader.Buffered() != 0) {
      WriteLog("ClientBackground2::DisconnectAndClose", __LINE__, 4,
               TEXT("[ClientBackground2] 连接断开，丢弃未收完的帧数据%d字节"),
               static_cast<int>(m_reader.Buffered()));
    }
  }
  NotifyAgents();
  for (const auto& entry : m_stubs) {
    KillTimer(m_hWnd, static_cast<UINT_PTR>(static_cast<uint32_t>(entry.first)));
  }
  m_stubs.clear();
  m_reader.Reset();
  m_pIo->writer.Reset();
  TryClose();
}

void ClientBackground2::TryClose() {
  // With I/O still in flight the last failing completion comes back here.
  if (m_pIo->nPending != 0) return;
  const HWND hwnd = m_hWnd;
  PostQuitMessage(0);
  DropQueuedRequests(hwnd);  // may let a sent WM_CLOSE destroy the window (and this object)
  if (IsWindow(hwnd)) DestroyWindow(hwnd);  // destroys this object
}

}  // namespace ipc
