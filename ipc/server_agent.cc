#include "ipc/server_agent.h"

#include <climits>
#include <exception>
#include <memory>
#include <vector>

#include "ipc/channel_common.h"
#include "ipc/server_response.h"
#include "suite/log/log.h"

using namespace win32;

namespace ipc {

// Requests end as their last claim goes; the sweep only catches what the counting helpers did
// not see, so it runs rarely and an idle server does not wake ten times a second.
std::atomic<DWORD> ServerAgent2::s_dwCleanupIntervalMs{5000};

// ---- the registry of request types -----------------------------------------------------------

RequestTypeRegistry& RequestTypeRegistry::Instance() {
  static RequestTypeRegistry registry;
  return registry;
}

void RequestTypeRegistry::Register(const std::string& name, Factory factory) {
  CAutoLockWrap<CCSWrap> lock(&m_lock);
  m_entries[name] = std::move(factory);
}

bool RequestTypeRegistry::Unregister(const std::string& name) {
  CAutoLockWrap<CCSWrap> lock(&m_lock);
  return m_entries.erase(name) != 0;
}

Data* RequestTypeRegistry::Create(const std::string& name) const {
  Factory factory;
  {
    CAutoLockWrap<CCSWrap> lock(&m_lock);
    auto it = m_entries.find(name);
    if (it == m_entries.end() || !it->second) return nullptr;
    factory = it->second;
  }
  return factory();
}

// ---- life ----------------------------------------------------------------------------------

ServerAgent2::ServerAgent2(HWND background, IArchiveFactory makeReader, OArchiveFactory makeWriter,
                           DisconnectCallback onDisconnect, int workerThreads, bool inOrderPerClient)
    : m_nStop(0),
      m_hWnd(nullptr),
      m_hBackground(background),
      m_hStartedEvent(nullptr),
      m_hCleanupThread(nullptr),
      m_hStopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_makeReader(std::move(makeReader)),
      m_makeWriter(std::move(makeWriter)),
      m_onDisconnect(std::move(onDisconnect)),
      m_bInOrder(inOrderPerClient) {
  if (m_bInOrder) {
    // The pool's items are clients to serve (their requests wait in m_clientQueues).
    m_pool.Start([this](void* token) { ServeClient(token); }, workerThreads,
                 [](void* token) { delete static_cast<uint64_t*>(token); });
  } else {
    m_pool.Start([this](void* item) { HandleReqMsg(item); }, workerThreads,
                 // Requests still queued when the agent goes are ended, not lost.
                 [this](void* item) { EndUnserved(static_cast<ServerRequest*>(item)); });
  }
  WriteLog("ServerAgent2::ServerAgent2", __LINE__, 1, TEXT("[ServerAgent2] 创建"));
}

ServerAgent2::~ServerAgent2() {
  m_pool.Shutdown();
  EndQueuedForClients();
  {
    CAutoLockWrap<CCSWrap> lock(&m_listenerLock);
    m_listeners.clear();
  }
  m_hWnd = nullptr;
  StopCleanupThread();
  WriteLog("ServerAgent2::~ServerAgent2", __LINE__, 1, TEXT("[ServerAgent2] 销毁"));
  // The sweep has stopped, and listeners may have finished since its last round: their
  // requests get their end frames now, or their clients (on a background that other agents
  // keep serving) would wait for ever. Requests still held are a handler's fault (a hold must
  // go before its agent); they are ended too, so that no client waits on them.
  std::vector<ResponseContext*> open;
  {
    CAutoLockWrap<CCSWrap> lock(&m_lock);
    for (auto& entry : m_pending) open.push_back(entry.second);
    m_pending.clear();
  }
  for (ResponseContext* context : open) {
    if (InterlockedCompareExchange(&context->nOpenCount, 0, 0) != 0 ||
        InterlockedCompareExchange(&context->nExtraCount, 0, 0) != 0) {
      WriteLog("ServerAgent2::~ServerAgent2", __LINE__, 8,
               TEXT("[ServerAgent2] 请求(id:%d)在代理关闭时仍被持有，直接结束"), context->nRequestId);
    }
    TerminateResponse(context);
  }
  m_hBackground = nullptr;
  if (m_hStopEvent != nullptr) CloseHandle(m_hStopEvent);
}

bool ServerAgent2::Start() {
  m_hStartedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_hStartedEvent == nullptr || m_hStopEvent == nullptr) {
    WriteLog("ServerAgent2::Start", __LINE__, 4, TEXT("[ServerAgent2] 创建事件失败，lastError值为%d"),
             static_cast<int>(GetLastError()));
    if (m_hStartedEvent != nullptr) CloseHandle(m_hStartedEvent);
    m_hStartedEvent = nullptr;
    return false;
  }
  m_hCleanupThread = CreateThread(nullptr, 0, CleanupThreadMain, this, 0, nullptr);
  if (m_hCleanupThread == nullptr) {
    WriteLog("ServerAgent2::Start", __LINE__, 4, TEXT("[ServerAgent2] 创建清理线程失败，lastError值为%d"),
             static_cast<int>(GetLastError()));
    CloseHandle(m_hStartedEvent);
    m_hStartedEvent = nullptr;
    return false;
  }
  if (_beginthread(RunThunk, 0, this) == static_cast<uintptr_t>(-1)) {
    WriteLog("ServerAgent2::Start", __LINE__, 4, TEXT("[ServerAgent2] 创建窗口线程失败"));
    CloseHandle(m_hStartedEvent);
    m_hStartedEvent = nullptr;
    return false;
  }
  WaitForSingleObject(m_hStartedEvent, INFINITE);
  CloseHandle(m_hStartedEvent);
  m_hStartedEvent = nullptr;
  return true;
}

