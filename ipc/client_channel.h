// The calls through which an application uses a client channel: open (or reuse) a channel to a
// named-pipe server, send a request record, wait for and decode its responses, release the
// request, close the channel.
//
// There is no table of channels in memory: the registry is the set of hidden background windows
// of the process, found by class name ("IPC_WINDOW_CLIENT2_" + channel name). Channels of one
// process with the same name and module instance share one background, and so one pipe
// connection, each with its own agent.
//
// Every call may come from any application thread, but none from the channel's own threads
// where it waits for them (CloseChannel waits for the background thread; WaitResponse and
// GetResponse must not run on the agent thread, in onEnd or onDisconnect). Failures are answered
// with null or false, always with a log line. Request handles must be closed before the channel
// that issued them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/text.h"
#include "ipc/agent.h"
#include "ipc/channel_common.h"
#include "ipc/client_agent.h"
#include "ipc/data.h"
#include "platform/win32.h"

namespace ipc {

// What a channel handle points to: from GetClientChannel to CloseChannel.
struct ChannelHandleData {
  IAgent* pAgent = nullptr;                     // the channel's ClientAgent2
  win32::HWND hBackgroundWnd = nullptr;         // the window of its ClientBackground2
  win32::HANDLE hBackgroundThread = nullptr;    // the thread that owns that window, or null
};

// What a request handle points to: from SendRequest to CloseRequest.
struct RequestHandleData {
  IClientAgent* pAgent = nullptr;  // the agent that sent the request
  int32_t nRequestId = 0;          // never 0
};

// The only channel type: a client channel of this protocol version.
constexpr int kClientChannelType = 0;

// How long the registry waits for a background window to tell its status before counting it as
// disconnected (1,000 ms). Tests lower it.
extern std::atomic<win32::DWORD> g_dwStatusQueryTimeoutMs;

// Opens a channel: reuses the process's connected background of that name and instance, or
// connects a new one, and starts an agent for the caller with `workerThreads` threads for its
// response callbacks. onDisconnect (may be empty) runs once, on the agent's thread, when the
// pipe is lost. Null when `type` is not 0 or the pipe cannot be connected.
ChannelHandleData* GetClientChannel(const vt::WString& channel, int type, win32::HINSTANCE instance,
                                    std::function<void()> onDisconnect, int workerThreads);

// Sends one request record (saved on the caller's thread; the record stays the caller's).
// With onResponse set, every response goes to it, on a worker thread, one call at a time and in
// the order the responses arrived (calls of different requests run side by side), with an input archive
// over its body (deleted after the call), and WaitResponse/GetResponse find none. onEnd runs on
// the agent's thread, with the request id, when the server has ended the request. Null when the
// request could not be sent (the channel is gone, for one).
RequestHandleData* SendRequest(ChannelHandleData* channel, const std::string& name, Data* record,
                               std::function<void(iarchive*)> onResponse,
                               std::function<void(win32::ULONG_PTR)> onEnd);

// True when a response is ready to be fetched; false when the request has ended with nothing
// left to fetch, the time-out (ms, -1 without limit) has passed, or the channel is lost.
bool WaitResponse(RequestHandleData* request, int timeoutMs);

// Decodes the oldest response into `record` (waiting for one without limit); false when there
// is none to come or it does not decode.
bool GetResponse(RequestHandleData* request, Data* record);

// Frees the handle. Responses not yet fetched are released; the agent forgets the request once
// the server has ended it.
void CloseRequest(RequestHandleData* request);

// Closes the agent, then the background window (even when other channels share it: they are
// told that the channel is gone), waits for the background thread to end and frees the handle.
void CloseChannel(ChannelHandleData* channel);

}  // namespace ipc
