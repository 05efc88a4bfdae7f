// A UI on the test's thread, doing with the store manager what a UI program does: a main frame
// window whose handler passes every WM_KRN_MESSAGE to OnKernelHandle, listeners that record
// what reaches them, and the kernel service started and stopped around each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/win32.h"
#include "protocol/EngineMessages.pb.h"
#include "store/listen_data.h"
#include "store/store_mgr.h"
#include "tests/kernel_link/service_process.h"

namespace kernel_test {

// One message as a listener saw it.
struct Heard {
  std::string listener;
  std::string command;
  std::string source;
  std::string target;
  std::string payload;
};

class TestUi;

class Recorder : public Velto_ListenData {
 public:
  Recorder(TestUi* ui, const vt::WChar* name);
  int OnKernelHandle(void* pMsg) override;

 private:
  TestUi* m_pUi;
};

class TestUi {
 public:
  TestUi();   // the manager and a main frame window on this thread
  ~TestUi();  // closes the link, the window and the manager
  TestUi(const TestUi&) = delete;
  TestUi& operator=(const TestUi&) = delete;

  CVeltoStoreMgr* Manager() const { return m_pManager; }
  win32::HWND Window() const { return m_hWnd; }

  // Starts the service as a UI does (EnableVtKernel) and waits until it serves.
  bool StartService();
  // Handles this thread's messages until `done()` holds; false after `limitMs`. `done` is
  // looked at after each batch of messages, and every `recheckMs` when it depends on something
  // other than this thread's messages (a file, another process).
  bool PumpUntil(const std::function<bool()>& done, win32::DWORD limitMs = kWaitMs,
                 win32::DWORD recheckMs = 0xFFFFFFFF);
  // Handles the messages already there.
  void PumpPending();

  // WM_KRN_* messages that reached the window, in order.
  std::vector<win32::UINT> Messages() const;
  size_t Count(win32::UINT message) const;
  std::vector<Heard> HeardMessages() const;
  void Forget();

  // A sent message to the Diagnostics module; its last answer's payload (empty if none came).
  bool SendDiagnostics(const vt::WChar* command, const std::string& payload, std::string* answer = nullptr);
  // The service's journal from entry `first` on.
  std::vector<VeltoEngine::DiagJournalEntry> Journal(uint64_t first = 0);
  // How many entries the journal holds now.
  uint64_t JournalSize();
  // The service's figures now; false when it did not answer.
  bool Stats(VeltoEngine::DiagStats* stats);
  // Waits in the service until every figure set in `want` has that value (its milliseconds
  // left 0: kWaitMs); the figures then, or false when they did not get there.
  bool AwaitFigures(VeltoEngine::DiagAwait want, VeltoEngine::DiagStats* reached = nullptr);
  // Links to the running service, as a UI does, and returns once subscribed: false, after a
  // test failure, when it could not.
  bool LinkAndSubscribe();
  // Has the service push `count` messages of `size` filler bytes to this UI, and returns how
  // many were pushed (a sent request, answered after the last).
  uint32_t Push(uint32_t count, uint32_t size = 4);

  void Record(Heard heard);

 private:
  static win32::LRESULT CALLBACK WndProc(win32::HWND window, win32::UINT message, win32::WPARAM wParam,
                                         win32::LPARAM lParam);

  CVeltoStoreMgr* m_pManager;
  win32::HWND m_hWnd = nullptr;
  mutable std::mutex m_lock;
  std::vector<win32::UINT> m_messages;
  std::vector<Heard> m_heard;
};

// A test with a fresh UI, and no service left running before or after it.
class KernelUiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  CVeltoStoreMgr* manager() { return ui_->Manager(); }
  // Starts the service and links to it, as a UI does (Link).
  void Connect();
  // Starts the service itself (with `settings`) and keeps its process, so that TearDown sees
  // how it ended: with 0, or (under LSan) not, when it leaked.
  void StartWatchedService(const std::vector<std::pair<std::string, std::string>>& settings = {});
  // Opens the kernel link; returns once it is connected and the subscription is in place.
  void Link();
  void WaitSubscribed();

  std::unique_ptr<TestUi> ui_;
  win32::HANDLE watchedService_ = nullptr;
};

// False under the sanitizers, whose allocators hold freed memory back (ASan's quarantine) or
// cost memory of their own: the service's memory then tells nothing of leaks (LSan does).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryTellsLeaks = false;
#else
constexpr bool kMemoryTellsLeaks = true;
#endif

// A payload message's bytes.
std::string Serialized(const google::protobuf::MessageLite& message);
// "DOZAZOZU" and this process's id.
std::string OwnUiName();
std::string Utf8(const vt::WString& text);

}  // namespace kernel_test
