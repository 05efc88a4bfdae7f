// Opening and closing the serving end of a channel.
//
//   ipc::ServerChannelHandleData* channel = ipc::GetServerChannel(TEXT("MyChannel"), 0);
//   channel->agent->AddRequestListener("Echo", ipc::MakeListener(...));
//   ...
//   ipc::CloseServerChannel(channel);
//
// A channel is one ServerBackground2 (the pipe, on its own thread) and one ServerAgent2 (the
// listeners). Opening a channel whose background already runs in this process adds an agent
// to it; closing any channel of a background closes the background for all of them.
#pragma once

#include <string>

#include "common/text.h"
#include "ipc/server_agent.h"
#include "platform/win32.h"

namespace ipc {

struct ServerChannelHandleData {
  IServerAgent* agent = nullptr;             // the channel's ServerAgent2
  win32::HWND background = nullptr;          // the window of its ServerBackground2
  win32::HANDLE backgroundThread = nullptr;  // the thread that owns that window, or null
};

// Serves the channel `name` (pipe \\.\Pipe\<name>, so at most 118 characters). `type` 0 is the
// one channel type there is.
// `onDisconnect` is called with the pipe handle of each client that goes away; `workerThreads`
// is the number of threads that run listeners. Null, with a log line, on failure.
ServerChannelHandleData* GetServerChannel(const vt::WString& name, int type,
                                          DisconnectCallback onDisconnect = DisconnectCallback(),
                                          int workerThreads = 5);

struct ServerChannelOptions {
  DisconnectCallback onDisconnect;
  int workerThreads = 5;
  // Serve the name alone: no channel (last error ERROR_ACCESS_DENIED) when it is served
  // already, in this process or another.
  bool exclusive = false;
  // The requests of one client reach the listeners one at a time, in the order they arrived
  // (a client's "start" is never overtaken by its "stop"); the listeners must then not block.
  bool inOrderPerClient = false;
};
ServerChannelHandleData* GetServerChannel(const vt::WString& name, int type, const ServerChannelOptions& options);

// Closes the agent, then the background window, and waits for the background's thread.
// Must not be called on that thread or from a listener.
void CloseServerChannel(ServerChannelHandleData* channel);

}  // namespace ipc
