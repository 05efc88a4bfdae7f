#include "ipc/client_agent.h"

#include <exception>
#include <memory>
#include <utility>

#include "common/text.h"
#include "ipc/channel_common.h"
#include "ipc/ipc_message.h"
#include "suite/log/log.h"

using namespace win32;

namespace ipc {

std::atomic<DWORD> ClientAgent2::s_dwCleanIntervalMs{5000};
volatile LONG ClientAgent2::s_nLastRequestId = 1;

namespace {

unsigned AddressOf(const void* object) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(object));
}

// An object of this module: its address names the module that holds the agent's code.
const char kModuleAnchor = 0;

// "<file name of this module>_IPC_Client_Agent2", at most 259 units.
vt::WString AgentClassName() {
  static const WCHAR kSuffix[] = TEXT("_IPC_Client_Agent2");
  WCHAR path[MAX_PATH] = {};
  HMODULE module = nullptr;
  DWORD length = 0;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&kModuleAnchor), &module)) {
    length = GetModuleFileNameW(module, path, MAX_PATH);
  }
  vt::WString name;
  if (length == 0) {
    WriteLog("ClientAgent2::Run", __LINE__, 4, TEXT("failed to GetModuleFileName: 0x%x"), GetLastError());
  } else {
    const vt::WString full(path);
    name = full.substr(vt::DirectoryOf(full).size());
  }
  name += kSuffix;
  if (name.size() >= MAX_PATH) name.resize(MAX_PATH - 1);
  return name;
}

// Waits for `thread` to end. A callback of the agent being closed may send a message to a window
// of the waiting thread, which must answer it for the agent to get on: sent messages are handled
// while waiting (posted ones stay queued).
void AwaitThreadEnd(HANDLE thread) {
  for (;;) {
    const DWORD result = MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_SENDMESSAGE);
    if (result != WAIT_OBJECT_0 + 1) return;  // ended, or nothing to wait on
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // runs the messages sent meanwhile
  }
}

}  // namespace

ClientAgent2::ClientAgent2(HWND backgroundWnd, ReaderFactory reader, WriterFactory writer,
                           DisconnectHandler onDisconnect, int workerThreads)
    : m_fnReader(std::move(reader)),
      m_fnWriter(std::move(writer)),
      m_fnOnDisconnect(std::move(onDisconnect)),
      m_hStartedEvent(nullptr),
      m_hThread(nullptr),
      m_hWnd(nullptr),
      m_hInstance(nullptr),
      m_hDisconnectEvent(nullptr),
      m_hBackgroundWnd(backgroundWnd),
      m_nDisconnected(0),
      m_bRegistered(false),
      m_bCloseWanted(false),
      m_nNested(0),
      m_dwCleanIntervalMs(s_dwCleanIntervalMs) {
  // Items still queued when the pool is shut down are freed rather than left behind.
  m_pool.Start(&ClientAgent2::HandleResponseItem, workerThreads, &ClientAgent2::DiscardResponseItem);
  WriteLog("ClientAgent2::ClientAgent2", __LINE__, 1, TEXT("[ClientAgent2] 创建"));
}

ClientAgent2::~ClientAgent2() {
  // A response callback may be waiting for another request of this agent: it is woken first,
  // as by the loss of the channel, so that the pool's shutdown finds it returning.
  if (m_hDisconnectEvent != nullptr) SetEvent(m_hDisconnectEvent);
  m_pool.Shutdown();
  {
    CAutoLockWrap<CCSWrap> lock(&m_lock);
    m_stubs.clear();
  }
  m_hWnd = nullptr;
  m_hBackgroundWnd = nullptr;
  if (m_hStartedEvent != nullptr) CloseHandle(m_hStartedEvent);
  if (m_hThread != nullptr) CloseHandle(m_hThread);
  if (m_hDisconnectEvent != nullptr) {
    SetEvent(m_hDisconnectEvent);
    CloseHandle(m_hDisconnectEvent);
  }
  WriteLog("ClientAgent2::~ClientAgent2", __LINE__, 1, TEXT("[ClientAgent2] 销毁"));
}

