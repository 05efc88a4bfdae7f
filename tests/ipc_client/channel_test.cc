// Opening, sharing and closing client channels: the registry of background windows, the
// disconnect notice, the busy pipe, and the calls' answers to handles and arguments they cannot
// use.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tests/ipc_client/client_support.h"
#include "tests/support/child_process.h"

using namespace win32;
using namespace ipc_client_test;

namespace {

// Run in a second process: holds a channel until the server ends its one request. Exit code 0
// when all went well.
TEST(ChildProcess, DISABLED_HoldAChannel) {
  const vt::WString name = vt::Utf8ToUtf16(testing_support::TestArgument("velto_channel"));
  Calls calls;
  ipc::ChannelHandleData* channel = ipc::GetClientChannel(name, 0, Instance(), calls.OnDisconnect(), 1);
  if (channel == nullptr) std::exit(10);
  TextRecord record("ready");
  ipc::RequestHandleData* request = ipc::SendRequest(channel, "Ready", &record, nullptr, nullptr);
  if (request == nullptr) std::exit(11);
  TextRecord none;
  const bool answered = ipc::GetResponse(request, &none);  // false once the server ends it
  ipc::CloseRequest(request);
  CloseChannelChecked(channel);
  std::exit(answered ? 12 : 0);
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_ = UniqueChannel(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void Serve(DWORD maxInstances = PIPE_UNLIMITED_INSTANCES) {
    server_ = std::make_unique<PipeServer>(channel_, maxInstances);
    ASSERT_TRUE(server_->Ok());
  }
  ipc::ChannelHandleData* Open(Calls& calls, HINSTANCE instance = Instance()) {
    return ipc::GetClientChannel(channel_, 0, instance, calls.OnDisconnect(), 2);
  }
  vt::WString ClassName() const { return vt::WString(TEXT("IPC_WINDOW_CLIENT2_")) + channel_; }
  HWND FindBackgroundWindow() const { return FindWindowExW(HWND_MESSAGE, nullptr, ClassName().c_str(), nullptr); }
  std::string Utf8(const vt::WString& text) const { return vt::Utf16ToUtf8(text); }

  ShortTimeouts timeouts_;
  LogWatch log_;
  vt::WString channel_;
  std::unique_ptr<PipeServer> server_;
};

TEST_F(ChannelTest, OpeningAndClosingAChannel) {
  Serve();
  Calls calls;
  ipc::ChannelHandleData* channel = Open(calls);
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(server_->WaitForConnections(1));
  ipc::ClientAgent2* agent = AgentOf(channel);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(FindBackgroundWindow(), channel->hBackgroundWnd);
  EXPECT_NE(channel->hBackgroundThread, nullptr);
  DWORD process = 0;
  EXPECT_EQ(GetWindowThreadProcessId(channel->hBackgroundWnd, &process), GetThreadId(channel->hBackgroundThread));
  EXPECT_EQ(process, GetCurrentProcessId());
  EXPECT_TRUE(IsWindow(agent->Window()));
  EXPECT_NE(GetWindowThreadProcessId(agent->Window(), nullptr), GetWindowThreadProcessId(channel->hBackgroundWnd, nullptr));

  const std::string pipe = "\\\\.\\Pipe\\" + Utf8(channel_);
  EXPECT_EQ(log_.Count(1, "[ipcChannel] 重新创建ClientBackground, pipe:" + pipe + ", channel:" + Utf8(ClassName())), 1u);
  EXPECT_EQ(log_.Count(1, "[ClientBackground2] 创建"), 1u);
  EXPECT_EQ(log_.Count(2, "ClientBackground2 BACKGROUND_STATUS_CONNECTED"), 1u);
  EXPECT_EQ(log_.Count(1, "[ClientAgent2] 创建"), 1u);
  EXPECT_EQ(log_.CountContaining("_IPC_Client_Agent2"), 1u);  // "[ClientAgent2] create window <module>_IPC_Client_Agent2"

  CloseChannelChecked(channel);
  EXPECT_FALSE(IsWindow(FindBackgroundWindow()));
  EXPECT_TRUE(server_->WaitForClientGone(0));
  for (const auto& expected : {std::make_pair(2, "[ipcChannel] 关闭SynCloseChannel"),
                               std::make_pair(2, "[ipcChannel] 关闭Channel"),
                               std::make_pair(2, "[ipcChannel] 关闭CloseBackground"),
                               std::make_pair(2, "[ClientBackground2] 收到WM_NCDESTROY消息"),
                               std::make_pair(1, "[ClientBackground2] 释放"),
                               std::make_pair(2, "[ClientAgent2] 收到WM_NCDESTROY消息"),
                               std::make_pair(1, "[ClientAgent2] 销毁")}) {
    EXPECT_EQ(log_.Count(expected.first, expected.second), 1u) << expected.second;
  }
  // A channel closed on purpose is not reported as lost.
  EXPECT_EQ(calls.Disconnects(), 0);
}

TEST_F(ChannelTest, NoServerNoChannel) {
  Calls calls;
  EXPECT_EQ(Open(calls), nullptr);
  EXPECT_EQ(log_.Count(4, "[ClientBackground2] CreateFile产生异常错误，退出创建流程:0x2"), 1u);
  EXPECT_EQ(log_.Count(4, "[ipcChannel] 创建ClientBackground失败"), 1u);
  EXPECT_EQ(log_.Count(1, "[ClientBackground2] 释放"), 1u);
  EXPECT_EQ(FindBackgroundWindow(), nullptr);
}

TEST_F(ChannelTest, OnlyChannelTypeZeroExists) {
  Serve();
  Calls calls;
  EXPECT_EQ(ipc::GetClientChannel(channel_, 1, Instance(), calls.OnDisconnect(), 2), nullptr);
  EXPECT_EQ(log_.Count(4, "[ipcChannel] found no channel of this type:1"), 1u);
  EXPECT_EQ(FindBackgroundWindow(), nullptr);
  EXPECT_EQ(log_.Count(1, "[ClientBackground2] 创建"), 0u);
  EXPECT_EQ(log_.Count(1, "[ClientAgent2] 创建"), 0u);
  EXPECT_EQ(server_->Connections(), 0u);
}

TEST_F(ChannelTest, NamesThatCannotMakeAPipePathAreRefused) {
  Calls calls;
  const vt::WString longest(ipc::kMaxChannelNameLength + 1, u'n');
  EXPECT_EQ(ipc::GetClientChannel(longest, 0, Instance(), calls.OnDisconnect(), 2), nullptr);
  EXPECT_EQ(log_.CountContaining("[ipcChannel] 通道名称超过118个字符"), 1u);
  EXPECT_EQ(ipc::GetClientChannel(vt::WString(), 0, Instance(), calls.OnDisconnect(), 2), nullptr);
  EXPECT_EQ(log_.Count(4, "[ipcChannel] 通道名称为空"), 1u);
  EXPECT_EQ(log_.Count(1, "[ClientBackground2] 创建"), 0u);
}

TEST_F(ChannelTest, NullHandlesAreAnsweredWithTheirLogLines) {
  TextRecord record("x");
  const struct {
    std::function<void()> call;
    const char* line;
  } cases[] = {
      {[&] { EXPECT_EQ(ipc::SendRequest(nullptr, "Echo", &record, nullptr, nullptr), nullptr); },
       "[ipcChannel] 无效的Channel句柄"},
      {[] { EXPECT_FALSE(ipc::WaitResponse(nullptr, 0)); }, "[ipcChannel] 无效的Request句柄"},
      {[&] { EXPECT_FALSE(ipc::GetResponse(nullptr, &record)); }, "[ipcChannel] 无效的Request句柄"},
      {[] { ipc::CloseRequest(nullptr); }, "[ipcChannel] 无效的Request句柄"},
      {[] { ipc::CloseChannel(nullptr); }, "[SynCloseChannel] 获得ChannelHandleData失败"},
  };
  for (const auto& c : cases) {
    LogWatch log;
    c.call();
    EXPECT_EQ(log.Count(4, c.line), 1u) << c.line;
    EXPECT_EQ(log.Lines().size(), std::string(c.line).find("SynClose") != std::string::npos ? 2u : 1u) << c.line;
  }
}

TEST_F(ChannelTest, OneProcessSharesABackgroundPerNameAndInstance) {
  Serve();
  Calls callsA, callsB, callsOther;
  ipc::ChannelHandleData* a = Open(callsA);
  ASSERT_NE(a, nullptr);
  ipc::ChannelHandleData* b = Open(callsB);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->hBackgroundWnd, b->hBackgroundWnd);
  EXPECT_NE(AgentOf(a), AgentOf(b));
  EXPECT_EQ(log_.Count(1, "[ipcChannel] 找到一个ClientBackground的窗口"), 1u);
  // Another module instance gets a background of its own.
  ipc::ChannelHandleData* other = Open(callsOther, OtherInstance());
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->hBackgroundWnd, a->hBackgroundWnd);
  ASSERT_TRUE(server_->WaitForConnections(2));

