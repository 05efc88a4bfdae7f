// The client and serving ends of the library against each other: ipc::GetClientChannel and the
// request calls on one side, ipc::GetServerChannel and its listeners on the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ipc/client_agent.h"
#include "ipc/client_channel.h"
#include "ipc/server_channel.h"
#include "ipc/server_response.h"
#include "suite/log/log.h"
#include "tests/ipc_server/server_support.h"
#include "tests/support/child_process.h"

using namespace win32;
using server_test::Event;
using server_test::LogWatch;
using server_test::TextRecord;

namespace {

HINSTANCE Instance() { return GetModuleHandleW(nullptr); }
// A second module of the process: channels opened under it get a pipe connection of their own.
HINSTANCE OtherInstance() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(reinterpret_cast<uintptr_t>(&WriteLog)), &module);
  return module;
}

// Answers TextRecord{n, text} with n responses {i, text}.
ipc::RequestListener StreamListener() {
  return ipc::MakeTypedListener<TextRecord>([](ipc::ResponseHold& hold, TextRecord& request) {
    for (int i = 0; i < request.number; ++i) {
      TextRecord response(i, request.text);
      hold.Send(response);
    }
  });
}

// Fetches every response of a request until it ends.
std::vector<TextRecord> FetchAll(ipc::RequestHandleData* request, int limitMs = 10000) {
  std::vector<TextRecord> all;
  while (ipc::WaitResponse(request, limitMs)) {
    TextRecord r;
    if (!ipc::GetResponse(request, &r)) break;
    all.push_back(r);
  }
  return all;
}

struct Counter {
  std::atomic<int> n{0};
  Event event;
  std::function<void()> Callback() {
    return [this] {
      ++n;
      event.Set();
    };
  }
};

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ipc::RegisterRequestType<TextRecord>("Text");
    // No sweep: every request here must end as its last claim goes, and every wait must
    // be woken by what it waits for.
    ipc::ServerAgent2::s_dwCleanupIntervalMs = INFINITE;
  }
  void SetUp() override { name_ = server_test::UniqueChannel("VeltoE2E"); }
  void TearDown() override {
    for (auto* c : clients_) ipc::CloseChannel(c);
    if (server_ != nullptr) ipc::CloseServerChannel(server_);
  }
  void Serve(ipc::DisconnectCallback onDisconnect = {}) {
    server_ = ipc::GetServerChannel(name_, 0, std::move(onDisconnect), 5);
    ASSERT_NE(server_, nullptr);
  }
  ipc::ChannelHandleData* Connect(Counter* disconnects = nullptr, HINSTANCE instance = Instance()) {
    ipc::ChannelHandleData* c =
        ipc::GetClientChannel(name_, 0, instance, disconnects ? disconnects->Callback() : std::function<void()>(), 2);
    if (c != nullptr) clients_.push_back(c);
    return c;
  }
  void Forget(ipc::ChannelHandleData* c) {
    clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
    ipc::CloseChannel(c);
  }

  vt::WString name_;
  ipc::ServerChannelHandleData* server_ = nullptr;
  std::vector<ipc::ChannelHandleData*> clients_;
};

TEST_F(EndToEnd, AStreamOfResponsesArrivesWholeAndInOrderThenTheRequestEnds) {
  Serve();
  const std::string big(10000, 'x');
  server_->agent->AddRequestListener("Text", ipc::MakeTypedListener<TextRecord>([&](ipc::ResponseHold& hold,
                                                                                    TextRecord& request) {
    for (int i = 0; i < request.number; ++i) {
      // Every third response is larger than a pipe chunk and queued behind the one in flight.
      TextRecord response(i, i % 3 == 0 ? big + request.text : request.text);
      hold.Send(response);
    }
  }));
  ipc::ChannelHandleData* client = Connect();
  ASSERT_NE(client, nullptr);
  TextRecord request(30, "s");
  ipc::RequestHandleData* handle = ipc::SendRequest(client, "Text", &request, nullptr, nullptr);
  ASSERT_NE(handle, nullptr);
  const std::vector<TextRecord> all = FetchAll(handle);
  ASSERT_EQ(all.size(), 30u);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(all[i].number, i);
    EXPECT_EQ(all[i].text, i % 3 == 0 ? big + "s" : "s");
  }
  EXPECT_FALSE(ipc::WaitResponse(handle, 0));  // ended, nothing left
  ipc::CloseRequest(handle);

  // The same through callbacks: every response on a worker, then the end.
  // The callbacks run on the client's workers, so the last may finish after the end notice.
  std::atomic<int> responses{0};
  Event ended, counted;
  handle = ipc::SendRequest(
      client, "Text", &request,
      [&](ipc::iarchive*) {
        if (++responses == 30) counted.Set();
      },
      [&](ULONG_PTR) { ended.Set(); });
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(ended.Wait());
  EXPECT_TRUE(counted.Wait());
  EXPECT_EQ(responses.load(), 30);
  ipc::CloseRequest(handle);
}

