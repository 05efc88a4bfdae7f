// The kernel link: the channel to the kernel service, the InitTask subscription through which
// the kernel pushes its messages to this UI, and their hand-over to the UI thread.
//
// Threads: the UI thread opens, closes and reopens the link and dispatches messages; the
// channel's agent thread resubscribes (onEnd) and reports the loss of the pipe
// (onDisconnect); its pool workers decode pushed messages (onResponse). The two handles are
// changed under m_csLink by whichever thread holds a reason to, so each is released once:
// a channel lost or replaced goes to a list that the UI thread closes at its next open or
// close, never on the agent thread (closing a channel waits for threads that may be waiting
// for that agent).
#include <exception>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "ipc/client_channel.h"
#include "store/kernel_gate.h"
#include "store/krn_msg.h"
#include "store/listen_data.h"
#include "store/module.h"
#include "store/store_mgr.h"
#include "suite/log/log.h"

using namespace win32;
using KRN_UI_protocol::Init::InitTask;
using KRN_UI_protocol::Msg::KrnMsg;

namespace {

const WCHAR kServiceFileName[] = TEXT("TidewellSvc.exe");
const WCHAR kServiceArguments[] = TEXT("-s");
constexpr int kKernelWorkerThreads = 5;
// A full main-window queue is looked at again after this long, when no message of ours was
// taken off it meanwhile (the queue may be full of other messages).
constexpr DWORD kRoomRetryMs = 50;

ipc::ChannelHandleData* AsChannel(void* handle) { return static_cast<ipc::ChannelHandleData*>(handle); }
ipc::RequestHandleData* AsRequest(void* handle) { return static_cast<ipc::RequestHandleData*>(handle); }

HWND ReadWindow(HWND volatile* window) {
  return static_cast<HWND>(InterlockedCompareExchangePointer(reinterpret_cast<LPVOID volatile*>(window), nullptr, nullptr));
}

// No window yet: nothing to tell (a null window would make it a message to this thread).
void Post(HWND window, UINT message) {
  if (window != nullptr) PostMessageW(window, message, 0, 0);
}

}  // namespace

// Which channel a callback belongs to. The agent's onDisconnect exists before the channel
// handle does, so it holds this slot, filled under m_csLink once the handle is known.
struct CVeltoStoreMgr::LinkSlot {
  void* channel = nullptr;  // set once GetClientChannel has returned it
  bool lostEarly = false;   // the pipe was lost before that
};

// ---- opening and closing -------------------------------------------------------------------

void* CVeltoStoreMgr::OpenKernelChannel(std::shared_ptr<LinkSlot>& slot) {
  slot = std::make_shared<LinkSlot>();
  std::shared_ptr<KernelCallbackGate> gate = m_pGate;
  std::shared_ptr<LinkSlot> mine = slot;
  return ipc::GetClientChannel(
      KRN_UI_protocol::kKernelChannelName, 0, GetModuleHandleW(nullptr),
      [gate, mine] { gate->Run([&](CVeltoStoreMgr* manager) { manager->OnChannelDown(mine); }); },
      kKernelWorkerThreads);
}

std::vector<void*> CVeltoStoreMgr::TakeRetiredChannels() {
  CAutoLockWrap<CCSWrap> lock(&m_csLink);
  std::vector<void*> retired;
  retired.swap(m_vecRetiredChannels);
  return retired;
}

int CVeltoStoreMgr::InitKrnIPCClient() {
  try {
    std::vector<void*> lostChannels = TakeRetiredChannels();
    if (!lostChannels.empty()) WaitForLinkUsers();
    for (void* lost : lostChannels) ipc::CloseChannel(AsChannel(lost));
    std::shared_ptr<LinkSlot> slot;
    void* channel = OpenKernelChannel(slot);
    void* replaced = nullptr;
    void* oldRequest = nullptr;
    bool lostEarly = false;
    {
      CAutoLockWrap<CCSWrap> lock(&m_csLink);
      replaced = m_hKrnChannel;
      slot->channel = channel;
      lostEarly = channel != nullptr && slot->lostEarly;
      m_hKrnChannel = lostEarly ? nullptr : channel;
      m_pLinkSlot = slot;
      if (m_hKrnChannel == nullptr) {
        // No channel to subscribe on: the request of the replaced one goes with it.
        oldRequest = m_hInitTaskRequest;
        m_hInitTaskRequest = nullptr;
        m_nInitTaskRequestId = 0;
      }
    }
    if (channel != nullptr && !lostEarly) InitResponseHandle(0);  // closes the replaced one's request
    if (oldRequest != nullptr) ipc::CloseRequest(AsRequest(oldRequest));
    // A channel replaced without being closed would stay open, with its threads, for ever.
    if ((replaced != nullptr && replaced != channel) || lostEarly) WaitForLinkUsers();
    if (replaced != nullptr && replaced != channel) ipc::CloseChannel(AsChannel(replaced));
    if (lostEarly) {
      WriteLog("CVeltoStoreMgr::InitKrnIPCClient", __LINE__, 4, TEXT("the kernel channel was lost as it opened"));
      ipc::CloseChannel(AsChannel(channel));
      channel = nullptr;
    }
    const HWND frame = ReadWindow(&m_hMainFrame);
    if (channel != nullptr) {
      Post(frame, WM_KRN_CONNECTED);
      return 1;
    }
    Post(frame, WM_KRN_CONNECT_FAILED);
    return 0;
  } catch (const std::exception& e) {
    WriteLog("CVeltoStoreMgr::InitKrnIPCClient", __LINE__, 8, TEXT("the kernel link was not opened: %S"), e.what());
    return 0;
  }
}