  // Each agent gets the responses to its own requests only.
  TextRecord ra("from a"), rb("from b");
  ipc::RequestHandleData* qa = ipc::SendRequest(a, "Echo", &ra, nullptr, nullptr);
  ipc::RequestHandleData* qb = ipc::SendRequest(b, "Echo", &rb, nullptr, nullptr);
  ASSERT_NE(qa, nullptr);
  ASSERT_NE(qb, nullptr);
  ASSERT_TRUE(server_->WaitForRequests(2));
  for (const ReceivedRequest& r : server_->Requests()) {
    EXPECT_EQ(r.connection, 0u);
    ASSERT_TRUE(server_->SendData(0, r.id, TextBody("answer to " + r.body.substr(0, r.body.size() - 1))));
    ASSERT_TRUE(server_->SendEnd(0, r.id, 1));
  }
  TextRecord got;
  ASSERT_TRUE(ipc::GetResponse(qb, &got));
  EXPECT_EQ(got.text(), "answer to from b");
  ASSERT_TRUE(ipc::GetResponse(qa, &got));
  EXPECT_EQ(got.text(), "answer to from a");
  EXPECT_FALSE(ipc::WaitResponse(qa, -1));
  EXPECT_FALSE(ipc::WaitResponse(qb, -1));
  ipc::CloseRequest(qa);
  ipc::CloseRequest(qb);

