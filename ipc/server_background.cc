#include "ipc/server_background.h"

#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "ipc/channel_common.h"
#include "suite/log/log.h"

using namespace win32;

namespace ipc {

std::atomic<DWORD> ServerBackground2::s_dwCreateRetryMs{1000};
std::atomic<ServerBackground2::InstanceHook> ServerBackground2::s_pfnInstanceCreated{nullptr};

namespace {

// When the window goes, the routines of the reads and writes still in flight run in alertable
// waits of this length, at most this many of them: normally the first returns at once.
constexpr DWORD kDrainWaitMs = 100;
constexpr int kDrainRounds = 50;

ServerBackground2* BackgroundOf(HWND window) {
  return reinterpret_cast<ServerBackground2*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

uint64_t NextSerial() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

// A completed read or write finds its instance in the event field of its OVERLAPPED.
PIPEINST2* InstanceOf(LPOVERLAPPED overlapped) { return static_cast<PIPEINST2*>(overlapped->hEvent); }

// Frees the record that came with one of the background's messages, when it cannot be used.
void FreeRecord(UINT message, WPARAM wParam) {
  if (message == WM_IPC_SEND_RESPONSE) {
    delete reinterpret_cast<ServerResponse*>(wParam);
  } else if (message == WM_IPC_ADD_MONITOR || message == WM_IPC_REMOVE_MONITOR) {
    delete reinterpret_cast<MonitorEntry*>(wParam);
  }
}

bool IsPrivateMessage(UINT message) {
  return message == WM_IPC_SEND_RESPONSE || message == WM_IPC_ADD_MONITOR ||
         message == WM_IPC_REMOVE_MONITOR;
}

}  // namespace

// ---- PIPEINST2 -----------------------------------------------------------------------------

PIPEINST2::PIPEINST2()
    : owner(nullptr),
      pipe(nullptr),
      readOverlapped(),
      writeOverlapped(),
      nChunkInFlight(0),
      dwClientProcessId(0),
      nSerial(NextSerial()),
      m_nBacklog(0),
      m_bFlowClosed(false),
      m_hRoom(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {
  readOverlapped.hEvent = this;
  writeOverlapped.hEvent = this;
  reader.SetMaxBody(kMaxRequestBody);
  std::memset(readBuffer, 0xFF, sizeof readBuffer);
  WriteLog("PIPEINST2::PIPEINST2", __LINE__, 1, TEXT("[ServerBackground] PIPEINST创建"));
}

PIPEINST2::~PIPEINST2() {
  // Normally closed by its background already; a record that outlives it closes its pipe here.
  if (pipe != nullptr) CloseHandle(pipe);
  if (m_hRoom != nullptr) CloseHandle(m_hRoom);
  WriteLog("PIPEINST2::~PIPEINST2", __LINE__, 1, TEXT("[ServerBackground] PIPEINST销毁"));
}

void PIPEINST2::Queued(size_t bytes) {
  CAutoLockWrap<CCSWrap> lock(&m_flowLock);
  m_nBacklog += bytes;
}

void PIPEINST2::Written(size_t bytes) {
  CAutoLockWrap<CCSWrap> lock(&m_flowLock);
  m_nBacklog = bytes < m_nBacklog ? m_nBacklog - bytes : 0;
  if (m_nBacklog <= kBacklogLow && m_hRoom != nullptr) SetEvent(m_hRoom);
}

void PIPEINST2::CloseFlow() {
  CAutoLockWrap<CCSWrap> lock(&m_flowLock);
  m_bFlowClosed = true;
  if (m_hRoom != nullptr) SetEvent(m_hRoom);
}

bool PIPEINST2::FlowClosed() {
  CAutoLockWrap<CCSWrap> lock(&m_flowLock);
  return m_bFlowClosed;
}

bool PIPEINST2::WaitForRoom(HANDLE stop) {
  bool told = false;
  for (;;) {
    {
      CAutoLockWrap<CCSWrap> lock(&m_flowLock);
      if (m_bFlowClosed) return false;
      if (m_nBacklog <= kBacklogHigh || m_hRoom == nullptr) return true;
      // Reset only while over the low mark: every write that brings it down to that mark sets
      // the event again, so no waiter sleeps through it.
      if (m_nBacklog > kBacklogLow) ResetEvent(m_hRoom);
    }
    if (!told) {
      WriteLog("PIPEINST2::WaitForRoom", __LINE__, 1, TEXT("[ServerBackground] Client接收缓慢，等待发送缓冲区腾出空间"));
      told = true;
    }
    HANDLE handles[2] = {m_hRoom, stop};
    const DWORD result = WaitForMultipleObjects(stop != nullptr ? 2 : 1, handles, FALSE, INFINITE);
    if (result != WAIT_OBJECT_0) return false;  // stopped, or the wait itself failed
    CAutoLockWrap<CCSWrap> lock(&m_flowLock);
    if (m_bFlowClosed) return false;
    if (m_nBacklog <= kBacklogLow) return true;
  }
}

// ---- security of the serving pipe -------------------------------------------------------------

PipeSecurityAttributes::PipeSecurityAttributes()
    : m_attributes(), m_pDescriptor(nullptr), m_pLabel(nullptr), m_bLowLabel(false) {
  m_attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  m_attributes.bInheritHandle = TRUE;
  m_pDescriptor = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, SECURITY_DESCRIPTOR_MIN_LENGTH);
  if (m_pDescriptor == nullptr) {
    WriteLog("PipeSecurityAttributes::PipeSecurityAttributes", __LINE__, 4,
             TEXT("[ServerBackground2] 安全描述符内存不足，管道使用默认安全属性"));
    return;
  }
  m_attributes.lpSecurityDescriptor = m_pDescriptor;
  InitializeSecurityDescriptor(m_pDescriptor, SECURITY_DESCRIPTOR_REVISION);
  // A NULL DACL: everyone may open the pipe.
  SetSecurityDescriptorDacl(m_pDescriptor, TRUE, nullptr, FALSE);
  // The low mandatory label, so that low-integrity processes may open it too. The SACL lives
  // in the converted descriptor, which is kept until the attributes go.
  PSECURITY_DESCRIPTOR label = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(TEXT("S:(ML;;;;;LW)"), SDDL_REVISION_1,
                                                           &label, nullptr)) {
    m_pLabel = label;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL sacl = nullptr;
    if (GetSecurityDescriptorSacl(label, &present, &sacl, &defaulted)) {
      m_bLowLabel = SetSecurityDescriptorSacl(m_pDescriptor, TRUE, sacl, FALSE) != 0;
    }
  }
}

PipeSecurityAttributes::~PipeSecurityAttributes() {
  if (m_pLabel != nullptr) LocalFree(m_pLabel);
  if (m_pDescriptor != nullptr) HeapFree(GetProcessHeap(), 0, m_pDescriptor);
}

// ---- life ----------------------------------------------------------------------------------

ServerBackground2::ServerBackground2(const vt::WString& pipeName, const vt::WString& className)
    : m_strPipeName(pipeName),
      m_strClassName(className),
      m_hWnd(nullptr),
      m_hStartedEvent(nullptr),
      m_pStartedWindow(nullptr),
      m_bExclusive(false),
      m_bListened(false),
      m_dwStartError(ERROR_SUCCESS),
      m_nPendingIo(0),
      m_nNested(0),
      m_bClosing(false),
      m_bCloseDeferred(false),
      m_pbGone(nullptr) {
  WriteLog("ServerBackground2::ServerBackground2", __LINE__, 1, TEXT("[ServerBackground2] 创建"));
}

ServerBackground2::~ServerBackground2() {
  m_bClosing = true;
  m_monitors.clear();
  WriteLog("ServerBackground2::~ServerBackground2", __LINE__, 1, TEXT("[ServerBackground2] 销毁"));
  for (ServerRequest* request : m_requests) delete request;
  m_requests.clear();
  // Every client sees its pipe close, even where an agent still holds its record.
  for (auto& instance : m_instances) {
    if (instance->pipe != nullptr) {
      CloseHandle(instance->pipe);
      instance->pipe = nullptr;
    }
    instance->CloseFlow();
  }
  // The reads and writes of the closed pipes end now; their routines give their references
  // back (m_bClosing keeps them from doing anything else).
  for (int round = 0; m_nPendingIo > 0 && round < kDrainRounds; ++round) {
    SleepEx(kDrainWaitMs, TRUE);
  }
  if (m_nPendingIo > 0) {
    WriteLog("ServerBackground2::~ServerBackground2", __LINE__, 4,
             TEXT("[ServerBackground2] 仍有%d个管道操作未结束，相关实例不再释放"), m_nPendingIo);
  }
  m_instances.clear();
  if (m_pbGone != nullptr) *m_pbGone = true;
}

HWND ServerBackground2::Start(const vt::WString& pipeName, const vt::WString& className,
                              HANDLE* thread, bool exclusive) {
  *thread = nullptr;
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (started == nullptr) {
    WriteLog("ServerBackground2::Start", __LINE__, 4,
             TEXT("[ServerBackground2] 创建启动事件失败，lastError值为%d"), static_cast<int>(GetLastError()));
    return nullptr;
  }
  auto* background = new ServerBackground2(pipeName, className);
  background->m_bExclusive = exclusive;
  background->m_hStartedEvent = started;
  HWND window = nullptr;
  background->m_pStartedWindow = &window;
  HANDLE worker = CreateThread(nullptr, 0, ThreadMain, background, 0, nullptr);
  if (worker == nullptr) {
    WriteLog("ServerBackground2::Start", __LINE__, 4,
             TEXT("[ServerBackground2] 创建线程失败，lastError值为%d"), static_cast<int>(GetLastError()));
    delete background;
    CloseHandle(started);
    return nullptr;
  }
  WaitForSingleObject(started, INFINITE);
  CloseHandle(started);
  // Set by Run before the event. Without a window Run has ended and the object is ours again;
  // with one it belongs to its thread, which may already have closed it and deleted the object.
  if (window == nullptr) {
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    const DWORD error = background->m_dwStartError;
    delete background;
    SetLastError(error);
    return nullptr;
  }
  *thread = worker;
  return window;
}

DWORD WINAPI ServerBackground2::ThreadMain(LPVOID self) {
  static_cast<ServerBackground2*>(self)->Run();
  return 0;
}

// ---- the accept loop -------------------------------------------------------------------------

void ServerBackground2::Run() {
  HINSTANCE module = GetModuleHandleW(nullptr);
  HANDLE started = m_hStartedEvent;
  HWND* startedWindow = m_pStartedWindow;
  m_hStartedEvent = nullptr;
  m_pStartedWindow = nullptr;
  // Made before the window, so that no failure after the window exists leaves Start with a
  // window that is about to go.
  HANDLE connectEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (connectEvent == nullptr) {
    WriteLog("ServerBackground2::Run", __LINE__, 4,
             TEXT("[ServerBackground2] 创建连接事件失败，lastError值为%d"), static_cast<int>(GetLastError()));
    SetEvent(started);
    return;  // the creator frees the object
  }
  if (!EnsureWindowClass(module, m_strClassName, WndProc)) {
    WriteLog("ServerBackground2::Run", __LINE__, 4,
             TEXT("[ServerBackground2] 注册窗口类失败，lastError值为%d"), static_cast<int>(GetLastError()));
    CloseHandle(connectEvent);
    SetEvent(started);
    return;
  }
  HWND window = CreateWindowExW(0, m_strClassName.c_str(), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, module, nullptr);
  if (window == nullptr) {
    WriteLog("ServerBackground2::Run", __LINE__, 4,
             TEXT("[ServerBackground2] 窗口创建失败，lastError值为%d"), static_cast<int>(GetLastError()));
    CloseHandle(connectEvent);
    SetEvent(started);
    return;  // the creator frees the object
  }
  // The pointer goes in before anyone learns of the window.
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  bool gone = false;  // set when the window has deleted this object
  m_pbGone = &gone;
  m_hWnd = window;

  OVERLAPPED connect{};
  connect.hEvent = connectEvent;
  HANDLE pipe = nullptr;
  // The first instance listens before the creator is told that the channel exists, so that a
  // client opening it right then finds it; if it cannot be made yet, the loop below retries.
  bool pending = CreateAndConnectInstance(&connect, &pipe, false);
  if (pipe == nullptr && m_bExclusive) {
    // The name is served already (or cannot be): an exclusive channel does not wait for it.
    m_dwStartError = GetLastError();
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);  // the object is the creator's again
    m_pbGone = nullptr;
    m_hWnd = nullptr;
    DestroyWindow(window);
    CloseHandle(connectEvent);
    SetEvent(started);
    return;
  }
  *startedWindow = window;
  SetEvent(started);
  if (pipe == nullptr) pending = CreateAndConnectInstance(&connect, &pipe, true);