void CVeltoStoreMgr::CloseKernelHandle() {
  void* channel = nullptr;
  void* request = nullptr;
  std::vector<void*> retired;
  {
    CAutoLockWrap<CCSWrap> lock(&m_csLink);
    channel = m_hKrnChannel;
    request = m_hInitTaskRequest;
    m_hKrnChannel = nullptr;
    m_hInitTaskRequest = nullptr;
    m_nInitTaskRequestId = 0;
    m_pLinkSlot.reset();
    retired.swap(m_vecRetiredChannels);
  }
  // The request before its channel; channels lost earlier are closed here too, on this thread.
  if (request != nullptr) ipc::CloseRequest(AsRequest(request));
  if (channel == nullptr && retired.empty()) return;
  WaitForLinkUsers();  // a subscription being sent on a channel must be done with it first
  if (channel != nullptr) ipc::CloseChannel(AsChannel(channel));
  for (void* lost : retired) ipc::CloseChannel(AsChannel(lost));
}

void CVeltoStoreMgr::ReInitIPC() {
  CloseKernelHandle();
  InitKrnIPCClient();  // the UI learns the outcome from the message it posts
}

void CVeltoStoreMgr::EnableVtKernel() {
  try {
    WCHAR name[MAX_PATH] = {};
    GetModuleFileNameW(StoreModuleHandle(), name, MAX_PATH);
    name[MAX_PATH - 1] = 0;
    vt::WString path(name);
    const DWORD needed = GetLongPathNameW(name, nullptr, 0);
    if (needed != 0) {
      std::vector<WCHAR> longName(needed + 1, 0);
      if (GetLongPathNameW(name, longName.data(), needed + 1) != 0) path = longName.data();
    }
    size_t cut = path.size();
    while (cut > 0 && !vt::IsPathSeparator(path[cut - 1])) --cut;
    if (cut > 0) path.resize(cut - 1);  // without a separator the path is used whole
    path += TEXT("\\");
    path += kServiceFileName;
    ShellExecuteW(nullptr, nullptr, path.c_str(), kServiceArguments, nullptr, SW_HIDE);
  } catch (const std::exception& e) {
    WriteLog("CVeltoStoreMgr::EnableVtKernel", __LINE__, 8, TEXT("the kernel service was not started: %S"), e.what());
  }
}

// ---- the subscription ------------------------------------------------------------------------

void CVeltoStoreMgr::InitResponseHandle(ULONG_PTR endedRequestId) {
  InitTask record;
  record.dwReserved = 0;
  record.dwProcessId = static_cast<int32_t>(GetCurrentProcessId());
  void* old = nullptr;
  void* channel = nullptr;
  {
    CAutoLockWrap<CCSWrap> lock(&m_csLink);
    // The end of a subscription that is no longer the current one (replaced, closed, or of a
    // channel given up) must not open a second subscription: the UI would get every message
    // twice.
    if (endedRequestId != 0 && static_cast<LONG>(endedRequestId) != m_nInitTaskRequestId) {
      WriteLog("CVeltoStoreMgr::InitResponseHandle", __LINE__, 1, TEXT("ended request %d is not the subscription"),
               static_cast<int>(endedRequestId));
      return;
    }
    old = m_hInitTaskRequest;
    m_hInitTaskRequest = nullptr;
    m_nInitTaskRequestId = 0;
    channel = m_hKrnChannel;
    // The channel handle stays valid while this is counted: a close waits for it. (No lock is
    // held while calling into the channel, whose own lock is held around this call on the
    // agent's thread.)
    if (m_nLinkUsers++ == 0 && m_hLinkIdle != nullptr) ResetEvent(m_hLinkIdle);
  }
  if (old != nullptr) ipc::CloseRequest(AsRequest(old));

  std::shared_ptr<KernelCallbackGate> gate = m_pGate;
  ipc::RequestHandleData* request = ipc::SendRequest(
      AsChannel(channel), KRN_UI_protocol::kInitTaskName, &record,
      [gate](ipc::iarchive* archive) {
        gate->Run([&](CVeltoStoreMgr* manager) { manager->HandleKrnResponse(archive); });
      },
      [gate](ULONG_PTR ended) { gate->Run([&](CVeltoStoreMgr* manager) { manager->InitResponseHandle(ended); }); });
  {
    CAutoLockWrap<CCSWrap> lock(&m_csLink);
    // Kept only if the link is still the one it was sent on and nobody subscribed meanwhile.
    if (request != nullptr && channel != nullptr && m_hKrnChannel == channel && m_hInitTaskRequest == nullptr) {
      m_hInitTaskRequest = request;
      m_nInitTaskRequestId = request->nRequestId;
      request = nullptr;
    }
  }
  if (request != nullptr) ipc::CloseRequest(request);  // before its channel can be closed
  CAutoLockWrap<CCSWrap> lock(&m_csLink);
  if (--m_nLinkUsers == 0 && m_hLinkIdle != nullptr) SetEvent(m_hLinkIdle);
}

