/*
 * Opens, reuses and closes client channels, and passes each request call through to the channel's
 * agent. GetClientChannel checks the type and name, then searches the process's message-only
 * windows by class name for a connected background; when none answers, it creates a
 * ClientBackground2 and starts it. It then starts a fresh ClientAgent2 on that window and returns
 * a handle holding the agent, the window and the window's thread. SendRequest wraps the agent's
 * request id in its own handle, which WaitResponse, GetResponse and CloseRequest use, so request
 * handles must be closed before CloseChannel closes the agent.
 */
#include "ipc/client_channel.h"

#include <utility>

#include "ipc/archive.h"
#include "ipc/client_background.h"
#include "suite/log/log.h"

using namespace win32;

namespace ipc {

// The search reads this once per call, so every window it asks in that search gets the same limit.
std::atomic<DWORD> g_dwStatusQueryTimeoutMs{1000};

namespace {

vt::WString BackgroundClassName(const vt::WString& channel) {
  // For example, channel "abc" gives the class "IPC_WINDOW_CLIENT2_abc"; the length check in
  // GetClientChannel bounds the result.
  return vt::WString(TEXT("IPC_WINDOW_CLIENT2_")) + channel;
}

// A background of this process and instance, of the channel's class, that does not say it is
// disconnected. Windows come in the window manager's order; the first that passes wins.
HWND FindBackground(const vt::WString& className, HINSTANCE instance) {
  const DWORD timeout = g_dwStatusQueryTimeoutMs;
  HWND after = nullptr;
  for (;;) {
    // Passing the last candidate as `after` makes each search step start past it, so every
    // matching window is looked at once.
    const HWND candidate = FindWindowExW(HWND_MESSAGE, after, className.c_str(), nullptr);
    if (candidate == nullptr) return nullptr;
    // This advances before any check, so a skipped window is never returned by the next search
    // step.
    after = candidate;
    // The window may have been destroyed between the search step and this check.
    if (!IsWindow(candidate)) continue;
    DWORD process = 0;
    GetWindowThreadProcessId(candidate, &process);
    if (process != GetCurrentProcessId()) continue;
    if (reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(candidate, GWLP_HINSTANCE)) != instance) continue;
    DWORD_PTR status = BACKGROUND_STATUS_DISCONNECTED;
    // A background that is hung or busy past the time-out makes this return 0 and is treated like
    // a disconnected one.
    if (!SendMessageTimeoutW(candidate, WM_IPC_QUERY_STATUS, 0, 0, SMTO_NORMAL, timeout, &status)) {
      status = BACKGROUND_STATUS_DISCONNECTED;  // no answer
    }
    // A background answers one of its two statuses. Anything else did not come from a working
    // background (a window that died while it was asked can be answered for by the system)
    // and counts as no answer.
    if (static_cast<DWORD>(status) != BACKGROUND_STATUS_CONNECTED) {
      WriteLog("ipc::GetClientChannel", __LINE__, 2,
               TEXT("[ipcChannel] ClientBackground的工作状态是已经断开连接，需要重新创建"));
      // A disconnected background is only skipped, so a new background may end up created beside
      // it.
      continue;
    }
    WriteLog("ipc::GetClientChannel", __LINE__, 1, TEXT("[ipcChannel] 找到一个ClientBackground的窗口"));
    return candidate;
  }
}

void CloseAgent(IAgent* agent) {
  WriteLog("ipc::CloseAgent", __LINE__, 2, TEXT("[ipcChannel] 关闭Channel"));
  if (agent == nullptr) {
    WriteLog("ipc::CloseAgent", __LINE__, 4, TEXT("[ipcChannel] 获得IAgent失败"));
    return;
  }
  agent->Close();
}

void CloseBackground(HWND window, HANDLE thread) {
  WriteLog("CloseBackground", __LINE__, 2, TEXT("[ipcChannel] 关闭CloseBackground"));
  CloseWindowAndJoin(window, thread);
}

}  // namespace