// ---- lifecycle ---------------------------------------------------------------------------

bool ClientAgent2::Start(HINSTANCE instance) {
  m_hStartedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_hDisconnectEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_hStartedEvent == nullptr || m_hDisconnectEvent == nullptr) return false;
  m_hInstance = instance;
  m_hThread = CreateThread(nullptr, 0, &ClientAgent2::ThreadMain, this, 0, nullptr);
  if (m_hThread == nullptr) return false;
  WaitForSingleObject(m_hStartedEvent, INFINITE);
  CloseHandle(m_hStartedEvent);
  m_hStartedEvent = nullptr;
  return true;
}

void ClientAgent2::Close() {
  const HWND hwnd = m_hWnd;
  if (hwnd == nullptr) {
    // No window was ever made: no thread holds the agent, so it goes now.
    delete this;
    return;
  }
  // All that is read of the agent is read before the close is posted: it may be gone after.
  HANDLE thread = m_hThread;
  m_hThread = nullptr;
  const bool onAgentThread = GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId();
  // The agent's destruction waits for its workers: one of them must not wait for it.
  const bool canWait = !onAgentThread && !m_pool.OnOwnWorker();
  if (!PostMessageW(hwnd, WM_CLOSE, reinterpret_cast<WPARAM>(hwnd), 0)) {
    WriteLog("ClientAgent2::Close", __LINE__, 4, TEXT("[ClientAgent2] PostMessage WM_CLOSE failed，lastError: %d"),
             static_cast<int>(GetLastError()));
    // A full queue must not keep the agent alive for ever. From another thread the close is
    // sent (it runs ahead of the queue); on the agent's own thread, inside one of its
    // callbacks, the message loop closes the window once the callback has returned.
    if (onAgentThread) {
      m_bCloseWanted = true;
    } else {
      SendMessageW(hwnd, WM_CLOSE, reinterpret_cast<WPARAM>(hwnd), 0);
    }
  }
  if (thread == nullptr) return;
  // Once the caller goes on, it may unload this code or end the process; a thread still
  // running here would then be cut off wherever it stands.
  if (canWait) AwaitThreadEnd(thread);
  CloseHandle(thread);
}

DWORD WINAPI ClientAgent2::ThreadMain(LPVOID self) {
  static_cast<ClientAgent2*>(self)->Run();
  return 0;
}

void ClientAgent2::Run() {
  if (m_hWnd != nullptr) {
    SetEvent(m_hStartedEvent);
    return;
  }
  const vt::WString className = AgentClassName();
  if (!EnsureWindowClass(m_hInstance, className, &ClientAgent2::WndProc)) {
    SetEvent(m_hStartedEvent);
    return;
  }
  WriteLog("ClientAgent2::Run", __LINE__, 1, TEXT("[ClientAgent2] create window %s"), className.c_str());
  const HWND hwnd = CreateWindowExW(0, className.c_str(), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE,
                                    nullptr, m_hInstance, nullptr);
  if (hwnd == nullptr) {
    SetEvent(m_hStartedEvent);  // the creator may destroy the agent from here on
    return;
  }
  SetTimer(hwnd, CLEAN_TIMER_ID, m_dwCleanIntervalMs, nullptr);
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  m_hWnd = hwnd;

  // Registration is sent, not posted, and before the creator goes on: once it has returned,
  // the background either knows this window (and tells it when the pipe is lost) or has
  // answered it with the disconnect notice already; a background that is gone cannot answer,
  // and the agent then gives the notice to itself.
  DWORD_PTR ignored = 0;
  if (IsWindow(m_hBackgroundWnd) &&
      SendMessageTimeoutW(m_hBackgroundWnd, WM_IPC_REGISTER_WND, reinterpret_cast<WPARAM>(hwnd), 0,
                          SMTO_NORMAL, INFINITE, &ignored)) {
    m_bRegistered = true;
  } else {
    WriteLog("ClientAgent2::Run", __LINE__, 4,
             TEXT("[ClientAgent2] PostMessage WM_IPC_REGISTER_WND failed，lastError: %d"),
             static_cast<int>(GetLastError()));
    PostMessageW(hwnd, WM_IPC_DISCONNECTED, 0, 0);
  }
  SetEvent(m_hStartedEvent);
  MessageLoop(hwnd);
}

