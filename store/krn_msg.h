// The two request records of the kernel link.
//
//   KrnMsg    one addressed message: a command to an engine module, an engine's answer or a
//             message the kernel pushes to a UI. Body: dwType (4 bytes), then the 248-byte
//             CMsg block and its payload: 252 + payload bytes.
//   InitTask  a UI announcing itself: the request through which the kernel pushes its
//             messages to that UI for as long as it keeps it open. Body: 8 bytes.
//
// Both ends of the link (this library and the kernel service) use these records.
#pragma once

#include <cstdint>

#include "ipc/cmsg.h"
#include "ipc/data.h"

namespace KRN_UI_protocol {

// The channel (and pipe) name the kernel service serves. A fixed literal, reproduced exactly:
// its GUID-like middle part ends in eleven hexadecimal digits, not twelve.
constexpr win32::WCHAR kKernelChannelName[] =
    TEXT("ie_ruf_hn_J0646119-0XOR-69f4-5KK0-52CQQ183787_{Tidewell_3.7.0.0}");

// Request names on the channel.
constexpr char kKrnMsgName[] = "KrnMsg";
constexpr char kInitTaskName[] = "InitTask";

namespace Msg {

// dwType of a message whose sender waits for answers, and of one whose sender does not.
constexpr int32_t kSent = 0x100;
constexpr int32_t kPosted = 0x101;

class KrnMsg : public ipc::Data {
 public:
  void Save(ipc::oarchive* archive) override;
  void Load(ipc::iarchive* archive) override;

  int32_t dwType = 0;  // set by every sender; read and not used on receipt
  CMsg msg;            // its payload goes with the record
};

}  // namespace Msg

namespace Init {

class InitTask : public ipc::Data {
 public:
  void Save(ipc::oarchive* archive) override;
  void Load(ipc::iarchive* archive) override;

  int32_t dwReserved = 0;   // always 0
  int32_t dwProcessId = 0;  // the UI process, the number in its instance name
};

}  // namespace Init
}  // namespace KRN_UI_protocol
