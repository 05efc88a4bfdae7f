// Helpers of the client tests: log lines a test can wait for, records, callback recorders,
// the module instances channels are opened under, the lowered time-outs, and closing a channel
// and waiting until all of its threads are gone.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipc/client_agent.h"
#include "ipc/client_background.h"
#include "ipc/client_channel.h"
#include "ipc/data.h"
#include "platform/win32.h"
#include "suite/log/log.h"
#include "tests/ipc_client/pipe_server.h"
#include "tests/support/log_capture.h"

namespace ipc_client_test {

// The log lines written while it lives; a test can wait for one.
using LogWatch = testing_support::LogCapture;

// A record of one narrow string, written as the characters and a 0 byte.
class TextRecord : public ipc::Data {
 public:
  TextRecord() = default;
  explicit TextRecord(std::string text) : text_(std::move(text)) {}
  void Save(ipc::oarchive* archive) override { archive->WriteString(text_); }
  void Load(ipc::iarchive* archive) override { archive->ReadString(text_); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A record of one 32-bit number: a shorter body does not decode.
class NumberRecord : public ipc::Data {
 public:
  void Save(ipc::oarchive* archive) override { archive->WriteInt32(value_); }
  void Load(ipc::iarchive* archive) override { archive->ReadInt32(value_); }
  int32_t value() const { return value_; }

 private:
  int32_t value_ = 0;
};

// A response body as TextRecord reads it.
inline std::string TextBody(const std::string& text) { return text + std::string(1, '\0'); }

// What the callbacks of a channel and its requests saw, and on which threads.
class Calls {
 public:
  std::function<void(ipc::iarchive*)> OnResponse(std::function<void(const std::string&)> extra = nullptr) {
    return [this, extra](ipc::iarchive* archive) {
      std::string text;
      archive->ReadString(text);
      if (extra) extra(text);
      Add([&] {
        responses_.push_back(text);
        response_threads_.push_back(win32::GetCurrentThreadId());
      });
    };
  }
  std::function<void(win32::ULONG_PTR)> OnEnd() {
    return [this](win32::ULONG_PTR id) {
      Add([&] {
        ends_.push_back(static_cast<int32_t>(id));
        end_threads_.push_back(win32::GetCurrentThreadId());
      });
    };
  }
  std::function<void()> OnDisconnect() {
    return [this] {
      Add([&] { ++disconnects_; });
    };
  }

  bool WaitResponses(size_t n) { return Wait([&] { return responses_.size() >= n; }); }
  bool WaitEnds(size_t n) { return Wait([&] { return ends_.size() >= n; }); }
  bool WaitDisconnects(int n) { return Wait([&] { return disconnects_ >= n; }); }

  std::vector<std::string> Responses() const { return Get(responses_); }
  std::vector<win32::DWORD> ResponseThreads() const { return Get(response_threads_); }
  std::vector<int32_t> Ends() const { return Get(ends_); }
  std::vector<win32::DWORD> EndThreads() const { return Get(end_threads_); }
  int Disconnects() const {
    std::lock_guard<std::mutex> guard(lock_);
    return disconnects_;
  }

 private:
  // Notifies under the lock: a test may destroy this object as soon as its wait is over, and
  // the wait cannot be over before the callback has let go of the lock.
  template <class F>
  void Add(F change) {
    std::lock_guard<std::mutex> guard(lock_);
    change();
    changed_.notify_all();
  }
  template <class P>
  bool Wait(P done) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(kWaitMs), done);
  }
  template <class T>
  T Get(const T& value) const {
    std::lock_guard<std::mutex> guard(lock_);
    return value;
  }

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> responses_;
  std::vector<win32::DWORD> response_threads_;
  std::vector<int32_t> ends_;
  std::vector<win32::DWORD> end_threads_;
  int disconnects_ = 0;
};

// The executable's module, which channels are opened under, and another module of the process.
inline win32::HINSTANCE Instance() { return win32::GetModuleHandleW(nullptr); }
inline win32::HINSTANCE OtherInstance() {
  using namespace win32;  // constants are macros on one target
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(reinterpret_cast<uintptr_t>(&WriteLog)), &module);
  return module;
}

inline ipc::ClientAgent2* AgentOf(ipc::ChannelHandleData* channel) {
  return channel == nullptr ? nullptr : dynamic_cast<ipc::ClientAgent2*>(channel->pAgent);
}

// The thread that owns `window`, opened for waiting (null when the window is gone).
inline win32::HANDLE ThreadOf(win32::HWND window) {
  using namespace win32;
  const DWORD id = GetWindowThreadProcessId(window, nullptr);
  return id == 0 ? nullptr : OpenThread(SYNCHRONIZE, FALSE, id);
}

// Waits for a thread opened by ThreadOf to end, and closes the handle.
inline bool AwaitThread(win32::HANDLE thread) {
  using namespace win32;
  if (thread == nullptr) return true;
  const bool ended = WaitForSingleObject(thread, kWaitMs) == WAIT_OBJECT_0;
  CloseHandle(thread);
  return ended;
}

// Closes the channel, and checks that its agent thread has ended by the time the close returns:
// nothing of the channel runs on after it.
inline void CloseChannelChecked(ipc::ChannelHandleData* channel) {
  using namespace win32;
  ipc::ClientAgent2* agent = AgentOf(channel);
  HANDLE agentThread = agent != nullptr ? ThreadOf(agent->Window()) : nullptr;
  ipc::CloseChannel(channel);
  if (agentThread == nullptr) return;
  EXPECT_EQ(WaitForSingleObject(agentThread, 0), WAIT_OBJECT_0) << "the agent thread outlived the close";
  EXPECT_TRUE(AwaitThread(agentThread));
}

// The long time-outs, lowered for the duration of a test, and restored (the registry's status
// query time-out is restored too).
class ShortTimeouts {
 public:
  explicit ShortTimeouts(win32::DWORD endFrameMs = 60000)
      : end_frame_(ipc::ClientBackground2::s_dwEndFrameTimeoutMs),
        busy_(ipc::ClientBackground2::s_dwPipeBusyWaitMs),
        clean_(ipc::ClientAgent2::s_dwCleanIntervalMs),
        query_(ipc::g_dwStatusQueryTimeoutMs) {
    ipc::ClientBackground2::s_dwEndFrameTimeoutMs = endFrameMs;
    ipc::ClientBackground2::s_dwPipeBusyWaitMs = 200;
    ipc::ClientAgent2::s_dwCleanIntervalMs = 50;
    // The registry's status query keeps its full time: a loaded machine must not make a
    // working background look silent. The test of a silent one lowers it itself.
  }
  ~ShortTimeouts() {
    ipc::ClientBackground2::s_dwEndFrameTimeoutMs = end_frame_;
    ipc::ClientBackground2::s_dwPipeBusyWaitMs = busy_;
    ipc::ClientAgent2::s_dwCleanIntervalMs = clean_;
    ipc::g_dwStatusQueryTimeoutMs = query_;
  }

 private:
  win32::DWORD end_frame_, busy_, clean_, query_;
};

}  // namespace ipc_client_test