void ClientAgent2::MessageLoop(HWND hwnd) {
  MSG msg;
  for (;;) {
    bool closing = false;
    for (;;) {
      const BOOL got = GetMessageW(&msg, hwnd, 0, 0);
      if (got == 0) return;  // WM_QUIT
      if (got == -1) break;
      if (msg.message == WM_CLOSE) {
        closing = true;
      } else if (msg.message == WM_IPC_RESPONSE_END) {
        // The end notice is handled here, before the message is dispatched.
        auto* agent = reinterpret_cast<ClientAgent2*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        auto* item = reinterpret_cast<ClientResponseItem*>(msg.wParam);
        if (agent != nullptr) {
          agent->OnResponseEnd(item);
        } else {
          delete item;
        }
        msg.wParam = 0;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);  // WM_CLOSE destroys the window, and the agent with it
      if (closing) break;
      auto* agent = reinterpret_cast<ClientAgent2*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      if (agent != nullptr && agent->m_bCloseWanted) {
        SendMessageW(hwnd, WM_CLOSE, reinterpret_cast<WPARAM>(hwnd), 0);
        break;
      }
    }
    if (!IsWindow(hwnd)) return;
  }
}

LRESULT CALLBACK ClientAgent2::WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<ClientAgent2*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) {
    if ((message == WM_IPC_RESPONSE || message == WM_IPC_RESPONSE_END) && wParam != 0) {
      delete reinterpret_cast<ClientResponseItem*>(wParam);
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  const bool fromBackground =
      message == WM_IPC_RESPONSE || message == WM_IPC_RESPONSE_END || message == WM_IPC_DISCONNECTED;
  if (fromBackground && lParam == kDeliverInOrder) self->TakeQueuedResponses();
  switch (message) {
    case WM_IPC_RESPONSE:
      self->OnResponse(reinterpret_cast<ClientResponseItem*>(wParam));
      return 1;  // taken: the sender no longer owns the item
    case WM_IPC_RESPONSE_END:
      if (wParam != 0) self->OnResponseEnd(reinterpret_cast<ClientResponseItem*>(wParam));
      return 1;
    case WM_IPC_DISCONNECTED:
      self->OnDisconnected();
      return 1;
    case WM_TIMER:
      if (wParam == CLEAN_TIMER_ID) self->OnCleanTimer();
      break;
    case WM_CLOSE:
      if (self->m_nNested > 0) {
        // Sent while queued responses are being taken, which goes on using the agent: the
        // message loop closes the window once that is over.
        self->m_bCloseWanted = true;
        PostMessageW(hwnd, WM_NULL, 0, 0);  // wakes the loop
        return 0;
      }
      self->OnClose();
      break;  // the default processing destroys the window
    case WM_NCDESTROY:
      WriteLog("ClientAgent2::WndProc", __LINE__, 2, TEXT("[ClientAgent2] 收到WM_NCDESTROY消息"));
      // Let go of the object before taking the queued responses, which also runs messages
      // sent from other threads: none of them may reach the object being destroyed.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      if (self->m_bRegistered) {
        PostMessageW(self->m_hBackgroundWnd, WM_IPC_UNREGISTER_WND, reinterpret_cast<WPARAM>(hwnd), 0);
      }
      DropQueuedResponses(hwnd);
      delete self;
      // A close sent from another thread runs inside the loop's wait for this window, which
      // would wait on for ever: the quit message ends it.
      PostQuitMessage(0);
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void ClientAgent2::OnClose() {
  KillTimer(m_hWnd, CLEAN_TIMER_ID);
  // The background forgets this window, and the requests sent from it, before the window goes:
  // after this, nothing more is posted to it, and the responses already queued are freed here
  // rather than lost with the window.
  if (m_bRegistered) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(m_hBackgroundWnd, WM_IPC_UNREGISTER_WND, reinterpret_cast<WPARAM>(m_hWnd), 0,
                        SMTO_NORMAL, INFINITE, &ignored);
    m_bRegistered = false;
  }
  DropQueuedResponses(m_hWnd);
}

void ClientAgent2::TakeQueuedResponses() {
  ++m_nNested;
  MSG msg;
  while (PeekMessageW(&msg, m_hWnd, WM_IPC_RESPONSE, WM_IPC_RESPONSE_END, PM_REMOVE)) {
    auto* item = reinterpret_cast<ClientResponseItem*>(msg.wParam);
    if (msg.message == WM_IPC_RESPONSE) {
      OnResponse(item);
    } else if (item != nullptr) {
      OnResponseEnd(item);
    }
  }
  --m_nNested;
}

void ClientAgent2::DropQueuedResponses(HWND hwnd) {
  MSG msg;
  while (PeekMessageW(&msg, hwnd, WM_IPC_RESPONSE, WM_IPC_RESPONSE_END, PM_REMOVE)) {
    delete reinterpret_cast<ClientResponseItem*>(msg.wParam);
  }
}

// ---- requests ----------------------------------------------------------------------------

bool ClientAgent2::BackgroundConnected() {
  // The background tells every agent it knows (and every agent that registers later) when its
  // pipe is lost, so the agent's own record of that notice answers without a synchronous
  // question to the background's thread before every send. A send that meets the loss before
  // the notice has arrived is dropped by the background, and its waiters are woken by the
  // notice: the same as a loss just after the question would give.
  return IsWindow(m_hBackgroundWnd) && InterlockedCompareExchange(&m_nDisconnected, 0, 0) == 0;
}

int ClientAgent2::SendRequest(const std::string& name, Data* record, ResponseHandler onResponse,
                              EndHandler onEnd) {
  if (m_hWnd == nullptr || !IsWindow(m_hWnd)) return 0;
  if (name.size() > IPCMessageHeader::kMaxNameLength) {
    WriteLog("ClientAgent2::SendRequest", __LINE__, 4, TEXT("[ClientAgent2] 请求名称超过23个字符: %S"),
             name.c_str());
    return 0;
  }
  if (record == nullptr) {
    WriteLog("ClientAgent2::SendRequest", __LINE__, 4, TEXT("[ClientAgent2] 请求(name:%S)的数据为空"),
             name.c_str());
    return 0;
  }
  if (!BackgroundConnected()) {
    PostMessageW(m_hWnd, WM_IPC_DISCONNECTED, 0, 0);
    return 0;
  }

  std::string body;
  try {
    std::unique_ptr<oarchive> archive(m_fnWriter());
    if (!archive) return 0;
    record->Save(archive.get());
    body = archive->GetData();
  } catch (const std::exception& e) {
    WriteLog("ClientAgent2::SendRequest", __LINE__, 4, TEXT("[ClientAgent2] 请求(name:%S)序列化失败: %S"),
             name.c_str(), e.what());
    return 0;
  }

  const int32_t id = InterlockedIncrement(&s_nLastRequestId);
  {
    CAutoLockWrap<CCSWrap> lock(&m_lock);
    WriteLog("ClientAgent2::SendRequest", __LINE__, 1,
             TEXT("[ClientAgent2] 消息将加入存根, 消息(id: %d,name:%S),当前stub数量:%d, 当前窗口:%x"), id,
             name.c_str(), static_cast<int>(m_stubs.size()), AddressOf(this));
    if (m_stubs.count(id) != 0) {
      WriteLog("ClientAgent2::SendRequest", __LINE__, 4,
               TEXT("[ClientAgent2] (id:%d name:%S) 产生冲突,当前stub数量:%d"), id, name.c_str(),
               static_cast<int>(m_stubs.size()));
      return 0;
    }
    RequestStub& stub = m_stubs[id];
    stub.nRequestId = id;
    stub.strName = name;
    stub.onResponse = std::move(onResponse);
    stub.onEnd = std::move(onEnd);
  }

  auto* item = new ClientRequestItem;
  item->hAgentWnd = m_hWnd;
  item->nRequestId = id;
  item->byOneWay = 0;
  item->strName = name;
  item->strBody = std::move(body);
  bool posted = false;
  if (!IsWindow(m_hBackgroundWnd)) {
    WriteLog("ClientAgent2::SendRequest", __LINE__, 4, TEXT("[ClientAgent2] PostMessage的目标窗口不存在"));
  } else if (!PostMessageW(m_hBackgroundWnd, WM_IPC_SEND_REQUEST, reinterpret_cast<WPARAM>(item), 0)) {
    WriteLog("ClientAgent2::SendRequest", __LINE__, 4,
             TEXT("[ClientAgent2] PostMessage调用返回失败，lastError值为%d"), static_cast<int>(GetLastError()));
  } else {
    posted = true;
  }
  if (!posted) {
    delete item;
    CAutoLockWrap<CCSWrap> lock(&m_lock);
    m_stubs.erase(id);
    return 0;
  }
  return id;
}

bool ClientAgent2::WaitResponse(int requestId, int timeoutMs) {
  WriteLog("ClientAgent2::WaitResponse", __LINE__, 1, TEXT("[ClientAgent2] WaitResponse等待请求%d, 超时时间%d"),
           requestId, timeoutMs);
  const DWORD start = GetTickCount();
  HANDLE wake = nullptr;  // made on the first wait, so that a ready request costs no event
  bool result = false;
  for (;;) {
    DWORD waitMs = INFINITE;
    {
      CAutoLockWrap<CCSWrap> lock(&m_lock);
      auto it = m_stubs.find(requestId);
      if (it == m_stubs.end()) break;
      if (it->second.bHasResponse != 0) {
        result = true;
        break;
      }
      if (it->second.Finished()) break;
      if (timeoutMs != -1) {
        // In signed 32-bit arithmetic, so that the tick counter's wrap does not matter.
        const LONG elapsed = static_cast<LONG>(GetTickCount() - start);
        if (elapsed > static_cast<LONG>(timeoutMs)) {
          WriteLog("ClientAgent2::WaitResponse", __LINE__, 8, TEXT("[ClientAgent2] WaitResponse请求%d 超时"),
                   requestId);
          break;
        }
        waitMs = static_cast<DWORD>(static_cast<LONG>(timeoutMs) - elapsed) + 1;
      }
      if (wake == nullptr) wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      if (wake == nullptr) {
        WriteLog("ClientAgent2::WaitResponse", __LINE__, 4, TEXT("[ClientAgent2] 创建事件失败，lastError值为%d"),
                 static_cast<int>(GetLastError()));
        break;
      }
      it->second.waiters.push_back(wake);
    }
    // Woken by the request's next change, or by the loss of the channel.
    const HANDLE events[2] = {m_hDisconnectEvent, wake};
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, waitMs);
    {
      CAutoLockWrap<CCSWrap> lock(&m_lock);
      auto it = m_stubs.find(requestId);
      if (it != m_stubs.end()) {
        std::vector<HANDLE>& waiters = it->second.waiters;
        for (auto w = waiters.begin(); w != waiters.end(); ++w) {
          if (*w == wake) {
            waiters.erase(w);
            break;
          }
        }
      }
    }
    if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;
  }
  if (wake != nullptr) CloseHandle(wake);
  return result;
}

