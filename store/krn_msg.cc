/*
 * Writes and reads the two kernel-link records field by field; each Load must read its fields in
 * the order its Save writes them: dwType before the message, the reserved word before the process
 * id.
 */
#include "store/krn_msg.h"

namespace KRN_UI_protocol {
namespace Msg {

void KrnMsg::Save(ipc::oarchive* archive) {
  archive->WriteInt32(dwType);
  archive->WriteMsg(msg);
}

void KrnMsg::Load(ipc::iarchive* archive) {
  archive->ReadInt32(dwType);
  archive->ReadMsg(msg);
}

}  // namespace Msg

namespace Init {

void InitTask::Save(ipc::oarchive* archive) {
  archive->WriteInt32(dwReserved);
  archive->WriteInt32(dwProcessId);
}

void InitTask::Load(ipc::iarchive* archive) {
  archive->ReadInt32(dwReserved);
  archive->ReadInt32(dwProcessId);
}

}  // namespace Init
}  // namespace KRN_UI_protocol
