// Native request records of the leak-repair engine.
//
// Each record holds the values of one LeakRepair request in plain 32-bit fields and converts
// itself to and from the serialized message of the same name (LeakRepair.proto):
//
//   INDATA_HEADER                 <-> LeakRepair::INDATA_HEADER
//   INDATA_SETWINDOWSUPDATESTATE  <-> LeakRepair::INDATA_SETWINDOWSUPDATESTATE
//   INDATA_SETPREDOWNLOAD         <-> LeakRepair::INDATA_SETPREDOWNLOAD
//
// The derived records carry their inherited eType in the message's Header.
//
// Save writes every field, also those that are 0, into a new[] array of exactly the message's
// size; the caller owns the array and frees it with delete[]. Load parses the bytes; on
// failure it logs one level-8 line, leaves the record as it was and returns 0.
#pragma once

#include "platform/win32.h"
#include "protocol/LeakRepair.pb.h"

struct INDATA_HEADER {
  INDATA_HEADER() = default;
  virtual ~INDATA_HEADER() = default;

  // 1 when the bytes parse as the message (required fields included), else 0.
  virtual win32::BOOL Load(const win32::BYTE* pData, win32::DWORD dwSize);
  // Sets *ppData to a new[] array holding the serialized message and *pdwSize to its size.
  virtual void Save(win32::BYTE** ppData, win32::DWORD* pdwSize);

  LeakRepair::LEAKREPAIRTYPE eType = LeakRepair::LEAKREPAIRTYPE_UNKNOWN;
};

struct INDATA_SETWINDOWSUPDATESTATE : INDATA_HEADER {
  win32::BOOL Load(const win32::BYTE* pData, win32::DWORD dwSize) override;
  void Save(win32::BYTE** ppData, win32::DWORD* pdwSize) override;

  win32::DWORD bStart = 0;
};

struct INDATA_SETPREDOWNLOAD : INDATA_HEADER {
  win32::BOOL Load(const win32::BYTE* pData, win32::DWORD dwSize) override;
  void Save(win32::BYTE** ppData, win32::DWORD* pdwSize) override;

  win32::DWORD bPreDownload = 0;
  win32::DWORD dwPreDownloadNumber = 0;
};