  auto close_handles = [&] {
    if (pipe != nullptr) CloseHandle(pipe);
    CloseHandle(connectEvent);
  };
  for (;;) {
    if (!gone && m_bCloseDeferred) {
      m_bCloseDeferred = false;
      SendMessageW(window, WM_CLOSE, reinterpret_cast<WPARAM>(window), 0);
    }
    DWORD result = WAIT_OBJECT_0 + 1;  // once the object is gone only the quit message is left
    if (!gone) {
      result = MsgWaitForMultipleObjectsEx(1, &connectEvent, INFINITE, QS_POSTMESSAGE | QS_SENDMESSAGE,
                                           MWMO_ALERTABLE);
    }
    if (result == WAIT_OBJECT_0) {
      if (pending) {
        DWORD bytes = 0;
        if (!GetOverlappedResult(pipe, &connect, &bytes, FALSE)) {
          WriteLog("ServerBackground2::Run", __LINE__, 2, TEXT("ServerBackground2::Run Return 1"));
          close_handles();
          SendMessageW(window, WM_CLOSE, reinterpret_cast<WPARAM>(window), 0);
          return;
        }
      }
      // The next instance listens before this client is looked at: a client that has already
      // left is closed at once, and the pipe name must not lapse meanwhile.
      HANDLE connected = pipe;
      pipe = nullptr;
      pending = CreateAndConnectInstance(&connect, &pipe, true);
      Accept(connected);
    } else if (result != WAIT_OBJECT_0 + 1 && result != WAIT_IO_COMPLETION) {
      WriteLog("ServerBackground2::Run", __LINE__, 2, TEXT("ServerBackground2::Run Return 3"));
      close_handles();
      SendMessageW(window, WM_CLOSE, reinterpret_cast<WPARAM>(window), 0);
      return;
    }
    // Messages are taken after every wake: a routine that ran may have taken messages of its
    // own, which makes the wait no longer count the ones it left as new.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        WriteLog("ServerBackground2::Run", __LINE__, 2, TEXT("ServerBackground2::Run Return 2"));
        close_handles();
        return;
      }
      if (msg.message == WM_CLOSE && msg.wParam == 0) continue;  // only a deliberate close counts
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

bool ServerBackground2::CreateAndConnectInstance(OVERLAPPED* connect, HANDLE* pipe, bool retry) {
  int failures = 0;
  // An instance that could take nobody. It is closed only once its successor exists: the pipe
  // name lives as long as one of its instances, and clients must never find it gone.
  HANDLE failed = nullptr;
  for (;;) {
    HANDLE instance;
    for (;;) {
      PipeSecurityAttributes attributes;
      // An exclusive channel's first instance must be the first of its name anywhere.
      const DWORD first = m_bExclusive && !m_bListened ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
      instance = CreateNamedPipeW(m_strPipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                  0, 0, 5000, attributes.Get());
      if (instance != INVALID_HANDLE_VALUE) break;
      WriteLog("ServerBackground2::CreateAndConnectInstance", __LINE__, 4,
               TEXT("CreateNamedPipe失败，LastError [%d]"), static_cast<int>(GetLastError()));
      if (!retry && failed == nullptr) {
        *pipe = nullptr;
        return false;
      }
      Sleep(s_dwCreateRetryMs);
    }
    m_bListened = true;
    if (failed != nullptr) CloseHandle(failed);
    failed = nullptr;
    if (InstanceHook hook = s_pfnInstanceCreated.load()) hook(m_strPipeName);
    *pipe = instance;
    if (ConnectNamedPipe(instance, connect)) {
      SetEvent(connect->hEvent);  // connected already: accept it in the loop
      return false;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) {
      SetEvent(connect->hEvent);
      return false;
    }
    if (error == ERROR_IO_PENDING) return true;
    // A client that came and left at once (ERROR_NO_DATA), or anything else: this instance
    // can take nobody, so a fresh one listens in its place.
    WriteLog("ServerBackground2::CreateAndConnectInstance", __LINE__, 4,
             TEXT("[ServerBackground2] ConnectNamedPipe失败，lastError值为%d，重新创建管道实例"),
             static_cast<int>(error));
    failed = instance;
    *pipe = nullptr;
    if (++failures > 1) Sleep(s_dwCreateRetryMs);  // an error that persists must not spin
  }
}

void ServerBackground2::Accept(HANDLE pipe) {
  intrusive_ptr<PIPEINST2> instance(new PIPEINST2);
  m_instances.push_back(instance);
  instance->owner = this;
  instance->pipe = pipe;
  ULONG client = 0;
  if (GetNamedPipeClientProcessId(pipe, &client)) instance->dwClientProcessId = client;
  if (!StartRead(instance.get())) {
    WriteLog("ServerBackground2::Run", __LINE__, 4, TEXT("[IPC] Readfile from client pipe failed. Errorcode: %d."),
             static_cast<int>(GetLastError()));
    // Nothing will ever come from this client: it is closed rather than kept listed.
    DisconnectAndClose(instance.get());
  }
}

// ---- reading ---------------------------------------------------------------------------------

bool ServerBackground2::StartRead(PIPEINST2* instance) {
  intrusive_ptr_add_ref(instance);  // the read's reference
  ++m_nPendingIo;
  if (ReadFileEx(instance->pipe, instance->readBuffer, kPipeChunkSize, &instance->readOverlapped,
                 CompletedReadRoutine)) {
    return true;
  }
  const DWORD error = GetLastError();
  --m_nPendingIo;
  intrusive_ptr_release(instance);  // the caller holds another
  SetLastError(error);
  return false;
}

void CALLBACK ServerBackground2::CompletedReadRoutine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  PIPEINST2* instance = InstanceOf(overlapped);
  // The completed read's reference becomes the routine's own.
  intrusive_ptr<PIPEINST2> hold(instance, false);
  ServerBackground2* self = instance->owner;
  --self->m_nPendingIo;
  if (self->m_bClosing || instance->pipe == nullptr) return;  // closed already
  try {
    bool ok = error == ERROR_SUCCESS && bytes != 0;
    if (ok) {
      ok = instance->reader.Feed(instance->readBuffer, bytes,
                                 [&](const IPCMessageHeader& header, std::string&& body) {
                                   self->EnqueueRequest(instance, header, std::move(body));
                                 });
      if (ok) {
        self->DispatchIPCMessage(instance);
        ok = instance->pipe != nullptr && self->StartRead(instance);
      }
    }
    if (!ok) {
      WriteLog("ServerBackground2::CompletedReadRoutine", __LINE__, 2, TEXT("[ServerBackground2] 有Client断开链接"));
      self->DisconnectAndClose(instance);
    }
  } catch (const std::exception&) {
    WriteLog("ServerBackground2::CompletedReadRoutine", __LINE__, 4, TEXT("Server read OverLap is bad pointer!"));
    // No read is in flight any more: the client could never be served again.
    self->DisconnectAndClose(instance);
  }
}