void ServerAgent2::StopCleanupThread() {
  InterlockedExchange(&m_nStop, 1);
  if (m_hStopEvent != nullptr) SetEvent(m_hStopEvent);
  if (m_hCleanupThread != nullptr) {
    WaitForSingleObject(m_hCleanupThread, INFINITE);
    CloseHandle(m_hCleanupThread);
    m_hCleanupThread = nullptr;
  }
}

void ServerAgent2::Close() {
  StopCleanupThread();
  HWND window = m_hWnd;
  if (window != nullptr) {
    // Destroys the window on its thread, and this object with it.
    SendMessageW(window, WM_CLOSE, reinterpret_cast<WPARAM>(window), 0);
  } else {
    delete this;  // never had a window to end it
  }
}

// ---- the window thread -----------------------------------------------------------------------

void __cdecl ServerAgent2::RunThunk(void* self) { static_cast<ServerAgent2*>(self)->Run(); }

void ServerAgent2::Run() {
  if (m_hWnd != nullptr) {
    SetEvent(m_hStartedEvent);
    return;
  }
  // The class is named after the module that holds this code.
  WCHAR path[MAX_PATH] = {};
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&ServerAgent2::WndProc)), &module);
  vt::WString className;
  if (GetModuleFileNameW(module, path, MAX_PATH) == 0) {
    WriteLog("ServerAgent2::Run", __LINE__, 8, TEXT("failed to GetModuleFileName: 0x%x"),
             static_cast<unsigned>(GetLastError()));
  } else {
    const vt::WString full(path);
    className = full.substr(vt::DirectoryOf(full).size());
  }
  className += TEXT("IPC_Server_Agent2");

  HINSTANCE executable = GetModuleHandleW(nullptr);
  if (!EnsureWindowClass(executable, className, WndProc)) {
    WriteLog("ServerAgent2::Run", __LINE__, 4, TEXT("[ServerAgent2] 注册窗口类失败，lastError值为%d"),
             static_cast<int>(GetLastError()));
    SetEvent(m_hStartedEvent);
    return;
  }
  WriteLog("ServerAgent2::Run", __LINE__, 1, TEXT("[ServerAgent2] create window %s"), className.c_str());
  HWND window = CreateWindowExW(0, className.c_str(), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                executable, nullptr);
  // The pointer goes in before anyone learns of the window.
  if (window != nullptr) SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  m_hWnd = window;
  SetEvent(m_hStartedEvent);
  if (window == nullptr) {
    WriteLog("ServerAgent2::Run", __LINE__, 4, TEXT("[ServerAgent2] 窗口创建失败，lastError值为%d"),
             static_cast<int>(GetLastError()));
    return;
  }
  // From here on this object may be deleted by any dispatched message.
  MSG msg;
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    if (msg.message == WM_CLOSE) break;
  }
}

