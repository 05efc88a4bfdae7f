// A UI of the kernel service without the library: a connection on the kernel channel that can
// subscribe, post and send messages to any module, and keeps every message pushed to it. Module
// tests read payloads of any schema with it (the library would bring its own copy of the
// LeakRepair classes).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "ipc/client_channel.h"
#include "tests/kernel_link/service_process.h"

namespace module_test {

struct Received {
  std::string command;
  std::string source;
  std::string target;
  std::string payload;
};

class ServiceClient {
 public:
  ServiceClient();  // connects; Connected() tells whether it could
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  bool Connected() const { return m_pChannel != nullptr; }
  // Subscribes as the UI of this process and waits until the service holds the subscription.
  bool Subscribe();
  bool Post(const vt::WString& target, const vt::WString& command, const std::string& payload);
  // A sent message: every answer, once the service has ended the request.
  std::vector<Received> Send(const vt::WString& target, const vt::WString& command, const std::string& payload);
  // Waits until `done` holds for the messages pushed so far (called with the client's lock
  // held: it must not call the client); false after `limitMs`.
  bool WaitForPushes(const std::function<bool(const std::vector<Received>&)>& done,
                     win32::DWORD limitMs = kernel_test::kWaitMs);
  // Pushed messages with this command, in arrival order.
  std::vector<Received> PushesOf(const std::string& command) const;

 private:
  // What the subscription's callback fills. Shared with the callback: closing a request does
  // not wait for a callback already running on a worker thread, which may outlive the client.
  struct Inbox {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Received> pushes;
  };

  ipc::ChannelHandleData* m_pChannel = nullptr;
  ipc::RequestHandleData* m_pSubscription = nullptr;
  std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();
};

// How many of `received` have this command.
size_t CountOf(const std::vector<Received>& received, const std::string& command);

// "DOZAZOZU" and this process's id.
std::string OwnUiName();
std::string Utf8(const vt::WString& text);

template <class Proto>
std::string Serialized(const Proto& message) {
  std::string bytes;
  message.SerializeToString(&bytes);
  return bytes;
}

// Waits until the file exists, looking every 20 ms (it is written by another process); false
// after `limitMs`.
bool WaitForFile(const vt::WString& path, win32::DWORD limitMs = kernel_test::kWaitMs);
bool FileExists(const vt::WString& path);
// How often `part` occurs in the service's log now.
size_t ServiceLogCount(const std::string& part);
// Waits until `part` occurs `count` times in the service's log, looking every 20 ms (another
// process writes it); false after `limitMs`.
bool WaitForServiceLog(const std::string& part, size_t count, win32::DWORD limitMs = kernel_test::kWaitMs);

}  // namespace module_test
