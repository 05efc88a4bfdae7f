/*
 * Opens and closes the serving end of a channel. GetServerChannel checks the type and name, then
 * looks for a message-only window of this process whose class is "IPC_WINDOW_SERVER2_" plus the
 * name; if there is none, it starts a new ServerBackground2 on the name's pipe path. It wraps that
 * window in a started ServerAgent2 and returns both, with the window's thread handle, in a heap
 * handle. CloseServerChannel closes the agent, then closes the window and joins its thread, then
 * frees the handle.
 */
#include "ipc/server_channel.h"

#include "ipc/archive.h"
#include "ipc/channel_common.h"
#include "suite/log/log.h"

using namespace win32;

namespace ipc {
namespace {

// A background window of this process for the class, or null.
HWND FindBackground(const vt::WString& className, HANDLE* thread) {
  HWND window = nullptr;
  // HWND_MESSAGE limits the search to message-only windows. Passing the previous match as the
  // child-after argument resumes the search after it, so each window of the class is visited once.
  while ((window = FindWindowExW(HWND_MESSAGE, window, className.c_str(), nullptr)) != nullptr) {
    DWORD process = 0;
    const DWORD threadId = GetWindowThreadProcessId(window, &process);
    // A window destroyed between the search and this query gives thread id 0. It is skipped, and
    // the search goes on to the next match.
    if (threadId == 0 || !IsWindow(window)) {
      WriteLog("ipc::GetServerChannel", __LINE__, 2, TEXT("[ipcChannel] 该窗口已经销毁，需要重新创建"));
      continue;
    }
    // Windows of the class owned by other processes are passed over, so only a background of this
    // process is ever reused.
    if (process != GetCurrentProcessId()) continue;
    WriteLog("ipc::GetServerChannel", __LINE__, 1, TEXT("[ipcChannel] 找到一个ServerBackground的窗口"));
    *thread = OpenWindowThread(window);
    return window;
  }
  return nullptr;
}

}  // namespace

// Folds the arguments into ServerChannelOptions; exclusive and inOrderPerClient keep their
// defaults of false.
ServerChannelHandleData* GetServerChannel(const vt::WString& name, int type, DisconnectCallback onDisconnect,
                                          int workerThreads) {
  ServerChannelOptions options;
  options.onDisconnect = std::move(onDisconnect);
  options.workerThreads = workerThreads;
  return GetServerChannel(name, type, options);
}

ServerChannelHandleData* GetServerChannel(const vt::WString& name, int type, const ServerChannelOptions& options) {
  const bool exclusive = options.exclusive;
  // Only type 0 is served; any other value fails before the name is checked.
  if (type != 0) {
    WriteLog("ipc::GetServerChannel", __LINE__, 4, TEXT("[ipcChannel] found no channel of this type:%d"), type);
    return nullptr;
  }
  if (name.empty() || name.size() > kMaxChannelNameLength) {
    WriteLog("ipc::GetServerChannel", __LINE__, 4, TEXT("[ipcChannel] 通道名称无效(长度:%d)"),
             static_cast<int>(name.size()));
    return nullptr;
  }
  const vt::WString className = TEXT("IPC_WINDOW_SERVER2_") + name;
  HANDLE thread = nullptr;
  HWND background = FindBackground(className, &thread);
  // The thread handle that FindBackground opened is closed here, because no channel will own it.
  if (background != nullptr && exclusive) {
    WriteLog("ipc::GetServerChannel", __LINE__, 4, TEXT("[ipcChannel] 通道已由本进程提供，无法独占"));
    if (thread != nullptr) CloseHandle(thread);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (background == nullptr) {
    background = ServerBackground2::Start(PipePathOf(name), className, &thread, exclusive);
  }
  if (background == nullptr) {
    // The error is saved before WriteLog so that the caller sees the error left by the failed
    // start, not one the logging may set.
    const DWORD error = GetLastError();
    WriteLog("ipc::GetServerChannel", __LINE__, 4, TEXT("[ipcChannel] ServerBackground创建失败"));
    SetLastError(error);
    return nullptr;
  }
  auto* agent = new ServerAgent2(background, CreateIArchive, CreateOArchive, options.onDisconnect,
                                 options.workerThreads, options.inOrderPerClient);
  agent->Start();  // without a window no request can arrive; closing still works
  auto* channel = new ServerChannelHandleData;
  channel->agent = agent;
  channel->background = background;
  channel->backgroundThread = thread;
  return channel;
}

void CloseServerChannel(ServerChannelHandleData* channel) {
  WriteLog("ipc::CloseServerChannel", __LINE__, 2, TEXT("[ipcChannel] 关闭ServerChannel"));
  // A null handle is logged and ignored.
  if (channel == nullptr) {
    WriteLog("ipc::CloseServerChannel", __LINE__, 4, TEXT("[ipcChannel] 无效的Channel句柄"));
    return;
  }
  if (channel->agent != nullptr) channel->agent->Close();
  CloseWindowAndJoin(channel->background, channel->backgroundThread);
  delete channel;
}

}  // namespace ipc
