// What the client end's threads hand each other: the private window messages between a client
// agent and its background pipe worker, the background's status values, and the two records
// that travel as heap pointers in those messages.
//
// A record posted in a message belongs to the receiving window procedure once the post has
// succeeded, or once a sent message carrying it has been answered with 1; otherwise the sender
// still owns it and frees it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32.h"

namespace ipc {

class ClientAgent2;

// Messages of the client end, counted up from the user message base (0x400).
constexpr win32::UINT WM_IPC_SEND_REQUEST = 0x401;    // agent -> background, wParam: ClientRequestItem*
constexpr win32::UINT WM_IPC_RESPONSE = 0x404;        // background -> agent, wParam: ClientResponseItem*
constexpr win32::UINT WM_IPC_RESPONSE_END = 0x405;    // background -> agent, wParam: ClientResponseItem*
constexpr win32::UINT WM_IPC_QUERY_STATUS = 0x408;    // sent to the background; answers its status
constexpr win32::UINT WM_IPC_DISCONNECTED = 0x409;    // background -> agent (or agent -> itself)
constexpr win32::UINT CLEAN_TIMER_ID = 0x40A;         // the agent's clean-up timer
constexpr win32::UINT WM_IPC_CLEAN_REQUEST = 0x40B;   // agent -> background, wParam: request id
constexpr win32::UINT WM_IPC_REGISTER_WND = 0x40C;    // agent -> background, wParam: agent window
constexpr win32::UINT WM_IPC_UNREGISTER_WND = 0x40D;  // agent -> background, wParam: agent window

// The lParam of a response, end notice or disconnect notice that the background sends instead of
// posting, because the agent's queue was full: the agent first takes the responses and end
// notices still queued, so that the order stays that of the pipe. Posted messages carry 0.
constexpr win32::LPARAM kDeliverInOrder = 1;

// Answers of WM_IPC_QUERY_STATUS.
constexpr win32::DWORD BACKGROUND_STATUS_DISCONNECTED = 0x8D00;
constexpr win32::DWORD BACKGROUND_STATUS_CONNECTED = 0x8D01;

// A request on its way from an agent to the pipe.
struct ClientRequestItem {
  win32::HWND hAgentWnd = nullptr;  // where the responses go
  int32_t nRequestId = 0;
  win32::BYTE byOneWay = 0;         // non-zero: no response is expected
  std::string strName;              // at most 23 characters
  std::string strBody;              // the bytes the request record saved
};

// One response (or the end notice) on its way from the pipe to an agent.
struct ClientResponseItem {
  int32_t nRequestId = 0;
  std::string strBody;
  ClientAgent2* pAgent = nullptr;   // filled in by the agent that receives it
};

}  // namespace ipc