void CVeltoStoreMgr::WaitForLinkUsers() {
  if (m_hLinkIdle != nullptr) WaitForSingleObject(m_hLinkIdle, INFINITE);
}

void CVeltoStoreMgr::HandleKrnResponse(ipc::iarchive* archive) {
  CAutoLockWrap<CCSWrap> lock(&m_csResponse);
  KrnMsg received;
  received.Load(archive);  // a truncated field throws: the worker logs it, nothing is posted
  std::unique_ptr<CMsg> copy(new CMsg);
  *copy = received.msg;
  const HWND frame = ReadWindow(&m_hMainFrame);
  bool held = false;
  for (;;) {
    if (!IsWindow(frame)) {
      WriteLog("CVeltoStoreMgr::HandleKrnResponse", __LINE__, 2, TEXT("no main window: message %s dropped"),
               copy->GetCommand());
      return;
    }
    if (PostMessageW(frame, WM_KRN_MESSAGE, reinterpret_cast<WPARAM>(copy.get()), 0)) {
      copy.release();  // the window's now
      return;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_NOT_ENOUGH_QUOTA || m_pGate->Closing()) {
      WriteLog("CVeltoStoreMgr::HandleKrnResponse", __LINE__, 4, TEXT("message %s not posted (%u): dropped"),
               copy->GetCommand(), static_cast<unsigned>(error));
      return;
    }
    // The window's queue is full. Holding this message holds the subscription back (its next
    // messages wait behind it), so nothing is lost and the order stays, until the UI has
    // taken one of ours off the queue, or a moment has passed.
    if (!held) {
      WriteLog("CVeltoStoreMgr::HandleKrnResponse", __LINE__, 1,
               TEXT("the main window's queue is full: the subscription waits"));
      held = true;
    }
    WaitForSingleObject(m_pGate->RoomEvent(), kRoomRetryMs);
  }
}

void CVeltoStoreMgr::OnChannelDown() {
  std::shared_ptr<LinkSlot> slot;
  {
    CAutoLockWrap<CCSWrap> lock(&m_csLink);
    slot = m_pLinkSlot;
  }
  if (slot) OnChannelDown(slot);
}

void CVeltoStoreMgr::OnChannelDown(const std::shared_ptr<LinkSlot>& slot) {
  void* request = nullptr;
  {
    CAutoLockWrap<CCSWrap> lock(&m_csLink);
    if (slot->channel == nullptr) {
      slot->lostEarly = true;  // InitKrnIPCClient has not stored it yet: it sees this there
      return;
    }
    // A channel closed or replaced meanwhile is no longer the UI's concern.
    if (m_hKrnChannel != slot->channel) return;
    request = m_hInitTaskRequest;
    m_hInitTaskRequest = nullptr;
    m_nInitTaskRequestId = 0;
    m_hKrnChannel = nullptr;
    m_pLinkSlot.reset();
    // Forgotten, not closed here: the UI thread closes it at its next open or close.
    m_vecRetiredChannels.push_back(slot->channel);
  }
  if (request != nullptr) ipc::CloseRequest(AsRequest(request));
  m_pGate->OweChannelDown();
  TellOwedChannelDown();
}

void CVeltoStoreMgr::TellOwedChannelDown() {
  if (!m_pGate->TakeOwedChannelDown()) return;
  const HWND frame = ReadWindow(&m_hMainFrame);
  // Pushed messages may fill the window's queue: the loss then stays owed, and is told behind
  // them as the UI takes the next one off the queue (OnKernelHandle).
  if (frame != nullptr && !PostMessageW(frame, WM_KRN_CHANNEL_DOWN, 0, 0) && GetLastError() == ERROR_NOT_ENOUGH_QUOTA) {
    m_pGate->OweChannelDown();
  }
}

// ---- dispatch on the UI thread ---------------------------------------------------------------

void CVeltoStoreMgr::OnKernelHandle(void* pMsg) {
  if (pMsg == nullptr) return;
  std::unique_ptr<CMsg> message(static_cast<CMsg*>(pMsg));  // freed whatever happens
  // One of ours has left the window's queue. An owed loss of the channel takes the room first,
  // before a held push is let in.
  TellOwedChannelDown();
  m_pGate->SignalRoom();
  try {
    if (m_strUIName != message->GetTarget()) return;  // another UI's, or no one's
    ForEachListener("CVeltoStoreMgr::OnKernelHandle",
                    [&](Velto_ListenData* listener) { listener->OnKernelHandle(message.get()); });
  } catch (const std::exception& e) {
    WriteLog("CVeltoStoreMgr::OnKernelHandle", __LINE__, 8, TEXT("message not dispatched: %S"), e.what());
  }
}