void ServerBackground2::EnqueueRequest(PIPEINST2* instance, const IPCMessageHeader& header,
                                       std::string&& body) {
  std::unique_ptr<ServerRequest> request(new ServerRequest);
  request->instance = instance;
  request->nRequestId = header.nRequestId;
  request->strName = header.GetName();
  request->strBody = std::move(body);
  m_requests.push_back(request.get());
  request.release();
}

bool ServerBackground2::AgentWindowUsable(HWND window) const {
  return IsWindow(window) && m_closedAgents.count(window) == 0;
}

void ServerBackground2::DispatchIPCMessage(PIPEINST2* instance, bool keepUnserved) {
  intrusive_ptr<PIPEINST2> hold(instance);  // may be null: each request holds its own client
  // Clients with a request kept back: their later requests stay behind it, in order.
  std::set<const PIPEINST2*> keptBack;
  if (m_requests.empty()) return;
  if (m_monitors.empty()) {
    WriteLog("ServerBackground2::DispatchIPCMessage", __LINE__, 1,
             TEXT("[ServerBackground2] 尚无监听者，%d个请求等待"), static_cast<int>(m_requests.size()));
    return;
  }
  for (auto it = m_requests.begin(); it != m_requests.end();) {
    ServerRequest* request = *it;
    if (request->instance->pipe == nullptr) {
      // Queued while nobody served its name, and its client has gone since.
      WriteLog("ServerBackground2::DispatchIPCMessage", __LINE__, 2,
               TEXT("[ServerBackground2] 请求(id:%d name:%S)的Client已经断开，丢弃该请求"),
               request->nRequestId, request->strName.c_str());
      delete request;
      it = m_requests.erase(it);
      continue;
    }
    auto monitor = m_monitors.find(request->strName);
    if (keepUnserved && (monitor == m_monitors.end() || keptBack.count(request->instance.get()) != 0)) {
      keptBack.insert(request->instance.get());  // its listener may be the next to register
      ++it;
      continue;
    }
    if (monitor == m_monitors.end()) {
      WriteLog("ServerBackground2::DispatchIPCMessage", __LINE__, 4, TEXT("[ServerBackground2] 不应该发生的情况%S"),
               request->strName.c_str());
      // Nobody serves the name: the request ends unanswered, or its client would wait for
      // ever for an end that never comes.
      EndUnanswered(request);
      it = m_requests.erase(it);
      continue;
    }
    if (!AgentWindowUsable(monitor->second)) {
      WriteLog("ServerBackground2::DispatchIPCMessage", __LINE__, 8,
               TEXT("[ServerBackground2] PostMessage的目标窗口不存在"));
      EndUnanswered(request);
      it = m_requests.erase(it);
      continue;
    }
    WriteLog("ServerBackground2::DispatchIPCMessage", __LINE__, 1, TEXT("intrusive_ptr_add_ref : %S %d"),
             request->strName.c_str(), request->nRequestId);
    // The request carries its reference to the instance; the agent owns both once posted.
    if (PostMessageW(monitor->second, WM_IPC_SERVER_REQUEST, reinterpret_cast<WPARAM>(request), 0)) {
      it = m_requests.erase(it);
      continue;
    }
    WriteLog("ServerBackground2::DispatchIPCMessage", __LINE__, 4,
             TEXT("[ServerBackground2] PostMessage调用返回失败, lastError值为%d\n"),
             static_cast<int>(GetLastError()));
    // The agent's queue is full. Left queued, the request would wait for some client's next
    // frame, which may never come: it is handed over synchronously instead, which also holds
    // the background back until the agent has caught up.
    ++m_nNested;
    const bool taken = SendMessageW(monitor->second, WM_IPC_SERVER_REQUEST, reinterpret_cast<WPARAM>(request), 0) != 0;
    --m_nNested;
    if (taken) {
      it = m_requests.erase(it);
    } else {
      ++it;  // the window went meanwhile: dropped at the next dispatch
    }
  }
}

