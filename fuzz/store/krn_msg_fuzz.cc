// Any bytes as the body of a kernel push, decoded as HandleKrnResponse decodes it: a KrnMsg
// read through the input archive, then copied into the record the UI's window is given; and
// the same bytes as an InitTask, the other record of the kernel link.
//
// Checks: no crash; a body too short for its type word throws, anything longer reads; the
// window's copy equals the record read; what reads is written back to exactly 252 + payload
// bytes that read to the same record; a CMsg cut short stays empty.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "ipc/archive.h"
#include "store/krn_msg.h"

using KRN_UI_protocol::Init::InitTask;
using KRN_UI_protocol::Msg::KrnMsg;

namespace {

bool SameMsg(const CMsg& a, const CMsg& b) {
  return std::memcmp(a.szCommand, b.szCommand, sizeof a.szCommand) == 0 &&
         std::memcmp(a.szSource, b.szSource, sizeof a.szSource) == 0 &&
         std::memcmp(a.szTarget, b.szTarget, sizeof a.szTarget) == 0 && a.GetPayloadSize() == b.GetPayloadSize() &&
         (a.GetPayloadSize() == 0 || std::memcmp(a.GetPayload(), b.GetPayload(), a.GetPayloadSize()) == 0);
}

// Reads `record` from `bytes` as the client agent hands a response over: through the archive
// factory's reader. False when the read throws.
bool Read(const std::string& bytes, ipc::Data* record) {
  std::unique_ptr<ipc::iarchive> in(ipc::CreateIArchive(bytes));
  try {
    record->Load(in.get());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string Written(ipc::Data* record) {
  std::unique_ptr<ipc::oarchive> out(ipc::CreateOArchive());
  record->Save(out.get());
  return out->GetData();
}

void CheckKrnMsg(const std::string& body) {
  KrnMsg received;
  if (!Read(body, &received)) {
    fuzz::Check(body.size() < 4);
    return;
  }
  fuzz::Check(body.size() >= 4);
  if (body.size() < 4 + ipc::kMsgBlockSize) fuzz::Check(SameMsg(received.msg, CMsg()));

  std::unique_ptr<CMsg> copy(new CMsg);
  *copy = received.msg;
  fuzz::Check(SameMsg(*copy, received.msg));

  const std::string again_bytes = Written(&received);
  fuzz::Check(again_bytes.size() == 4 + ipc::kMsgBlockSize + received.msg.GetPayloadSize());
  KrnMsg again;
  fuzz::Check(Read(again_bytes, &again));
  fuzz::Check(again.dwType == received.dwType && SameMsg(again.msg, received.msg));
}

void CheckInitTask(const std::string& body) {
  InitTask task;
  if (!Read(body, &task)) {
    fuzz::Check(body.size() < 8);
    return;
  }
  const std::string again_bytes = Written(&task);
  fuzz::Check(again_bytes == body.substr(0, 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body = fuzz::Bytes(data, size);
  CheckKrnMsg(body);
  CheckInitTask(body);
  return 0;
}