LRESULT CALLBACK ServerAgent2::WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<ServerAgent2*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) {
    if (message == WM_IPC_SERVER_REQUEST) {
      delete reinterpret_cast<ServerRequest*>(wParam);
      DefWindowProcW(window, message, wParam, lParam);
      return 1;  // taken (and let go)
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }
  switch (message) {
    case WM_IPC_SERVER_REQUEST: {
      auto* request = reinterpret_cast<ServerRequest*>(wParam);
      if (request != nullptr) {
        request->pAgent = self;
        const bool queued = self->m_bInOrder ? self->QueueForClient(request) : self->m_pool.Push(request) == 0;
        if (!queued) self->EndUnserved(request);
      }
      DefWindowProcW(window, message, wParam, lParam);
      return 1;  // taken: a background that sent it learns that the request is ours now
    }
    case WM_IPC_CLIENT_GONE: {
      // The client's requests read as gone before the callback runs, so that it can tell
      // which of the requests it keeps belonged to that client.
      const auto* instance = reinterpret_cast<const PIPEINST2*>(wParam);
      {
        CAutoLockWrap<CCSWrap> lock(&self->m_lock);
        for (auto it = self->m_pending.lower_bound(PendingKey(instance, INT32_MIN));
             it != self->m_pending.end() && it->first.first == instance; ++it) {
          InterlockedExchange(&it->second->nAlive, 0);
        }
      }
      if (self->m_onDisconnect) self->m_onDisconnect(reinterpret_cast<void*>(lParam));
      if (self->m_onClientGone && instance != nullptr) self->m_onClientGone(instance->nSerial);
      break;
    }
    case WM_CLOSE:
      self->OnClosing();
      break;  // the default processing destroys the window
    case WM_NCDESTROY:
      WriteLog("ServerAgent2::WndProc", __LINE__, 1, TEXT("[ServerAgent2] 收到WM_NCDESTROY消息"));
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      // A sent WM_CLOSE does not end the message loop: the quit message does.
      PostQuitMessage(0);
      delete self;
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void ServerAgent2::OnClosing() {
  // The background posts nothing more to this window; what it posted before is here now.
  if (m_hBackground != nullptr && IsWindow(m_hBackground)) {
    SendMessageW(m_hBackground, WM_IPC_AGENT_CLOSING, reinterpret_cast<WPARAM>(m_hWnd), 0);
  }
  MSG msg;
  while (PeekMessageW(&msg, m_hWnd, WM_IPC_SERVER_REQUEST, WM_IPC_SERVER_REQUEST, PM_REMOVE)) {
    EndUnserved(reinterpret_cast<ServerRequest*>(msg.wParam));
  }
}

// ---- requests --------------------------------------------------------------------------------

void ServerAgent2::EndUnserved(ServerRequest* item) {
  std::unique_ptr<ServerRequest> request(item);
  if (!request) return;
  TerminateResponse(new ResponseContext(std::move(request->instance), request->nRequestId, this));
}

bool ServerAgent2::QueueForClient(ServerRequest* request) {
  const uint64_t client = request->instance ? request->instance->nSerial : 0;
  CAutoLockWrap<CCSWrap> lock(&m_clientQueueLock);
  ClientQueue& queue = m_clientQueues[client];
  queue.requests.push_back(request);
  if (queue.served) return true;  // the worker serving the client takes it in its turn
  auto* token = new uint64_t(client);
  if (m_pool.Push(token) != 0) {
    delete token;
    queue.requests.pop_back();  // the caller ends it
    if (queue.requests.empty()) m_clientQueues.erase(client);
    return false;
  }
  queue.served = true;
  return true;
}

void ServerAgent2::ServeClient(void* token) {
  const uint64_t client = *static_cast<uint64_t*>(token);
  delete static_cast<uint64_t*>(token);
  for (;;) {
    ServerRequest* request = nullptr;
    {
      CAutoLockWrap<CCSWrap> lock(&m_clientQueueLock);
      auto found = m_clientQueues.find(client);
      if (found == m_clientQueues.end()) return;
      if (found->second.requests.empty()) {
        m_clientQueues.erase(found);
        return;
      }
      request = found->second.requests.front();
      found->second.requests.pop_front();
    }
    // A listener that throws costs its own request only: the client's next ones still come.
    try {
      HandleReqMsg(request);
    } catch (const std::exception& e) {
      WriteLog("ServerAgent2::ServeClient", __LINE__, 8, TEXT("[ServerAgent2] 请求处理抛出异常: %S"), e.what());
    } catch (...) {
      if (!std::current_exception()) throw;  // a thread being ended unwinds through here
      WriteLog("ServerAgent2::ServeClient", __LINE__, 8, TEXT("[ServerAgent2] 请求处理抛出未知异常"));
    }
  }
}

void ServerAgent2::EndQueuedForClients() {
  std::vector<ServerRequest*> left;
  {
    CAutoLockWrap<CCSWrap> lock(&m_clientQueueLock);
    for (auto& entry : m_clientQueues) left.insert(left.end(), entry.second.requests.begin(), entry.second.requests.end());
    m_clientQueues.clear();
  }
  for (ServerRequest* request : left) EndUnserved(request);
}

void ServerAgent2::HandleReqMsg(void* item) {
  std::unique_ptr<ServerRequest> request(static_cast<ServerRequest*>(item));
  if (!request) return;
  RequestListener listener;
  {
    CAutoLockWrap<CCSWrap> lock(&m_listenerLock);
    auto it = m_listeners.find(request->strName);
    if (it != m_listeners.end()) listener = it->second;
  }
  auto* context = new ResponseContext(std::move(request->instance), request->nRequestId, this);
  if (!listener) {
    // Its listener went after the request was handed over: the request is ended unanswered,
    // so that neither the client nor its record is left waiting.
    WriteLog("ServerAgent2::HandleReqMsg", __LINE__, 8, TEXT("[ServerAgent2] 这是不应该出现的情况"));
    TerminateResponse(context);
    return;
  }
  {
    CAutoLockWrap<CCSWrap> lock(&m_lock);
    // A request still queued when its client went was not there to be marked gone: it reads
    // as gone from the start (the flow closes before the agent hears of the going, which
    // marks the pending requests under this lock).
    if (context->instance && context->instance->FlowClosed()) InterlockedExchange(&context->nAlive, 0);
    m_pending.emplace(PendingKey(context->instance.get(), context->nRequestId), context);
  }
  std::unique_ptr<Data> record(RequestTypeRegistry::Instance().Create(request->strName));
  if (!record) {
    // Nothing can read the request: it ends with no responses.
    WriteLog("ServerAgent2::HandleReqMsg", __LINE__, 8,
             TEXT("[ServerAgent2] 请求类型%S没有注册，请求(id:%d)直接结束"), request->strName.c_str(),
             request->nRequestId);
    ReleaseOpenCount(context);
    return;
  }
  std::unique_ptr<iarchive> reader(m_makeReader ? m_makeReader(request->strBody) : nullptr);
  if (reader) {
    try {
      record->Load(reader.get());
    } catch (const std::exception&) {
      // A short body: the listener gets what could be read.
    }
  }
  reader.reset();
  listener(context, record.get());
}

bool ServerAgent2::PostToBackground(UINT message, void* record) {
  if (m_hBackground == nullptr || !IsWindow(m_hBackground)) {
    WriteLog("ServerAgent2::PostToBackground", __LINE__, 8, TEXT("[ServerAgent2] PostMessage的目标窗口不存在"));
    if (m_hBackground == nullptr) return false;  // a null window would make it a thread message
  }
  if (PostMessageW(m_hBackground, message, reinterpret_cast<WPARAM>(record), 0)) return true;
  WriteLog("ServerAgent2::PostToBackground", __LINE__, 8, TEXT("[ServerAgent2] PostMessage调用失败，lastError值是%d"),
           static_cast<int>(GetLastError()));
  return false;
}

bool ServerAgent2::AddRequestListener(const std::string& name, RequestListener listener) {
  // The listener is in place before the background may hand over a request for it.
  {
    CAutoLockWrap<CCSWrap> lock(&m_listenerLock);
    m_listeners[name] = std::move(listener);
  }
  auto* entry = new MonitorEntry;
  entry->hAgentWindow = m_hWnd;
  entry->strName = name;
  if (!PostToBackground(WM_IPC_ADD_MONITOR, entry)) delete entry;
  return true;
}

bool ServerAgent2::AddRequestListeners(std::vector<std::pair<std::string, RequestListener>> listeners) {
  if (listeners.empty()) return true;
  auto* entry = new MonitorEntry;
  entry->hAgentWindow = m_hWnd;
  {
    CAutoLockWrap<CCSWrap> lock(&m_listenerLock);
    for (auto& named : listeners) {
      if (entry->strName.empty()) {
        entry->strName = named.first;
      } else {
        entry->moreNames.push_back(named.first);
      }
      m_listeners[named.first] = std::move(named.second);
    }
  }
  if (!PostToBackground(WM_IPC_ADD_MONITOR, entry)) delete entry;
  return true;
}

bool ServerAgent2::RemoveRequestListener(const std::string& name) {
  auto* entry = new MonitorEntry;
  entry->hAgentWindow = m_hWnd;
  entry->strName = name;
  if (!PostToBackground(WM_IPC_REMOVE_MONITOR, entry)) delete entry;
  CAutoLockWrap<CCSWrap> lock(&m_listenerLock);
  return m_listeners.erase(name) != 0;
}

void ServerAgent2::SetClientGoneCallback(ClientGoneCallback callback) { m_onClientGone = std::move(callback); }

// ---- responses -------------------------------------------------------------------------------

bool ServerAgent2::SendResponse(ResponseContext* context, Data* record) {
  if (context == nullptr || record == nullptr || !m_makeWriter) return false;
  std::unique_ptr<ServerResponse> response(new ServerResponse);
  {
    std::unique_ptr<oarchive> writer(m_makeWriter());
    if (!writer) return false;
    record->Save(writer.get());
    response->strBody = writer->GetData();
  }
  response->instance = context->instance;
  response->nRequestId = context->nRequestId;
  const HWND background = m_hBackground;
  if (background == nullptr || !IsWindow(background)) {
    WriteLog("ServerAgent2::SendResponse", __LINE__, 8, TEXT("[ServerAgent2] PostMessage的目标窗口不存在"));
    return false;
  }
  DWORD error = ERROR_SUCCESS;
  if (HandToBackground(background, response.get(), &error) != HandOver::kFailed) {
    response.release();
    return true;
  }
  WriteLog("ServerAgent2::SendResponse", __LINE__, 8, TEXT("[ServerAgent2] PostMessage调用失败，lastError值是%d"),
           static_cast<int>(error));
  return false;
}

ServerAgent2::HandOver ServerAgent2::HandToBackground(HWND background, ServerResponse* response,
                                                      DWORD* postError) {
  PIPEINST2* instance = response->instance.get();
  const size_t frame = IPCMessageHeader::kSize + response->strBody.size();  // read while it is ours
  if (instance != nullptr) instance->Queued(frame);
  if (PostMessageW(background, WM_IPC_SEND_RESPONSE, reinterpret_cast<WPARAM>(response), 0)) {
    return HandOver::kPosted;
  }
  *postError = GetLastError();
  // A full queue: the response is handed over synchronously, behind the ones still queued,
  // which also holds back a sender that outruns the background.
  if (IsWindow(background) &&
      SendMessageW(background, WM_IPC_SEND_RESPONSE, reinterpret_cast<WPARAM>(response), kSendResponseInOrder) != 0) {
    return HandOver::kSent;
  }
  if (instance != nullptr) instance->Written(frame);
  return HandOver::kFailed;
}

bool ServerAgent2::WaitForRoom(ResponseContext* context) {
  PIPEINST2* instance = context != nullptr ? context->instance.get() : nullptr;
  return instance != nullptr && instance->WaitForRoom(m_hStopEvent);
}

bool ServerAgent2::TerminateResponse(ResponseContext* context) {
  if (context == nullptr) return false;
  auto* response = new ServerResponse;
  response->instance = std::move(context->instance);
  response->nRequestId = context->nRequestId;
  response->bFinal = true;
  response->nResponseCount = InterlockedCompareExchange(&context->nResponseCount, 0, 0);
  delete context;
  const HWND background = m_hBackground;
  if (background == nullptr || !IsWindow(background)) {
    WriteLog("ServerAgent2::TerminateResponse", __LINE__, 8, TEXT("[ServerAgent2] PostMessage的目标窗口不存在"));
    delete response;  // nobody to write it: the client's record is let go here
    return true;
  }
  // The end frame must not be lost to a full queue: it goes synchronously, behind the
  // responses still queued.
  DWORD error = ERROR_SUCCESS;
  const HandOver how = HandToBackground(background, response, &error);
  if (how != HandOver::kPosted) {
    WriteLog("ServerAgent2::TerminateResponse", __LINE__, 8,
             TEXT("[ServerAgent2] TerminateResponse PostMessage调用失败，lastError值是%d"), static_cast<int>(error));
  }
  if (how == HandOver::kFailed) delete response;  // the background has gone: the client's record is let go here
  return true;
}

void ServerAgent2::EndIfFinished(const PIPEINST2* client, int32_t requestId, ResponseContext* context) {
  ResponseContext* finished = nullptr;
  {
    CAutoLockWrap<CCSWrap> lock(&m_lock);
    const PendingKey key(client, requestId);
    for (auto it = m_pending.lower_bound(key); it != m_pending.end() && it->first == key; ++it) {
      if (it->second != context) continue;
      // Found, so alive: the counts decide, in the sweep's order (see CleanupThread).
      if (InterlockedCompareExchange(&context->nOpenCount, 0, 0) == 0 &&
          InterlockedCompareExchange(&context->nExtraCount, 0, 0) == 0) {
        finished = context;
        m_pending.erase(it);
      }
      break;
    }
  }
  // Outside the lock, as in the sweep.
  if (finished != nullptr) TerminateResponse(finished);
}

// ---- the cleanup thread ----------------------------------------------------------------------

DWORD WINAPI ServerAgent2::CleanupThreadMain(LPVOID self) {
  static_cast<ServerAgent2*>(self)->CleanupThread();
  return 0;
}

void ServerAgent2::CleanupThread() {
  std::vector<ResponseContext*> finished;
  while (InterlockedCompareExchange(&m_nStop, 0, 0) == 0) {
    {
      CAutoLockWrap<CCSWrap> lock(&m_lock);
      for (auto it = m_pending.begin(); it != m_pending.end();) {
        ResponseContext* context = it->second;
        // The open count first: a holder adds to the extra count only while it holds the open
        // count or another extra, so once the open count reads 0, an extra count of 0 read
        // after it means the request is finished for good.
        if (InterlockedCompareExchange(&context->nOpenCount, 0, 0) == 0 &&
            InterlockedCompareExchange(&context->nExtraCount, 0, 0) == 0) {
          finished.push_back(context);
          it = m_pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Ended outside the lock: the end frame may be sent synchronously to the background,
    // whose thread may meanwhile be waiting on this agent's window for that same lock.
    for (ResponseContext* context : finished) TerminateResponse(context);
    finished.clear();
    WaitForSingleObject(m_hStopEvent, s_dwCleanupIntervalMs);
  }
}

}  // namespace ipc
