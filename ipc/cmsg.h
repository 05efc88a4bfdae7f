// CMsg: the body of every kernel message. Three short UTF-16 text fields and a byte payload.
//
// It lives in the IPC core rather than beside the store manager's records because the
// archives themselves encode it (a dedicated archive slot and a fixed 248-byte wire block);
// the store manager's kernel records build on it from above.
#pragma once

#include <cstddef>

#include "common/export.h"
#include "common/text.h"
#include "platform/win32.h"

namespace ipc {
class IArchiveImpl2;
}

// Exported by the interface library: the UI receives and reads CMsg records, and passes one to
// SendKrnMsg for the answer.
class VELTO_STORE_API CMsg {
 public:
  // Units per text field: at most 39 characters and a terminating 0, the rest zero.
  static constexpr size_t kTextUnits = 40;

  CMsg();
  // Deep copies: each record owns its own payload buffer.
  CMsg(const CMsg& other);
  CMsg& operator=(const CMsg& other);
  ~CMsg();

  // A null text leaves the field as it is; a longer one is cut after 39 characters.
  void SetCommand(const vt::WChar* text);
  void SetSource(const vt::WChar* text);
  void SetTarget(const vt::WChar* text);
  // Stores a copy of `size` bytes (plus one 0 byte) from the process heap. A null pointer, a
  // zero size or a range that cannot be read leaves the record without payload.
  void SetPayload(const void* data, win32::DWORD size);

  const vt::WChar* GetCommand() const { return szCommand; }
  const vt::WChar* GetTarget() const { return szTarget; }
  win32::DWORD GetPayloadSize() const { return dwPayloadSize; }
  win32::BYTE* GetPayload() const { return pPayload; }

  // Plain fields, readable by the message's consumers. The payload fields change only through
  // the operations above: pPayload is null exactly when dwPayloadSize is 0.
  vt::WChar szCommand[kTextUnits];
  vt::WChar szSource[kTextUnits];
  vt::WChar szTarget[kTextUnits];
  win32::DWORD dwPayloadSize;
  win32::BYTE* pPayload;

 private:
  // The input archive fills a record from bytes it owns, which need no read probe.
  friend class ipc::IArchiveImpl2;
  // SetPayload for a range known to be readable.
  void CopyPayload(const void* data, win32::DWORD size);
  void ReleasePayload();
  void CopyFrom(const CMsg& other);
};