  // Closing one channel closes the shared background; the other channel is told at once.
  CloseChannelChecked(a);
  ASSERT_TRUE(callsB.WaitDisconnects(1));
  TextRecord late("late");
  EXPECT_EQ(ipc::SendRequest(b, "Echo", &late, nullptr, nullptr), nullptr);
  CloseChannelChecked(b);
  EXPECT_EQ(callsA.Disconnects(), 0);
  EXPECT_EQ(callsB.Disconnects(), 1);
  EXPECT_EQ(callsOther.Disconnects(), 0);
  CloseChannelChecked(other);
}

TEST_F(ChannelTest, TheLossOfThePipeReachesEveryAgentOfTheBackgroundOnce) {
  Serve();
  Calls callsA, callsB;
  ipc::ChannelHandleData* a = Open(callsA);
  ipc::ChannelHandleData* b = Open(callsB);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(server_->WaitForConnections(1));
  TextRecord record("pending");
  ipc::RequestHandleData* pending = ipc::SendRequest(b, "Echo", &record, nullptr, nullptr);
  ASSERT_NE(pending, nullptr);
  ASSERT_TRUE(server_->WaitForRequests(1));
  HANDLE backgroundThread = ThreadOf(a->hBackgroundWnd);

  server_->Close(0);
  ASSERT_TRUE(callsA.WaitDisconnects(1));
  ASSERT_TRUE(callsB.WaitDisconnects(1));
  EXPECT_FALSE(ipc::WaitResponse(pending, -1));
  EXPECT_TRUE(AwaitThread(backgroundThread));  // no I/O left: the background goes by itself
  EXPECT_FALSE(IsWindow(a->hBackgroundWnd));
  EXPECT_EQ(log_.Count(2, "ClientBackground2::DisconnectAndClose"), 1u);
  EXPECT_EQ(log_.Count(2, "[ClientAgent2] 收到WM_IPC_DISCONNECTED消息"), 2u);

  // A send now fails, and its own notice is not a second one.
  EXPECT_EQ(ipc::SendRequest(a, "Echo", &record, nullptr, nullptr), nullptr);
  EXPECT_EQ(log_.Count(4, "[ipcChannel] 发送调用失败，可能是ClientBackground已经断开连接"), 1u);
  // Closing a channel whose background is gone returns at once.
  ipc::CloseRequest(pending);
  CloseChannelChecked(a);
  CloseChannelChecked(b);
  EXPECT_EQ(log_.Count(2, "[ipcChannel] 关闭CloseBackground"), 2u);
  EXPECT_EQ(callsA.Disconnects(), 1);
  EXPECT_EQ(callsB.Disconnects(), 1);
}