// ---- 64 clients: 8 processes with 8 channels each ----------------------------------------------

TEST(EndToEndChild, DISABLED_EightClients) {
  const vt::WString name = vt::Utf8ToUtf16(testing_support::TestArgument("channel"));
  const int process = std::atoi(testing_support::TestArgument("process").c_str());
  ipc::RegisterRequestType<TextRecord>("Text");
  std::vector<ipc::ChannelHandleData*> channels;
  std::vector<ipc::RequestHandleData*> requests;
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) {
    ipc::ChannelHandleData* c = ipc::GetClientChannel(name, 0, i % 2 ? OtherInstance() : Instance(), nullptr, 1);
    ASSERT_NE(c, nullptr);
    channels.push_back(c);
  }
  // Every channel has a request open at the same time; ids repeat across the processes.
  for (int i = 0; i < 8; ++i) {
    texts.push_back("p" + std::to_string(process) + "c" + std::to_string(i));
    TextRecord request(5 + i, texts.back());
    requests.push_back(ipc::SendRequest(channels[i], "Text", &request, nullptr, nullptr));
    ASSERT_NE(requests.back(), nullptr);
  }
  for (int i = 0; i < 8; ++i) {
    const std::vector<TextRecord> all = FetchAll(requests[i]);
    ASSERT_EQ(all.size(), static_cast<size_t>(5 + i)) << texts[i];
    for (const auto& r : all) EXPECT_EQ(r.text, texts[i]);
    ipc::CloseRequest(requests[i]);
  }
  for (auto* c : channels) ipc::CloseChannel(c);
}