void ClientAgent2::WakeWaiters(RequestStub& stub) {
  for (HANDLE waiter : stub.waiters) SetEvent(waiter);
}

bool ClientAgent2::GetResponse(int requestId, Data* record) {
  WriteLog("ClientAgent2::GetResponse", __LINE__, 2, TEXT("[ClientAgent2] GetResponse获得请求%d响应"), requestId);
  if (record == nullptr) {
    WriteLog("ClientAgent2::GetResponse", __LINE__, 4, TEXT("[ClientAgent2] 请求%d的响应记录为空"), requestId);
    return false;
  }
  bool hasResponse = false;
  {
    CAutoLockWrap<CCSWrap> lock(&m_lock);
    auto it = m_stubs.find(requestId);
    if (it == m_stubs.end()) return false;
    hasResponse = it->second.bHasResponse != 0;
  }
  if (!hasResponse && !WaitResponse(requestId, -1)) return false;

  CAutoLockWrap<CCSWrap> lock(&m_lock);
  auto it = m_stubs.find(requestId);
  if (it == m_stubs.end()) return false;
  RequestStub& stub = it->second;
  if (stub.bHasResponse == 0 || stub.responses.empty()) return false;
  const std::string body = std::move(stub.responses.front());
  stub.responses.pop_front();
  --stub.nInFlight;
  if (stub.responses.empty()) stub.bHasResponse = 0;
  WakeWaiters(stub);
  try {
    std::unique_ptr<iarchive> archive(m_fnReader(body));
    if (!archive) return false;
    record->Load(archive.get());  // under the lock, as the stubs are
  } catch (const std::exception&) {
    WriteLog("ClientAgent2::GetResponse", __LINE__, 8, TEXT("解析响应异常"));
    return false;
  }
  return true;
}

