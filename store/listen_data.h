// Base class of the UI components that hear from the kernel. Constructing one registers it
// with the store manager under its name; destroying it removes that registration.
#pragma once

#include "common/export.h"
#include "common/text.h"

class VELTO_STORE_API Velto_ListenData {
 public:
  // Names longer than 99 characters are cut to their first 99 (the registration uses the
  // cut name), so a listener is always registered under exactly the name it carries.
  explicit Velto_ListenData(const vt::WChar* name);
  virtual ~Velto_ListenData();
  Velto_ListenData(const Velto_ListenData&) = default;             // registers nothing
  Velto_ListenData& operator=(const Velto_ListenData&) = default;  // registers nothing

  // Slot 1: a kernel message in the shape of a window message. Never called by the manager.
  virtual int DoKernelMessage(win32::UINT message, win32::UINT wParam, win32::INT lParam);
  // Slot 2: a kernel message for this UI; `pMsg` is a CMsg to read, not to keep or free.
  virtual int OnKernelHandle(void* pMsg);
  // Slot 3: a window message. Never called by the manager.
  virtual int OnWndMsg(win32::UINT message, win32::UINT wParam, win32::INT lParam);
  // Slot 4: the settings changed.
  virtual void UpdateSystemConfig();

  vt::WChar m_szName[100];
};