ChannelHandleData* GetClientChannel(const vt::WString& channel, int type, HINSTANCE instance,
                                    std::function<void()> onDisconnect, int workerThreads) {
  if (type != kClientChannelType) {
    WriteLog("ipc::GetClientChannel", __LINE__, 4, TEXT("[ipcChannel] found no channel of this type:%d"), type);
    return nullptr;
  }
  if (channel.empty()) {
    WriteLog("ipc::GetClientChannel", __LINE__, 4, TEXT("[ipcChannel] 通道名称为空"));
    return nullptr;
  }
  // The length limit also bounds the class name built from the channel name.
  if (channel.size() > kMaxChannelNameLength) {
    WriteLog("ipc::GetClientChannel", __LINE__, 4, TEXT("[ipcChannel] 通道名称超过%d个字符: %s"),
             static_cast<int>(kMaxChannelNameLength), channel.c_str());
    return nullptr;
  }
  const vt::WString className = BackgroundClassName(channel);
  HWND background = FindBackground(className, instance);
  if (background == nullptr) {
    const vt::WString pipePath = PipePathOf(channel);
    WriteLog("ipc::GetClientChannel", __LINE__, 1, TEXT("[ipcChannel] 重新创建ClientBackground, pipe:%s, channel:%s"),
             pipePath.c_str(), className.c_str());
    auto* created = new ClientBackground2(pipePath, className);
    background = created->Start(instance);
    // A null window means the object never passed to its thread, so only here does the caller
    // still own it.
    if (background == nullptr) delete created;  // otherwise it belongs to its thread
  }
  if (background == nullptr) {
    WriteLog("ipc::GetClientChannel", __LINE__, 4, TEXT("[ipcChannel] 创建ClientBackground失败"));
    return nullptr;
  }

  auto* agent = new ClientAgent2(background, &CreateIArchive, &CreateOArchive, std::move(onDisconnect),
                                 workerThreads);
  // The result of Start is not checked: the handle is returned even if the agent has no window.
  agent->Start(instance);  // an agent without a window makes every send fail

  auto* handle = new ChannelHandleData;
  handle->pAgent = agent;
  handle->hBackgroundWnd = background;
  // This may be null; CloseBackground receives it as it is.
  handle->hBackgroundThread = OpenWindowThread(background);
  return handle;
}

RequestHandleData* SendRequest(ChannelHandleData* channel, const std::string& name, Data* record,
                               std::function<void(iarchive*)> onResponse,
                               std::function<void(ULONG_PTR)> onEnd) {
  if (channel == nullptr) {
    WriteLog("ipc::SendRequest", __LINE__, 4, TEXT("[ipcChannel] 无效的Channel句柄"));
    return nullptr;
  }
  // The handle stores the agent as an IAgent, and only a client agent can send, so any other agent
  // gives null here.
  auto* agent = dynamic_cast<IClientAgent*>(channel->pAgent);
  if (agent == nullptr) {
    WriteLog("ipc::SendRequest", __LINE__, 4, TEXT("[ipcChannel] 该Channel没有客户端代理，无法发送请求"));
    return nullptr;
  }
  const int id = agent->SendRequest(name, record, std::move(onResponse), std::move(onEnd));
  // Request ids start at 1, so 0 can only mean the send failed.
  if (id == 0) {
    WriteLog("ipc::SendRequest", __LINE__, 4, TEXT("[ipcChannel] 发送调用失败，可能是ClientBackground已经断开连接"));
    return nullptr;
  }
  auto* handle = new RequestHandleData;
  handle->pAgent = agent;
  handle->nRequestId = id;
  return handle;
}

bool WaitResponse(RequestHandleData* request, int timeoutMs) {
  if (request == nullptr) {
    WriteLog("ipc::WaitResponse", __LINE__, 4, TEXT("[ipcChannel] 无效的Request句柄"));
    return false;
  }
  WriteLog("ipc::WaitResponse", __LINE__, 1, TEXT("[ipcChannel] 等待调用返回"));
  // The agent pointer is used without a check, so the channel that issued the request must still
  // be open.
  return request->pAgent->WaitResponse(request->nRequestId, timeoutMs);
}

bool GetResponse(RequestHandleData* request, Data* record) {
  if (request == nullptr) {
    WriteLog("ipc::GetResponse", __LINE__, 4, TEXT("[ipcChannel] 无效的Request句柄"));
    return false;
  }
  return request->pAgent->GetResponse(request->nRequestId, record);
}

void CloseRequest(RequestHandleData* request) {
  if (request == nullptr) {
    WriteLog("ipc::CloseRequest", __LINE__, 4, TEXT("[ipcChannel] 无效的Request句柄"));
    return;
  }
  // The agent forgets the id first, because after the delete the handle no longer holds it.
  request->pAgent->CloseRequest(request->nRequestId);
  delete request;
}

void CloseChannel(ChannelHandleData* channel) {
  WriteLog("ipc::CloseChannel", __LINE__, 2, TEXT("[ipcChannel] 关闭SynCloseChannel"));
  if (channel == nullptr) {
    WriteLog("ipc::CloseChannel", __LINE__, 4, TEXT("[SynCloseChannel] 获得ChannelHandleData失败"));
    return;
  }
  // The agent first (it goes on its own thread), then the background, whose thread is awaited.
  CloseAgent(channel->pAgent);
  CloseBackground(channel->hBackgroundWnd, channel->hBackgroundThread);
  delete channel;
}

}  // namespace ipc
