/*
 * Implements CMsg as a value type. Its three text fields are copied with truncation. Its payload
 * lives on the process heap with one extra zero byte. Copying and assignment give each record its
 * own payload buffer. The public setters swallow every exception and release the payload instead
 * of keeping a range they cannot read.
 */
#include "ipc/cmsg.h"

#include <cstring>

using namespace win32;

namespace {

// A zero-filled buffer of size + 1 bytes from the process heap holding a copy of the bytes;
// null when it cannot be had (size + 1 must also fit the address space).
BYTE* CopyToProcessHeap(const void* data, DWORD size) {
  // This guards against wrap-around: with a 32-bit SIZE_T, a size of 0xFFFFFFFF plus 1 gives 0.
  if (static_cast<SIZE_T>(size) + 1 == 0) return nullptr;
  // Zero-filling ensures the extra byte is 0, so a text payload always ends with a terminator.
  auto* buffer = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                              static_cast<SIZE_T>(size) + 1));
  if (buffer != nullptr) std::memcpy(buffer, data, size);
  return buffer;
}

}  // namespace

CMsg::CMsg() : szCommand(), szSource(), szTarget(), dwPayloadSize(0), pPayload(nullptr) {}

// Delegating first leaves the payload null and the size 0, which is what CopyFrom expects.
CMsg::CMsg(const CMsg& other) : CMsg() { CopyFrom(other); }

CMsg::~CMsg() { ReleasePayload(); }

CMsg& CMsg::operator=(const CMsg& other) {
  // Without this check, self-assignment would free the payload before copying from it.
  if (this != &other) {
    ReleasePayload();
    CopyFrom(other);
  }
  return *this;
}

void CMsg::CopyFrom(const CMsg& other) {
  vt::CopyTruncated(szCommand, kTextUnits, other.szCommand);
  vt::CopyTruncated(szSource, kTextUnits, other.szSource);
  vt::CopyTruncated(szTarget, kTextUnits, other.szTarget);
  if (other.dwPayloadSize != 0 && other.pPayload != nullptr) {
    pPayload = CopyToProcessHeap(other.pPayload, other.dwPayloadSize);
    // If the allocation fails, the size stays 0, which keeps the rule that a null payload goes
    // with a zero size.
    dwPayloadSize = pPayload != nullptr ? other.dwPayloadSize : 0;
  }
}

void CMsg::ReleasePayload() {
  if (pPayload != nullptr) HeapFree(GetProcessHeap(), 0, pPayload);
  pPayload = nullptr;
  dwPayloadSize = 0;
}

void CMsg::SetCommand(const vt::WChar* text) {
  try {
    if (text != nullptr) vt::CopyTruncated(szCommand, kTextUnits, text);
  } catch (...) {
  }
}

void CMsg::SetSource(const vt::WChar* text) {
  try {
    if (text != nullptr) vt::CopyTruncated(szSource, kTextUnits, text);
  } catch (...) {
  }
}

void CMsg::SetTarget(const vt::WChar* text) {
  try {
    if (text != nullptr) vt::CopyTruncated(szTarget, kTextUnits, text);
  } catch (...) {
  }
}

void CMsg::SetPayload(const void* data, DWORD size) {
  try {
    // The read probe gives a bad range the same result as a null pointer: the old payload is
    // dropped.
    if (size == 0 || data == nullptr || IsBadReadPtr(data, size)) {
      ReleasePayload();
      return;
    }
    CopyPayload(data, size);
  } catch (...) {
  }
}

void CMsg::CopyPayload(const void* data, DWORD size) {
  if (size == 0 || data == nullptr) {
    ReleasePayload();
    return;
  }
  // Copy before releasing: the source may be this record's own buffer.
  BYTE* copy = CopyToProcessHeap(data, size);
  // If the copy failed, the record ends up without any payload, because the old one is released
  // either way.
  ReleasePayload();
  if (copy != nullptr) {
    pPayload = copy;
    dwPayloadSize = size;
  }
}