void ClientAgent2::CloseRequest(int requestId) {
  CAutoLockWrap<CCSWrap> lock(&m_lock);
  auto it = m_stubs.find(requestId);
  if (it == m_stubs.end()) return;
  RequestStub& stub = it->second;
  stub.bClosed = 1;
  // Nobody will fetch what is queued: release it, so that the request can finish and be
  // forgotten once the server ends it.
  if (!stub.responses.empty()) {
    WriteLog("ClientAgent2::CloseRequest", __LINE__, 1, TEXT("[ClientAgent2] 请求%d已关闭，释放%d个未取的响应"),
             requestId, static_cast<int>(stub.responses.size()));
    stub.nInFlight -= static_cast<LONG>(stub.responses.size());
    stub.responses.clear();
    stub.bHasResponse = 0;
    WakeWaiters(stub);
  }
}

// ---- what comes back ---------------------------------------------------------------------

void ClientAgent2::OnResponse(ClientResponseItem* raw) {
  std::unique_ptr<ClientResponseItem> item(raw);
  if (!item) return;
  item->pAgent = this;
  CAutoLockWrap<CCSWrap> lock(&m_lock);
  auto it = m_stubs.find(item->nRequestId);
  if (it == m_stubs.end()) {
    WriteLog("ClientAgent2::WndProc", __LINE__, 4, TEXT("[ClientAgent2] 没有找到消息对应的存根 %d"),
             item->nRequestId);
    return;
  }
  RequestStub& stub = it->second;
  ++stub.nInFlight;
  if (stub.onResponse) {
    stub.deliveries.push_back(std::move(item->strBody));
    if (stub.bDelivering) return;  // the worker handing them over takes this one too
    // The item goes to a worker as the token that has it hand over this request's responses.
    if (m_pool.Push(item.get()) == 0) {
      item.release();  // the pool owns it now
      stub.bDelivering = true;
      return;
    }
    stub.nInFlight -= static_cast<LONG>(stub.deliveries.size());
    stub.deliveries.clear();
    WakeWaiters(stub);
    WriteLog("ClientAgent2::WndProc", __LINE__, 4, TEXT("[ClientAgent2] 请求%d的响应无法交给工作线程，已丢弃"),
             item->nRequestId);
  } else if (stub.bClosed != 0) {
    --stub.nInFlight;
    WakeWaiters(stub);
    WriteLog("ClientAgent2::WndProc", __LINE__, 1, TEXT("[ClientAgent2] 请求%d已关闭，丢弃其响应"),
             item->nRequestId);
  } else {
    stub.responses.push_back(std::move(item->strBody));
    stub.bHasResponse = 1;
    WakeWaiters(stub);
  }
}