TEST_F(ChannelTest, ADisconnectedBackgroundAnswersDisconnectedAndIsNotReused) {
  Serve();
  Calls calls;
  ipc::ChannelHandleData* first = Open(calls);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(server_->WaitForConnections(1));
  HANDLE backgroundThread = ThreadOf(first->hBackgroundWnd);
  DWORD_PTR status = 0;
  ASSERT_TRUE(SendMessageTimeoutW(first->hBackgroundWnd, ipc::WM_IPC_QUERY_STATUS, 0, 0, SMTO_NORMAL, kWaitMs, &status));
  EXPECT_EQ(status, ipc::BACKGROUND_STATUS_CONNECTED);
  server_->Disconnect(0);
  ASSERT_TRUE(calls.WaitDisconnects(1));
  // A background that lost its pipe goes, with its thread: nothing can find it again. (A
  // window of the class without a working background behind it answers DISCONNECTED: see
  // TheRegistrySkipsBackgroundsThatAreDisconnectedOrSilent.)
  EXPECT_TRUE(AwaitThread(backgroundThread));
  EXPECT_FALSE(IsWindow(first->hBackgroundWnd));
  Calls again;
  ipc::ChannelHandleData* second = Open(again);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->hBackgroundWnd, first->hBackgroundWnd);
  ASSERT_TRUE(server_->WaitForConnections(2));
  CloseChannelChecked(first);
  CloseChannelChecked(second);
}

