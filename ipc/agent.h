// The base of the agents of both channel ends: the per-channel objects that live on a thread of
// their own, behind a hidden window, and go away on that thread.
#pragma once

namespace ipc {

// Slot order: destructor, Close.
class IAgent {
 public:
  virtual ~IAgent() = default;
  // Asks the agent to end. It returns at once; the agent destroys itself on its own thread, so
  // the caller must not use it afterwards.
  virtual void Close() = 0;
};

}  // namespace ipc