void ClientAgent2::OnResponseEnd(ClientResponseItem* raw) {
  std::unique_ptr<ClientResponseItem> item(raw);
  if (!item) return;
  CAutoLockWrap<CCSWrap> lock(&m_lock);
  auto it = m_stubs.find(item->nRequestId);
  if (it == m_stubs.end() || it->second.bEnded != 0) return;  // the end comes once
  it->second.bEnded = 1;
  WakeWaiters(it->second);
  const EndHandler onEnd = it->second.onEnd;
  if (!onEnd) return;
  // Still under the lock: onEnd may close requests and send new ones on this agent.
  try {
    onEnd(static_cast<ULONG_PTR>(static_cast<uint32_t>(item->nRequestId)));
  } catch (const std::exception& e) {
    WriteLog("ClientAgent2::MessageLoop", __LINE__, 8, TEXT("[ClientAgent2] 请求%d的onEnd抛出异常: %S"),
             item->nRequestId, e.what());
  }
}

void ClientAgent2::OnDisconnected() {
  // The first notice counts; later ones (from the background, or from a failed send) do not.
  if (InterlockedCompareExchange(&m_nDisconnected, 1, 0) != 0) return;
  WriteLog("ClientAgent2::WndProc", __LINE__, 2, TEXT("[ClientAgent2] 收到WM_IPC_DISCONNECTED消息"));
  SetEvent(m_hDisconnectEvent);
  if (!m_fnOnDisconnect) return;
  try {
    m_fnOnDisconnect();
  } catch (const std::exception& e) {
    WriteLog("ClientAgent2::WndProc", __LINE__, 8, TEXT("[ClientAgent2] onDisconnect抛出异常: %S"), e.what());
  }
}

