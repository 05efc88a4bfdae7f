// Sending one KrnMsg to a kernel module: posted (no answer awaited) or sent (the caller waits
// until the kernel ends the request and keeps its last answer).
#include <exception>

#include "ipc/client_channel.h"
#include "store/krn_msg.h"
#include "store/store_mgr.h"
#include "suite/log/log.h"

using namespace win32;
using KRN_UI_protocol::Msg::KrnMsg;

// The fields in the order the kernel link has always set them, on the channel open now; null
// when there is none or the request could not be sent.
ipc::RequestHandleData* CVeltoStoreMgr::StartKrnRequest(const vt::WString& target, const vt::WString& command,
                                                        const void* payload, unsigned long size, int type) {
  void* channel = nullptr;
  {
    CAutoLockWrap<CCSWrap> lock(&m_csLink);
    channel = m_hKrnChannel;
  }
  if (channel == nullptr) return nullptr;
  KrnMsg record;
  record.msg.SetTarget(target.c_str());
  record.msg.SetSource(m_strUIName.c_str());
  record.msg.SetPayload(payload, static_cast<DWORD>(size));
  record.msg.SetCommand(command.c_str());
  record.dwType = type;
  return ipc::SendRequest(static_cast<ipc::ChannelHandleData*>(channel), KRN_UI_protocol::kKrnMsgName, &record,
                          nullptr, nullptr);
}

int CVeltoStoreMgr::PostKrnMsg(vt::WString strTarget, vt::WString strCommand, void* pPayload,
                               unsigned long dwPayloadSize, vt::WString /*strReserved*/) {
  try {
    ipc::RequestHandleData* request =
        StartKrnRequest(strTarget, strCommand, pPayload, dwPayloadSize, KRN_UI_protocol::Msg::kPosted);
    if (request == nullptr) return 0;
    ipc::CloseRequest(request);  // whatever the kernel answers is never read
    return 1;
  } catch (const std::exception& e) {
    WriteLog("CVeltoStoreMgr::PostKrnMsg", __LINE__, 8, TEXT("message not posted: %S"), e.what());
    return 0;
  }
}

int CVeltoStoreMgr::SendKrnMsg(vt::WString strTarget, vt::WString strCommand, void* pPayload,
                               unsigned long dwPayloadSize, CMsg& answer) {
  try {
    ipc::RequestHandleData* request =
        StartKrnRequest(strTarget, strCommand, pPayload, dwPayloadSize, KRN_UI_protocol::Msg::kSent);
    if (request == nullptr) return 0;
    int result = 0;
    // Every answer until the kernel ends the request (or the channel goes); the last one wins.
    while (ipc::WaitResponse(request, -1)) {
      KrnMsg received;  // a fresh record each time: a short answer must not repeat the one before
      if (ipc::GetResponse(request, &received)) {
        answer = received.msg;
        result = 1;
      }
    }
    ipc::CloseRequest(request);
    return result;
  } catch (const std::exception& e) {
    WriteLog("CVeltoStoreMgr::SendKrnMsg", __LINE__, 8, TEXT("message not sent: %S"), e.what());
    return 0;
  }
}