void ServerBackground2::EndUnanswered(ServerRequest* record) {
  std::unique_ptr<ServerRequest> request(record);
  auto end = new ServerResponse;
  end->instance = request->instance;
  end->nRequestId = request->nRequestId;
  end->bFinal = true;
  WriteResponse(end);
}

// ---- writing ---------------------------------------------------------------------------------

bool ServerBackground2::WriteChunk(PIPEINST2* instance, DWORD size) {
  intrusive_ptr_add_ref(instance);  // the write's reference
  ++m_nPendingIo;
  instance->nChunkInFlight = size;
  if (WriteFileEx(instance->pipe, instance->writer.ChunkData(), size, &instance->writeOverlapped,
                  CompletedWriteRoutine)) {
    return true;
  }
  --m_nPendingIo;
  intrusive_ptr_release(instance);  // the caller holds another
  return false;
}

void ServerBackground2::WriteResponse(ServerResponse* record) {
  std::unique_ptr<ServerResponse> response(record);  // its references go with it
  // The response holds a reference on its client's record, so the record is alive and
  // readable: no read probe is needed (the probe cost a system call per response).
  PIPEINST2* instance = response->instance.get();
  if (instance == nullptr || instance->owner != this || instance->pipe == nullptr) {
    return;  // the client has gone: nothing to write
  }
  IPCMessageHeader header;
  header.byResponse = 1;
  header.byDataFrame = response->bFinal ? 0 : 1;
  header.nResponseCount = response->nResponseCount;
  header.nRequestId = response->nRequestId;
  if (!instance->writer.Append(header, response->strBody)) {  // logged
    instance->Written(IPCMessageHeader::kSize + response->strBody.size());
    return;
  }
  const DWORD chunk = instance->writer.StartChunk();
  if (chunk > 0 && !WriteChunk(instance, chunk)) {
    WriteLog("ServerBackground2::WriteResponse", __LINE__, 4,
             TEXT("[ServerBackground2] WriteFileEx失败，lastError值为%d"), static_cast<int>(GetLastError()));
    DisconnectAndClose(instance);
  }
}