void ClientAgent2::OnCleanTimer() {
  CAutoLockWrap<CCSWrap> lock(&m_lock);
  for (auto it = m_stubs.begin(); it != m_stubs.end();) {
    if (!it->second.Finished()) {
      ++it;
      continue;
    }
    if (!PostMessageW(m_hBackgroundWnd, WM_IPC_CLEAN_REQUEST, static_cast<WPARAM>(static_cast<uint32_t>(it->first)), 0)) {
      WriteLog("ClientAgent2::WndProc", __LINE__, 4,
               TEXT("[ClientAgent2] PostMessage WM_IPC_CLEAN_REQUEST failed，lastError: %d"),
               static_cast<int>(GetLastError()));
    }
    WriteLog("ClientAgent2::WndProc", __LINE__, 1, TEXT("[ClientAgent2] 清理已结束的请求%d"), it->first);
    it = m_stubs.erase(it);
  }
}

void ClientAgent2::HandleResponseItem(void* raw) {
  std::unique_ptr<ClientResponseItem> item(static_cast<ClientResponseItem*>(raw));
  if (!item || item->pAgent == nullptr) return;
  ClientAgent2* agent = item->pAgent;
  // Hands the request's responses over one by one, until none is left.
  for (;;) {
    ResponseHandler onResponse;
    std::string body;
    {
      CAutoLockWrap<CCSWrap> lock(&agent->m_lock);
      auto it = agent->m_stubs.find(item->nRequestId);
      if (it == agent->m_stubs.end()) return;
      RequestStub& stub = it->second;
      if (stub.deliveries.empty()) {
        stub.bDelivering = false;
        return;
      }
      body = std::move(stub.deliveries.front());
      stub.deliveries.pop_front();
      --stub.nInFlight;
      if (stub.Finished()) WakeWaiters(stub);
      onResponse = stub.onResponse;
    }
    if (!onResponse) continue;
    // Outside the lock: the archive copies the body; the reader factory is fixed at
    // construction.
    std::unique_ptr<iarchive> archive(agent->m_fnReader(body));
    if (!archive) continue;
    // A callback that throws (a record that does not decode, say) costs its own response
    // only: the worker goes on with the next.
    try {
      onResponse(archive.get());
    } catch (const std::exception& e) {
      WriteLog("ClientAgent2::HandleResponseItem", __LINE__, 8,
               TEXT("[ClientAgent2] 请求%d的onResponse抛出异常: %S"), item->nRequestId, e.what());
    }
  }
}

void ClientAgent2::DiscardResponseItem(void* item) { delete static_cast<ClientResponseItem*>(item); }

}  // namespace ipc
