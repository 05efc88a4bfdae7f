#include "protocol/leak_repair_records.h"

#include <climits>
#include <cstddef>
#include <cstdint>

#include "suite/log/log.h"

using namespace win32;

namespace {

// The pointer as the 32-bit value the log lines print (exact on the 32-bit target).
DWORD PointerForLog(const void* p) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p)); }

// Parses `pb` from the caller's bytes. A size the runtime cannot take (above INT_MAX) or a
// null pointer with a non-zero size fails like any other undecodable input. A failure is
// logged once, at level 8, for `function`.
bool ParseInto(const char* function, int line, google::protobuf::MessageLite* pb, const BYTE* pData,
               DWORD dwSize) {
  if (dwSize <= static_cast<DWORD>(INT_MAX) && (pData != nullptr || dwSize == 0) &&
      pb->ParseFromArray(pData, static_cast<int>(dwSize))) {
    return true;
  }
  WriteLog(function, line, 8, TEXT("%S, pb.ParseFromArray(0x%08x, %d)"), function, PointerForLog(pData),
           static_cast<int>(dwSize));
  return false;
}

// Hands the message out as a new[] array of exactly its size.
void SerializeOut(const google::protobuf::MessageLite& pb, BYTE** ppData, DWORD* pdwSize) {
  const size_t size = pb.ByteSizeLong();
  BYTE* data = new BYTE[size];
  pb.SerializeWithCachedSizesToArray(data);
  *ppData = data;
  *pdwSize = static_cast<DWORD>(size);
}

// Save's out pointers must both be there; a caller that passes a null one gets nothing.
bool CheckOutPointers(const char* function, int line, BYTE** ppData, DWORD* pdwSize) {
  if (ppData != nullptr && pdwSize != nullptr) return true;
  WriteLog(function, line, 8, TEXT("%S, null output pointer (0x%08x, 0x%08x)"), function,
           PointerForLog(ppData), PointerForLog(pdwSize));
  if (ppData != nullptr) *ppData = nullptr;
  if (pdwSize != nullptr) *pdwSize = 0;
  return false;
}

// The eType to write. The field is typed, so only a cast can put another number there; the
// message cannot carry one (the receiver would drop the whole request), so such a value is
// logged and sent as LEAKREPAIRTYPE_UNKNOWN.
LeakRepair::LEAKREPAIRTYPE TypeToSend(const char* function, int line, LeakRepair::LEAKREPAIRTYPE eType) {
  if (LeakRepair::LEAKREPAIRTYPE_IsValid(eType)) return eType;
  WriteLog(function, line, 8, TEXT("%S, eType %d is not a LEAKREPAIRTYPE, sent as 0"), function,
           static_cast<int>(eType));
  return LeakRepair::LEAKREPAIRTYPE_UNKNOWN;
}

}  // namespace

BOOL INDATA_HEADER::Load(const BYTE* pData, DWORD dwSize) {
  LeakRepair::INDATA_HEADER pb;
  if (!ParseInto("INDATA_HEADER::Load", __LINE__, &pb, pData, dwSize)) return FALSE;
  eType = pb.etype();
  return TRUE;
}

void INDATA_HEADER::Save(BYTE** ppData, DWORD* pdwSize) {
  if (!CheckOutPointers("INDATA_HEADER::Save", __LINE__, ppData, pdwSize)) return;
  LeakRepair::INDATA_HEADER pb;
  pb.set_etype(TypeToSend("INDATA_HEADER::Save", __LINE__, eType));
  SerializeOut(pb, ppData, pdwSize);
}

BOOL INDATA_SETWINDOWSUPDATESTATE::Load(const BYTE* pData, DWORD dwSize) {
  LeakRepair::INDATA_SETWINDOWSUPDATESTATE pb;
  if (!ParseInto("INDATA_SETWINDOWSUPDATESTATE::Load", __LINE__, &pb, pData, dwSize)) return FALSE;
  eType = pb.header().etype();
  bStart = pb.bstart();
  return TRUE;
}

void INDATA_SETWINDOWSUPDATESTATE::Save(BYTE** ppData, DWORD* pdwSize) {
  if (!CheckOutPointers("INDATA_SETWINDOWSUPDATESTATE::Save", __LINE__, ppData, pdwSize)) return;
  LeakRepair::INDATA_SETWINDOWSUPDATESTATE pb;
  pb.mutable_header()->set_etype(TypeToSend("INDATA_SETWINDOWSUPDATESTATE::Save", __LINE__, eType));
  pb.set_bstart(bStart);
  SerializeOut(pb, ppData, pdwSize);
}

BOOL INDATA_SETPREDOWNLOAD::Load(const BYTE* pData, DWORD dwSize) {
  LeakRepair::INDATA_SETPREDOWNLOAD pb;
  if (!ParseInto("INDATA_SETPREDOWNLOAD::Load", __LINE__, &pb, pData, dwSize)) return FALSE;
  eType = pb.header().etype();
  bPreDownload = pb.bpredownload();
  dwPreDownloadNumber = pb.dwpredownloadnumber();
  return TRUE;
}

void INDATA_SETPREDOWNLOAD::Save(BYTE** ppData, DWORD* pdwSize) {
  if (!CheckOutPointers("INDATA_SETPREDOWNLOAD::Save", __LINE__, ppData, pdwSize)) return;
  LeakRepair::INDATA_SETPREDOWNLOAD pb;
  pb.mutable_header()->set_etype(TypeToSend("INDATA_SETPREDOWNLOAD::Save", __LINE__, eType));
  pb.set_bpredownload(bPreDownload);
  pb.set_dwpredownloadnumber(dwPreDownloadNumber);
  SerializeOut(pb, ppData, pdwSize);
}