TEST_F(EndToEnd, SixtyFourClientsEachReceiveAllTheirOwnResponsesAndNoOther) {
  Serve();
  server_->agent->AddRequestListener("Text", StreamListener());
  std::vector<PROCESS_INFORMATION> children(8);
  for (int p = 0; p < 8; ++p) {
    ASSERT_TRUE(testing_support::StartChildTest("EndToEndChild.DISABLED_EightClients",
                                                "--channel=" + server_test::Utf8(name_) + " --process=" + std::to_string(p),
                                                &children[p]));
  }
  for (auto& child : children) {
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 120000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(child.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
  }
}

// ---- clients and servers that go away ----------------------------------------------------------

TEST_F(EndToEnd, AClientThatLeavesMidRequestIsFreedWhenItsRequestEnds) {
  LogWatch log;
  // Every client that goes is told, those closed after the test body too.
  auto gone = std::make_shared<Counter>();
  Serve([gone](void*) { gone->Callback()(); });
  ipc::ResponseHold kept;
  Event received;
  server_->agent->AddRequestListener("Text", ipc::MakeTypedListener<TextRecord>([&](ipc::ResponseHold& hold,
                                                                                    TextRecord& request) {
    if (request.text == "hold") {
      kept = hold.Share();
      received.Set();
      return;
    }
    TextRecord answer(0, request.text);
    hold.Send(answer);
  }));
  ipc::ChannelHandleData* leaving = Connect();
  ASSERT_NE(leaving, nullptr);
  TextRecord hold(0, "hold");
  ipc::RequestHandleData* handle = ipc::SendRequest(leaving, "Text", &hold, nullptr, nullptr);
  ASSERT_TRUE(received.Wait());
  ipc::CloseRequest(handle);
  Forget(leaving);
  ASSERT_TRUE(gone->event.Wait());
  // Served on: a client on a new connection gets its answer.
  ipc::ChannelHandleData* other = Connect();
  ASSERT_NE(other, nullptr);
  TextRecord request(0, "other");
  handle = ipc::SendRequest(other, "Text", &request, nullptr, nullptr);
  EXPECT_EQ(FetchAll(handle).size(), 1u);
  ipc::CloseRequest(handle);
  EXPECT_EQ(log.Count(1, "[ServerBackground] PIPEINST销毁"), 0u);
  kept.Release();
  EXPECT_TRUE(log.WaitFor(1, "[ServerBackground] PIPEINST销毁"));
  EXPECT_EQ(gone->n.load(), 1);
}

TEST_F(EndToEnd, ClosingTheServerTellsEveryClientOnce) {
  Serve();
  server_->agent->AddRequestListener("Text", StreamListener());
  Counter a, b, c;
  ASSERT_NE(Connect(&a), nullptr);
  ASSERT_NE(Connect(&b), nullptr);  // shares a's connection
  ASSERT_NE(Connect(&c, OtherInstance()), nullptr);  // a connection of its own
  TextRecord request(2, "x");
  for (auto* client : clients_) {
    ipc::RequestHandleData* handle = ipc::SendRequest(client, "Text", &request, nullptr, nullptr);
    EXPECT_EQ(FetchAll(handle).size(), 2u);
    ipc::CloseRequest(handle);
  }
  ipc::CloseServerChannel(server_);
  server_ = nullptr;
  for (Counter* counter : {&a, &b, &c}) {
    EXPECT_TRUE(counter->event.Wait());
  }
  // A send afterwards fails, and tells nobody twice.
  EXPECT_EQ(ipc::SendRequest(clients_[0], "Text", &request, nullptr, nullptr), nullptr);
  for (Counter* counter : {&a, &b, &c}) EXPECT_EQ(counter->n.load(), 1);
}

TEST_F(EndToEnd, RemovingTheLastListenerDisconnectsClientsAndNewOnesAreServed) {
  LogWatch log;
  Serve();
  server_->agent->AddRequestListener("Text", StreamListener());
  Counter a;
  ipc::ChannelHandleData* first = Connect(&a);
  ASSERT_NE(first, nullptr);
  TextRecord request(1, "x");
  ipc::RequestHandleData* handle = ipc::SendRequest(first, "Text", &request, nullptr, nullptr);
  EXPECT_EQ(FetchAll(handle).size(), 1u);
  ipc::CloseRequest(handle);
  server_->agent->RemoveRequestListener("Text");
  EXPECT_TRUE(a.event.Wait());
  Forget(first);
  server_->agent->AddRequestListener("Text", StreamListener());
  ASSERT_TRUE(log.WaitFor(1, "[ServerBackground2] 注册Monitor Text", 2));
  ipc::ChannelHandleData* second = Connect();
  ASSERT_NE(second, nullptr);
  handle = ipc::SendRequest(second, "Text", &request, nullptr, nullptr);
  EXPECT_EQ(FetchAll(handle).size(), 1u);
  ipc::CloseRequest(handle);
}

// ---- requests nobody serves yet, or at all -------------------------------------------------------

// The client sends its request before the server has a listener, and then only waits.
TEST_F(EndToEnd, ARequestBeforeAnyListenerIsAnsweredOnceOneExists) {
  LogWatch log;
  Serve();
  ipc::ChannelHandleData* client = Connect();
  ASSERT_NE(client, nullptr);
  TextRecord early(2, "early");
  ipc::RequestHandleData* first = ipc::SendRequest(client, "Text", &early, nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(log.WaitFor(1, "[ServerBackground2] 尚无监听者，1个请求等待"));
  server_->agent->AddRequestListener("Text", StreamListener());
  const std::vector<TextRecord> answers = FetchAll(first);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].text, "early");
  ipc::CloseRequest(first);
}

TEST_F(EndToEnd, ARequestNoListenerServesEndsUnansweredWhileOthersAreServed) {
  LogWatch log;
  Serve();
  server_->agent->AddRequestListener("Text", StreamListener());
  ipc::ChannelHandleData* client = Connect();
  ASSERT_NE(client, nullptr);
  TextRecord request(1, "x");
  Counter ended;
  auto onEnd = ended.Callback();
  ipc::RequestHandleData* nobody =
      ipc::SendRequest(client, "Nobody", &request, nullptr, [&onEnd](win32::ULONG_PTR) { onEnd(); });
  ipc::RequestHandleData* served = ipc::SendRequest(client, "Text", &request, nullptr, nullptr);
  EXPECT_EQ(FetchAll(served).size(), 1u);
  ASSERT_TRUE(ended.event.Wait(10000));
  EXPECT_TRUE(FetchAll(nobody).empty());
  EXPECT_EQ(log.Count(4, "[ServerBackground2] 不应该发生的情况Nobody"), 1u);
  ipc::CloseRequest(nobody);
  ipc::CloseRequest(served);
}

}  // namespace