void CALLBACK ServerBackground2::CompletedWriteRoutine(DWORD error, DWORD, LPOVERLAPPED overlapped) {
  PIPEINST2* instance = InstanceOf(overlapped);
  // The completed write's reference becomes the routine's own.
  intrusive_ptr<PIPEINST2> hold(instance, false);
  ServerBackground2* self = instance->owner;
  --self->m_nPendingIo;
  if (self->m_bClosing || instance->pipe == nullptr) return;
  try {
    bool ok = error == ERROR_SUCCESS;
    if (ok) {
      instance->Written(instance->nChunkInFlight);
      const DWORD chunk = instance->writer.CompleteChunk();
      if (chunk == 0) return;  // everything written
      ok = self->WriteChunk(instance, chunk);
    }
    if (!ok) self->DisconnectAndClose(instance);
  } catch (const std::exception&) {
    WriteLog("ServerBackground2::CompletedWriteRoutine", __LINE__, 4, TEXT("Server write OverLap is bad pointer!"));
    self->DisconnectAndClose(instance);
  }
}

// ---- closing a client ------------------------------------------------------------------------

void ServerBackground2::DisconnectAndClose(PIPEINST2* instance) {
  WriteLog("ServerBackground2::DisconnectAndClose", __LINE__, 2, TEXT("ServerBackground2::DisconnectAndClose"));
  intrusive_ptr<PIPEINST2> hold(instance);
  if (instance->pipe != nullptr) {
    // Senders waiting for room to write to this client give up first: whoever hears of the
    // client's going below may wait for one of them (for a lock it holds while it sends), and
    // this thread, which would make the room, waits for the one that hears.
    instance->CloseFlow();
    if (!m_monitors.empty()) {
      // Told before the pipe closes; only the agent of the first name hears of it.
      HWND agent = m_monitors.begin()->second;
      if (m_closedAgents.count(agent) == 0) {
        ++m_nNested;
        SendMessageW(agent, WM_IPC_CLIENT_GONE, reinterpret_cast<WPARAM>(instance),
                     reinterpret_cast<LPARAM>(instance->pipe));
        --m_nNested;
      }
    }
    if (instance->pipe != nullptr) {
      if (!DisconnectNamedPipe(instance->pipe)) {
        WriteLog("ServerBackground2::DisconnectAndClose", __LINE__, 4,
                 TEXT("[ServerBackground2] DisconnectNamedPipe失败，lastError值为%d"),
                 static_cast<int>(GetLastError()));
      }
      CloseHandle(instance->pipe);
      instance->pipe = nullptr;
      instance->reader.Reset();
      instance->writer.Reset();
    }
  }
  // Requests of this client still waiting for a listener would hold its record (buffers,
  // event) until one comes: nobody can answer them now.
  for (auto it = m_requests.begin(); it != m_requests.end();) {
    if ((*it)->instance.get() == instance) {
      WriteLog("ServerBackground2::DisconnectAndClose", __LINE__, 2,
               TEXT("[ServerBackground2] 请求(id:%d name:%S)的Client已经断开，丢弃该请求"), (*it)->nRequestId,
               (*it)->strName.c_str());
      delete *it;
      it = m_requests.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = m_instances.begin(); it != m_instances.end(); ++it) {
    if (it->get() == instance) {
      m_instances.erase(it);
      break;
    }
  }
}

// ---- the window ----------------------------------------------------------------------------

void ServerBackground2::DropQueuedMessages() {
  ++m_nNested;
  MSG msg;
  while (PeekMessageW(&msg, m_hWnd, WM_IPC_SEND_RESPONSE, WM_IPC_REMOVE_MONITOR, PM_REMOVE)) {
    FreeRecord(msg.message, msg.wParam);
  }
  --m_nNested;
}

LRESULT CALLBACK ServerBackground2::WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  ServerBackground2* self = BackgroundOf(window);
  if (self == nullptr) {
    // Before the object was attached, or after it has gone: the records are freed unused.
    if (IsPrivateMessage(message)) {
      FreeRecord(message, wParam);
      DefWindowProcW(window, message, 0, lParam);
      return 1;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }
  return self->HandleMessage(message, wParam, lParam);
}

LRESULT ServerBackground2::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND window = m_hWnd;
  switch (message) {
    case WM_IPC_SEND_RESPONSE: {
      auto* response = reinterpret_cast<ServerResponse*>(wParam);
      if (lParam == kSendResponseInOrder) {
        // Sent, not posted: the responses posted before it go first.
        ++m_nNested;
        MSG msg;
        while (PeekMessageW(&msg, window, WM_IPC_SEND_RESPONSE, WM_IPC_SEND_RESPONSE, PM_REMOVE)) {
          WriteResponse(reinterpret_cast<ServerResponse*>(msg.wParam));
        }
        --m_nNested;
      }
      if (response != nullptr) WriteResponse(response);
      DefWindowProcW(window, message, 0, lParam);
      return 1;  // taken: a sender learns that the record is no longer its own
    }
    case WM_IPC_ADD_MONITOR: {
      std::unique_ptr<MonitorEntry> entry(reinterpret_cast<MonitorEntry*>(wParam));
      if (entry) {
        entry->moreNames.push_back(entry->strName);
        for (const std::string& name : entry->moreNames) {
          WriteLog("ServerBackground2::WndProc", __LINE__, 1, TEXT("[ServerBackground2] 注册Monitor %S"),
                   name.c_str());
          m_monitors[name] = entry->hAgentWindow;
        }
        m_closedAgents.erase(entry->hAgentWindow);  // a new window with an old handle value
        // Requests that came before anyone served their name are served now. Left for the
        // next frame, they would wait for ever when their client sends nothing more until it
        // is answered (as every client that waits for its answer does).
        if (!m_requests.empty()) DispatchIPCMessage(nullptr, /*keepUnserved=*/true);
      }
      return DefWindowProcW(window, message, 0, lParam);
    }
    case WM_IPC_REMOVE_MONITOR: {
      std::unique_ptr<MonitorEntry> entry(reinterpret_cast<MonitorEntry*>(wParam));
      if (entry) {
        m_monitors.erase(entry->strName);
        bool used = false;
        for (const auto& m : m_monitors) used = used || m.second == entry->hAgentWindow;
        if (!used) m_closedAgents.erase(entry->hAgentWindow);
      }
      if (m_monitors.empty()) {
        WriteLog("ServerBackground2::WndProc", __LINE__, 2, TEXT("所有的Monitor都已经去掉了"));
        // The reads in flight fail now, and each client goes through DisconnectAndClose.
        for (auto& instance : m_instances) {
          if (instance->pipe != nullptr) DisconnectNamedPipe(instance->pipe);
        }
      }
      return DefWindowProcW(window, message, 0, lParam);
    }
    case WM_IPC_AGENT_CLOSING: {
      // Its names stay registered, but nothing more is posted to the window.
      HWND agent = reinterpret_cast<HWND>(wParam);
      for (const auto& m : m_monitors) {
        if (m.second == agent) {
          m_closedAgents.insert(agent);
          break;
        }
      }
      return DefWindowProcW(window, message, wParam, lParam);
    }
    case WM_CLOSE:
      if (m_bClosing) return 0;
      if (m_nNested > 0) {
        // Inside one of our own calls that goes on using this object: Run closes the window
        // once that call has returned.
        m_bCloseDeferred = true;
        return 0;
      }
      m_bClosing = true;
      // What was posted to the window and not yet taken would be lost with it.
      DropQueuedMessages();
      return DefWindowProcW(window, message, wParam, lParam);  // destroys the window and this
    case WM_NCDESTROY:
      WriteLog("ServerBackground2::WndProc", __LINE__, 2, TEXT("[ServerBackground2] 收到WM_NCDESTROY消息"));
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      PostQuitMessage(0);
      delete this;
      return DefWindowProcW(window, message, wParam, lParam);
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace ipc
