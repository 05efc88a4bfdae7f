// The base of every channel agent: what a channel handle can do with its agent without
// knowing which end of the channel it serves. The slot order is fixed: the destructor, then
// Close; the interfaces of the two ends add their operations after these.
#pragma once

namespace ipc {

class IAgent {
 public:
  virtual ~IAgent() = default;
  // Ends the agent. It destroys itself on its own thread; the caller must not use it again.
  virtual void Close() = 0;
};

}  // namespace ipc