// A window of the background class with no background behind it: it answers that it is
// disconnected (on the test thread, which owns it), or its thread never answers.
HWND CreateFakeBackground(const vt::WString& className, HINSTANCE instance) {
  // The class exists: a real background registered it.
  return CreateWindowExW(0, className.c_str(), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
}

TEST_F(ChannelTest, TheRegistrySkipsBackgroundsThatAreDisconnectedOrSilent) {
  Serve();
  {
    // Registers the background class, then goes.
    Calls calls;
    ipc::ChannelHandleData* first = Open(calls);
    ASSERT_NE(first, nullptr);
    CloseChannelChecked(first);
  }
  // Newest first in the enumeration: a window of another instance (never asked), one whose
  // thread does not answer, one that says it is disconnected.
  HWND disconnected = CreateFakeBackground(ClassName(), Instance());
  ASSERT_NE(disconnected, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HWND silent = nullptr;
  std::thread silentOwner([&] {
    silent = CreateFakeBackground(ClassName(), Instance());
    SetEvent(created);
    WaitForSingleObject(release, INFINITE);  // retrieves no messages meanwhile
    DestroyWindow(silent);
  });
  ASSERT_EQ(WaitForSingleObject(created, kWaitMs), WAIT_OBJECT_0);
  ASSERT_NE(silent, nullptr);
  {
    // The other instance's class, registered by a real background of that instance.
    Calls calls;
    ipc::ChannelHandleData* other = Open(calls, OtherInstance());
    ASSERT_NE(other, nullptr);
    CloseChannelChecked(other);
  }
  HWND foreign = CreateFakeBackground(ClassName(), OtherInstance());
  ASSERT_NE(foreign, nullptr);

  LogWatch log;
  Calls calls;
  ipc::g_dwStatusQueryTimeoutMs = 200;  // how long the silent one is given
  ipc::ChannelHandleData* channel = Open(calls);
  ipc::g_dwStatusQueryTimeoutMs = 1000;
  ASSERT_NE(channel, nullptr);
  EXPECT_NE(channel->hBackgroundWnd, disconnected);
  EXPECT_NE(channel->hBackgroundWnd, silent);
  EXPECT_NE(channel->hBackgroundWnd, foreign);
  EXPECT_EQ(log.Count(2, "[ipcChannel] ClientBackground的工作状态是已经断开连接，需要重新创建"), 2u);
  EXPECT_EQ(log.Count(1, "[ipcChannel] 找到一个ClientBackground的窗口"), 0u);
  EXPECT_EQ(log.Count(1, "[ClientBackground2] 创建"), 1u);
  ASSERT_TRUE(server_->WaitForConnections(3));

  // The new background is the one found next time, ahead of the fakes.
  Calls sharing;
  ipc::ChannelHandleData* shared = Open(sharing);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->hBackgroundWnd, channel->hBackgroundWnd);
  CloseChannelChecked(shared);
  CloseChannelChecked(channel);

  SetEvent(release);
  silentOwner.join();
  DestroyWindow(disconnected);
  DestroyWindow(foreign);
  CloseHandle(release);
  CloseHandle(created);
}

TEST_F(ChannelTest, ABackgroundOfAnotherProcessIsNotShared) {
  Serve();
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(testing_support::StartChildTest("ChildProcess.DISABLED_HoldAChannel",
                                              "--velto_channel=" + Utf8(channel_), &child));
  // Once its request is here, the child's background window exists (the same class, and under
  // the same executable's module).
  ASSERT_TRUE(server_->WaitForRequests(1, 60000));
  const ReceivedRequest ready = server_->Request(0);
  Calls calls;
  ipc::ChannelHandleData* mine = Open(calls);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(log_.Count(1, "[ipcChannel] 找到一个ClientBackground的窗口"), 0u);
  EXPECT_EQ(log_.Count(1, "[ClientBackground2] 创建"), 1u);
  ASSERT_TRUE(server_->WaitForConnections(2));
  DWORD process = 0;
  GetWindowThreadProcessId(mine->hBackgroundWnd, &process);
  EXPECT_EQ(process, GetCurrentProcessId());

  ASSERT_TRUE(server_->SendEnd(ready.connection, ready.id, 0));
  ASSERT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 99;
  EXPECT_TRUE(GetExitCodeProcess(child.hProcess, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  CloseChannelChecked(mine);
}

TEST_F(ChannelTest, ABusyPipeIsWaitedForAndConnectedOnceAnInstanceIsFree) {
  ShortTimeouts patient;  // the busy wait is lowered below; this test needs the full one
  ipc::ClientBackground2::s_dwPipeBusyWaitMs = 5000;
  Serve(2);
  Calls callsA, callsB;
  ipc::ChannelHandleData* a = Open(callsA);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(server_->WaitForConnections(1));
  // Another client takes the second and last instance.
  HANDLE other = INVALID_HANDLE_VALUE;
  for (;;) {  // the server may not be listening again yet
    other = CreateFileW(server_->Path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
    if (other != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) break;
    ASSERT_TRUE(WaitNamedPipeW(server_->Path().c_str(), kWaitMs));
  }
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(server_->WaitForConnections(2));
  std::atomic<ipc::ChannelHandleData*> b{nullptr};
  std::thread opener([&] { b = Open(callsB, OtherInstance()); });
  // Only once the opener has found every instance busy is one freed.
  ASSERT_TRUE(log_.WaitFor(1, "[ClientBackground2] 管道实例全忙，等待5000毫秒"));
  server_->Close(1);  // frees an instance: the server listens again
  opener.join();
  ASSERT_NE(b.load(), nullptr);
  ASSERT_TRUE(server_->WaitForConnections(3));
  CloseHandle(other);
  CloseChannelChecked(a);
  CloseChannelChecked(b.load());
  EXPECT_EQ(callsA.Disconnects(), 0);
}

TEST_F(ChannelTest, ABusyPipeThatStaysBusyGivesNoChannel) {
  Serve(1);
  Calls callsA, callsB;
  ipc::ChannelHandleData* a = Open(callsA);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(server_->WaitForConnections(1));
  EXPECT_EQ(Open(callsB, OtherInstance()), nullptr);  // after the (lowered) wait for the pipe
  EXPECT_EQ(log_.Count(4, "[ipcChannel] 创建ClientBackground失败"), 1u);
  EXPECT_EQ(log_.CountContaining("CreateFile产生异常错误"), 0u);
  CloseChannelChecked(a);
}

}  // namespace
