// Requests and their responses on one client channel against the scripted server: what goes on
// the wire, how data and end frames come back to a waiting caller or to callbacks, time-outs,
// the clean-up of finished requests, and responses the client cannot use.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/ipc_client/client_support.h"
#include "tests/support/host.h"

using namespace win32;
using namespace ipc_client_test;

namespace {

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_ = UniqueChannel(::testing::UnitTest::GetInstance()->current_test_info()->name());
    server_ = std::make_unique<PipeServer>(channel_);
    ASSERT_TRUE(server_->Ok());
    channel_handle_ = ipc::GetClientChannel(channel_, 0, Instance(), calls_.OnDisconnect(), 3);
    ASSERT_NE(channel_handle_, nullptr);
    ASSERT_TRUE(server_->WaitForConnections(1));
  }
  void TearDown() override {
    ReleaseAgent();
    if (channel_handle_ != nullptr) CloseChannelChecked(channel_handle_);
    if (writer_.joinable()) writer_.join();  // its write fails once the client has gone
    server_.reset();
    if (entered_ != nullptr) CloseHandle(entered_);
    if (release_ != nullptr) CloseHandle(release_);
  }

  // Sends a TextRecord request without callbacks, or with those of `calls`.
  ipc::RequestHandleData* Send(const std::string& text, bool callbacks = false, Calls* calls = nullptr) {
    TextRecord record(text);
    Calls* c = calls != nullptr ? calls : &calls_;
    return ipc::SendRequest(channel_handle_, "Echo", &record,
                            callbacks ? c->OnResponse() : std::function<void(ipc::iarchive*)>(),
                            c->OnEnd());
  }
  // The request the server received last, once `count` have arrived.
  ReceivedRequest Arrived(size_t count) {
    EXPECT_TRUE(server_->WaitForRequests(count));
    return server_->Request(count - 1);
  }
  std::string Fetch(ipc::RequestHandleData* request) {
    TextRecord record;
    EXPECT_TRUE(ipc::GetResponse(request, &record));
    return record.text();
  }
  DWORD AgentThreadId() { return GetWindowThreadProcessId(AgentOf(channel_handle_)->Window(), nullptr); }
  // Every message the agent had before this returns has been handled: a request ended by the
  // server comes back through the same queue after them.
  void Barrier(size_t requestsSoFar) {
    Calls barrier;
    ipc::RequestHandleData* request = Send("barrier", false, &barrier);
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(server_->SendEnd(0, Arrived(requestsSoFar + 1).id, 0));
    ASSERT_TRUE(barrier.WaitEnds(1));
    ipc::CloseRequest(request);
  }

  // Holds the agent's thread in the onEnd of one request, then has the server stream `count`
  // responses (bodies "0", "1", ...), and with `end` the end frame, to a second request: more
  // than a message queue holds (10,000 posts on Windows). Where that limit exists (not under
  // Wine), returns once the background has found the agent's queue full and hands the next
  // message over synchronously, reading nothing more from the pipe meanwhile.
  void FloodHeldAgent(int count, bool end) {
    entered_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    TextRecord hold("hold");
    held_ = ipc::SendRequest(channel_handle_, "Echo", &hold, nullptr, [this](ULONG_PTR) {
      SetEvent(entered_);
      WaitForSingleObject(release_, kWaitMs);
    });
    ASSERT_NE(held_, nullptr);
    flooded_ = Send("flood");
    ASSERT_NE(flooded_, nullptr);
    ASSERT_TRUE(server_->SendEnd(0, Arrived(1).id, 0));
    ASSERT_EQ(WaitForSingleObject(entered_, kWaitMs), WAIT_OBJECT_0);
    const int32_t id = Arrived(2).id;
    std::string frames;
    for (int i = 0; i < count; ++i) frames += DataFrame(id, TextBody(std::to_string(i)));
    if (end) frames += EndFrame(id, count);
    writer_ = std::thread([this, frames] { written_ = server_->Write(0, frames); });
    if (testing_support::RunningOnWine()) return;
    EXPECT_TRUE(log_.WaitFor(
        1, "[ClientBackground2] 代理窗口的消息队列已满，请求" + std::to_string(id) + "的消息改为同步送达"));
  }
  void ReleaseAgent() {
    if (release_ != nullptr) SetEvent(release_);
  }

  ShortTimeouts timeouts_;
  // FloodHeldAgent's.
  HANDLE entered_ = nullptr;
  HANDLE release_ = nullptr;
  ipc::RequestHandleData* held_ = nullptr;
  ipc::RequestHandleData* flooded_ = nullptr;
  std::thread writer_;
  std::atomic<bool> written_{false};
  LogWatch log_;
  Calls calls_;
  vt::WString channel_;
  std::unique_ptr<PipeServer> server_;
  ipc::ChannelHandleData* channel_handle_ = nullptr;
};

TEST_F(RequestTest, RequestsReachTheServerAsFramesInOrderAndIntact) {
  const std::string big(10000, 'x');  // more than two 4096-byte chunks
  TextRecord first("first"), second(big), third("third");
  ipc::RequestHandleData* a = ipc::SendRequest(channel_handle_, "Echo", &first, nullptr, nullptr);
  ipc::RequestHandleData* b = ipc::SendRequest(channel_handle_, "AName23CharactersLong_x", &second, nullptr, nullptr);
  ipc::RequestHandleData* c = ipc::SendRequest(channel_handle_, "Third", &third, nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(b->nRequestId, a->nRequestId + 1);
  EXPECT_EQ(c->nRequestId, b->nRequestId + 1);
  ASSERT_TRUE(server_->WaitForRequests(3));
  const std::vector<ReceivedRequest> got = server_->Requests();
  const struct {
    const char* name;
    ipc::RequestHandleData* handle;
    std::string body;
  } expected[] = {{"Echo", a, TextBody("first")},
                  {"AName23CharactersLong_x", b, TextBody(big)},
                  {"Third", c, TextBody("third")}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].name, expected[i].name);
    EXPECT_EQ(got[i].id, expected[i].handle->nRequestId);
    EXPECT_EQ(got[i].oneWay, 0);
    EXPECT_EQ(got[i].body, expected[i].body);
  }
  EXPECT_EQ(log_.CountContaining("[ClientAgent2] 消息将加入存根, 消息(id: " + std::to_string(a->nRequestId) +
                                 ",name:Echo),当前stub数量:0, 当前窗口:"),
            1u);
  ipc::CloseRequest(a);
  ipc::CloseRequest(b);
  ipc::CloseRequest(c);
}

TEST_F(RequestTest, BadRequestsAreRefusedWithALogLine) {
  TextRecord record("x");
  EXPECT_EQ(ipc::SendRequest(channel_handle_, "AName24CharactersLong_xy", &record, nullptr, nullptr), nullptr);
  EXPECT_EQ(log_.Count(4, "[ClientAgent2] 请求名称超过23个字符: AName24CharactersLong_xy"), 1u);
  EXPECT_EQ(ipc::SendRequest(channel_handle_, "Echo", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(log_.Count(4, "[ClientAgent2] 请求(name:Echo)的数据为空"), 1u);
  EXPECT_EQ(log_.Count(4, "[ipcChannel] 发送调用失败，可能是ClientBackground已经断开连接"), 2u);
  // The channel is unharmed.
  ipc::RequestHandleData* request = Send("still fine");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(Arrived(1).body, TextBody("still fine"));
  ipc::CloseRequest(request);
}

TEST_F(RequestTest, TwoDataFramesThenAnEndOfTwoAreFetchedInOrderAndEndTheRequest) {
  ipc::RequestHandleData* request = Send("q");
  ASSERT_NE(request, nullptr);
  const int32_t id = Arrived(1).id;
  ASSERT_TRUE(server_->SendData(0, id, TextBody("one")));
  ASSERT_TRUE(server_->SendData(0, id, TextBody("two")));
  ASSERT_TRUE(server_->SendEnd(0, id, 2));
  EXPECT_EQ(Fetch(request), "one");
  EXPECT_EQ(Fetch(request), "two");
  ASSERT_TRUE(calls_.WaitEnds(1));
  EXPECT_EQ(calls_.Ends(), std::vector<int32_t>{id});
  EXPECT_EQ(calls_.EndThreads(), std::vector<DWORD>{AgentThreadId()});
  // Ended, nothing left: neither waits.
  EXPECT_FALSE(ipc::WaitResponse(request, -1));
  TextRecord none;
  EXPECT_FALSE(ipc::GetResponse(request, &none));
  EXPECT_EQ(log_.Count(8, "[ClientAgent2] WaitResponse请求" + std::to_string(id) + " 超时"), 0u);
  ipc::CloseRequest(request);
}

TEST_F(RequestTest, AnEndOfZeroEndsTheRequestAtOnce) {
  ipc::RequestHandleData* request = Send("q");
  ASSERT_NE(request, nullptr);
  const int32_t id = Arrived(1).id;
  ASSERT_TRUE(server_->SendEnd(0, id, 0));
  ASSERT_TRUE(calls_.WaitEnds(1));
  EXPECT_FALSE(ipc::WaitResponse(request, -1));
  Barrier(1);
  EXPECT_EQ(calls_.Ends(), std::vector<int32_t>{id});
  ipc::CloseRequest(request);
}

TEST_F(RequestTest, AnEndFrameWaitsForTheDataFramesItAnnounces) {
  // The announced third frame comes after the end frame: it is delivered, then the end, once.
  ipc::RequestHandleData* request = Send("q");
  ASSERT_NE(request, nullptr);
  const int32_t id = Arrived(1).id;
  ASSERT_TRUE(server_->SendData(0, id, TextBody("one")));
  ASSERT_TRUE(server_->SendData(0, id, TextBody("two")));
  ASSERT_TRUE(server_->SendEnd(0, id, 3));
  ASSERT_TRUE(server_->SendData(0, id, TextBody("three")));
  ASSERT_TRUE(calls_.WaitEnds(1));
  EXPECT_EQ(Fetch(request), "one");
  EXPECT_EQ(Fetch(request), "two");
  EXPECT_EQ(Fetch(request), "three");
  EXPECT_FALSE(ipc::WaitResponse(request, -1));
  Barrier(1);
  EXPECT_EQ(calls_.Ends(), std::vector<int32_t>{id});
  ipc::CloseRequest(request);
}

TEST_F(RequestTest, AnEndFrameWhoseDataFramesNeverComeEndsTheRequestAfterTheTimeOut) {
  ShortTimeouts endAfter(100);
  // A channel of its own: the time-out is taken when the background is made.
  Calls calls;
  ipc::ChannelHandleData* channel =
      ipc::GetClientChannel(channel_, 0, OtherInstance(), calls.OnDisconnect(), 1);
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(server_->WaitForConnections(2));
  TextRecord record("q");
  ipc::RequestHandleData* request = ipc::SendRequest(channel, "Echo", &record, nullptr, calls.OnEnd());
  ASSERT_NE(request, nullptr);
  const int32_t id = Arrived(1).id;
  ASSERT_TRUE(server_->SendData(1, id, TextBody("one")));
  ASSERT_TRUE(server_->SendData(1, id, TextBody("two")));
  ASSERT_TRUE(server_->SendEnd(1, id, 3));
  ASSERT_TRUE(calls.WaitEnds(1));
  EXPECT_EQ(calls.Ends(), std::vector<int32_t>{id});
  // A frame that comes too late is still delivered, but the request does not end twice.
  ASSERT_TRUE(server_->SendData(1, id, TextBody("late")));
  // A request ended after it: by its end, everything before it has been handled.
  TextRecord barrierRecord("barrier");
  ipc::RequestHandleData* barrier = ipc::SendRequest(channel, "Echo", &barrierRecord, nullptr, calls.OnEnd());
  ASSERT_NE(barrier, nullptr);
  ASSERT_TRUE(server_->SendEnd(1, Arrived(2).id, 0));
  ASSERT_TRUE(calls.WaitEnds(2));
  EXPECT_EQ(calls.Ends(), (std::vector<int32_t>{id, barrier->nRequestId}));
  EXPECT_EQ(Fetch(request), "one");
  EXPECT_EQ(Fetch(request), "two");
  EXPECT_EQ(Fetch(request), "late");
  ipc::CloseRequest(request);
  ipc::CloseRequest(barrier);
  CloseChannelChecked(channel);
}

TEST_F(RequestTest, ResponsesForUnknownRequestsAreDroppedWithALogLine) {
  // One the background has no stub for...
  ASSERT_TRUE(server_->SendData(0, 987654, TextBody("stray")));
  ASSERT_TRUE(log_.WaitFor(4, "[ClientBackground2] 不知道如何处理消息"));
  // ...and one that reaches the agent without a stub there.
  auto* item = new ipc::ClientResponseItem;
  item->nRequestId = 987655;
  item->strBody = TextBody("stray");
  ASSERT_TRUE(PostMessageW(AgentOf(channel_handle_)->Window(), ipc::WM_IPC_RESPONSE, reinterpret_cast<WPARAM>(item), 0));
  ASSERT_TRUE(log_.WaitFor(4, "[ClientAgent2] 没有找到消息对应的存根 987655"));
  // The channel goes on.
  ipc::RequestHandleData* request = Send("q");
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(server_->SendData(0, Arrived(1).id, TextBody("fine")));
  EXPECT_EQ(Fetch(request), "fine");
  ipc::CloseRequest(request);
}

TEST_F(RequestTest, AOneWayRequestIsWrittenButExpectsNothing) {
  // The agent only sends requests that expect answers; a one-way item is posted directly.
  auto* item = new ipc::ClientRequestItem;
  item->hAgentWnd = AgentOf(channel_handle_)->Window();
  item->nRequestId = 424242;
  item->byOneWay = 1;
  item->strName = "Notify";
  item->strBody = "payload";
  ASSERT_TRUE(PostMessageW(channel_handle_->hBackgroundWnd, ipc::WM_IPC_SEND_REQUEST, reinterpret_cast<WPARAM>(item), 0));
  const ReceivedRequest got = Arrived(1);
  EXPECT_EQ(got.oneWay, 1);
  EXPECT_EQ(got.name, "Notify");
  EXPECT_EQ(got.id, 424242);
  EXPECT_EQ(got.body, "payload");
  ASSERT_TRUE(server_->SendData(0, 424242, TextBody("unwanted")));
  ASSERT_TRUE(log_.WaitFor(4, "[ClientBackground2] 不知道如何处理消息"));
}

TEST_F(RequestTest, CallbacksGetEveryResponseOnWorkerThreadsAndWaitingNeverSeesOne) {
  Calls calls;
  ipc::RequestHandleData* request = Send("stream", true, &calls);
  ASSERT_NE(request, nullptr);
  const int32_t id = Arrived(1).id;
  // A caller waiting without limit is answered only by the end.
  std::atomic<int> waited{-1};
  std::thread waiter([&] { waited = ipc::WaitResponse(request, -1) ? 1 : 0; });
  const int kCount = 20;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(server_->SendData(0, id, TextBody("r" + std::to_string(i))));
  ASSERT_TRUE(server_->SendEnd(0, id, kCount));
  waiter.join();
  EXPECT_EQ(waited, 0);
  ASSERT_TRUE(calls.WaitResponses(kCount));
  std::vector<std::string> got = calls.Responses();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (int i = 0; i < kCount; ++i) want.push_back("r" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (DWORD thread : calls.ResponseThreads()) {
    EXPECT_NE(thread, GetCurrentThreadId());
    EXPECT_NE(thread, AgentThreadId());
  }
  TextRecord none;
  EXPECT_FALSE(ipc::GetResponse(request, &none));
  ipc::CloseRequest(request);
}

TEST_F(RequestTest, WaitingAndFetchingFollowArrivalAndBlockUntilSomethingHappens) {
  ipc::RequestHandleData* request = Send("q");
  ASSERT_NE(request, nullptr);
  const int32_t id = Arrived(1).id;

  // Nothing yet: a time-out of 0 still looks twice, then gives up with its log line.
  EXPECT_FALSE(ipc::WaitResponse(request, 0));
  EXPECT_EQ(log_.Count(8, "[ClientAgent2] WaitResponse请求" + std::to_string(id) + " 超时"), 1u);
  EXPECT_EQ(log_.Count(1, "[ipcChannel] 等待调用返回"), 1u);

  // A fetch waits for the response to arrive. (No assertion on the other thread: GoogleTest's
  // per-thread state can deadlock the program's exit on Windows.)
  TextRecord fetched;
  bool gotFirst = false;
  std::thread fetcher([&] { gotFirst = ipc::GetResponse(request, &fetched); });
  ASSERT_TRUE(server_->SendData(0, id, TextBody("first")));
  fetcher.join();
  EXPECT_TRUE(gotFirst);
  EXPECT_EQ(fetched.text(), "first");

  // Several queued: waiting says so, fetching takes them oldest first.
  ASSERT_TRUE(server_->SendData(0, id, TextBody("second")));
  ASSERT_TRUE(server_->SendData(0, id, TextBody("third")));
  EXPECT_EQ(Fetch(request), "second");
  EXPECT_TRUE(ipc::WaitResponse(request, 5000));
  EXPECT_EQ(Fetch(request), "third");

  // A fetch that waits is answered by the end of the request too.
  bool got = true;
  std::thread ender([&] {
    TextRecord record;
    got = ipc::GetResponse(request, &record);
  });
  ASSERT_TRUE(server_->SendEnd(0, id, 3));
  ender.join();
  EXPECT_FALSE(got);
  ipc::CloseRequest(request);
}

TEST_F(RequestTest, AWaitingFetchIsAnsweredByTheLossOfTheChannel) {
  ipc::RequestHandleData* request = Send("q");
  ASSERT_NE(request, nullptr);
  Arrived(1);
  bool got = true;
  std::thread fetcher([&] {
    TextRecord record;
    got = ipc::GetResponse(request, &record);
  });
  server_->Close(0);
  fetcher.join();
  EXPECT_FALSE(got);
  ASSERT_TRUE(calls_.WaitDisconnects(1));
  EXPECT_FALSE(ipc::WaitResponse(request, -1));
  ipc::CloseRequest(request);
}

TEST_F(RequestTest, FinishedRequestsAreForgottenByTheCleanUpTimer) {
  ipc::RequestHandleData* ended = Send("a");
  ipc::RequestHandleData* unread = Send("b");
  ASSERT_NE(ended, nullptr);
  ASSERT_NE(unread, nullptr);
  ASSERT_TRUE(server_->WaitForRequests(2));
  const int32_t endedId = server_->Request(0).id;
  const int32_t unreadId = server_->Request(1).id;
  // The unread request ends first, but keeps a response nobody has fetched.
  ASSERT_TRUE(server_->SendData(0, unreadId, TextBody("kept")));
  ASSERT_TRUE(server_->SendEnd(0, unreadId, 1));
  ASSERT_TRUE(server_->SendEnd(0, endedId, 0));
  ASSERT_TRUE(log_.WaitFor(1, "[ClientAgent2] 清理已结束的请求" + std::to_string(endedId)));
  EXPECT_EQ(log_.Count(1, "[ClientAgent2] 清理已结束的请求" + std::to_string(unreadId)), 0u);
  EXPECT_FALSE(ipc::WaitResponse(ended, -1));
  // The background has forgotten it too: a late frame for it has nowhere to go.
  Barrier(2);
  ASSERT_TRUE(server_->SendData(0, endedId, TextBody("late")));
  ASSERT_TRUE(log_.WaitFor(4, "[ClientBackground2] 不知道如何处理消息"));

  EXPECT_TRUE(ipc::WaitResponse(unread, 0));
  EXPECT_EQ(Fetch(unread), "kept");
  ASSERT_TRUE(log_.WaitFor(1, "[ClientAgent2] 清理已结束的请求" + std::to_string(unreadId)));
  ipc::CloseRequest(ended);
  ipc::CloseRequest(unread);
}

TEST_F(RequestTest, ClosingARequestReleasesItsResponsesSoThatItCanBeForgotten) {
  ipc::RequestHandleData* request = Send("q");
  ASSERT_NE(request, nullptr);
  const int32_t id = Arrived(1).id;
  ASSERT_TRUE(server_->SendData(0, id, TextBody("one")));
  ASSERT_TRUE(server_->SendData(0, id, TextBody("two")));
  ASSERT_TRUE(ipc::WaitResponse(request, 5000));
  Barrier(1);  // both are queued
  ipc::CloseRequest(request);
  EXPECT_EQ(log_.Count(1, "[ClientAgent2] 请求" + std::to_string(id) + "已关闭，释放2个未取的响应"), 1u);
  // What still comes for it is dropped, and its end lets it go.
  ASSERT_TRUE(server_->SendData(0, id, TextBody("three")));
  ASSERT_TRUE(server_->SendEnd(0, id, 3));
  ASSERT_TRUE(log_.WaitFor(1, "[ClientAgent2] 请求" + std::to_string(id) + "已关闭，丢弃其响应"));
  ASSERT_TRUE(log_.WaitFor(1, "[ClientAgent2] 清理已结束的请求" + std::to_string(id)));
  ASSERT_TRUE(calls_.WaitEnds(1));
}

TEST_F(RequestTest, ACallbackThatThrowsCostsOnlyItsOwnResponse) {
  Calls calls;
  TextRecord record("q");
  auto onResponse = calls.OnResponse([](const std::string& text) {
    if (text == "bad") throw std::runtime_error("cannot use it");
  });
  ipc::RequestHandleData* request = ipc::SendRequest(channel_handle_, "Echo", &record, onResponse, calls.OnEnd());
  ASSERT_NE(request, nullptr);
  const int32_t id = Arrived(1).id;
  ASSERT_TRUE(server_->SendData(0, id, TextBody("bad")));
  ASSERT_TRUE(log_.WaitFor(8, "[ClientAgent2] 请求" + std::to_string(id) + "的onResponse抛出异常: cannot use it"));
  ASSERT_TRUE(server_->SendData(0, id, TextBody("good")));
  ASSERT_TRUE(server_->SendEnd(0, id, 2));
  ASSERT_TRUE(calls.WaitResponses(1));
  ASSERT_TRUE(calls.WaitEnds(1));
  EXPECT_EQ(calls.Responses(), std::vector<std::string>{"good"});
  // With every response consumed the request finishes and is forgotten.
  ASSERT_TRUE(log_.WaitFor(1, "[ClientAgent2] 清理已结束的请求" + std::to_string(id)));
  ipc::CloseRequest(request);
}

TEST_F(RequestTest, AResponseThatDoesNotDecodeIsConsumedAndReported) {
  ipc::RequestHandleData* request = Send("q");
  ASSERT_NE(request, nullptr);
  const int32_t id = Arrived(1).id;
  ASSERT_TRUE(server_->SendData(0, id, std::string("\x01\x02", 2)));  // a 32-bit number needs 4 bytes
  ASSERT_TRUE(server_->SendData(0, id, std::string("\x07\x00\x00\x00", 4)));
  ASSERT_TRUE(server_->SendEnd(0, id, 2));
  NumberRecord number;
  EXPECT_FALSE(ipc::GetResponse(request, &number));
  EXPECT_EQ(log_.Count(8, "解析响应异常"), 1u);
  ASSERT_TRUE(ipc::GetResponse(request, &number));
  EXPECT_EQ(number.value(), 7);
  EXPECT_FALSE(ipc::GetResponse(request, &number));
  ipc::CloseRequest(request);
}

TEST_F(RequestTest, LargeResponsesAndFramesPackedTogetherArriveWhole) {
  ipc::RequestHandleData* request = Send("q");
  ASSERT_NE(request, nullptr);
  const int32_t id = Arrived(1).id;
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // Everything in one write: frames end and begin inside the client's 4096-byte reads.
  std::string bytes = DataFrame(id, TextBody("small")) + DataFrame(id, TextBody(big));
  for (int i = 0; i < 30; ++i) bytes += DataFrame(id, TextBody("n" + std::to_string(i)));
  bytes += EndFrame(id, 32);
  ASSERT_TRUE(server_->Write(0, bytes));
  EXPECT_EQ(Fetch(request), "small");
  EXPECT_EQ(Fetch(request), big);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Fetch(request), "n" + std::to_string(i));
  ASSERT_TRUE(calls_.WaitEnds(1));
  EXPECT_FALSE(ipc::WaitResponse(request, -1));
  ipc::CloseRequest(request);
}

TEST_F(RequestTest, RequestsFromSeveralThreadsEachGetTheirOwnAnswers) {
  const int kThreads = 4, kEach = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
        TextRecord record(text);
        ipc::RequestHandleData* request = ipc::SendRequest(channel_handle_, "Echo", &record, nullptr, nullptr);
        TextRecord answer;
        if (request == nullptr || !ipc::GetResponse(request, &answer) || answer.text() != "echo " + text) ++wrong;
        ipc::CloseRequest(request);
      }
    });
  }
  // The server answers each request as it comes, with its own text.
  for (size_t n = 1; n <= static_cast<size_t>(kThreads * kEach); ++n) {
    const ReceivedRequest r = Arrived(n);
    ASSERT_TRUE(server_->Write(0, DataFrame(r.id, TextBody("echo " + r.body.substr(0, r.body.size() - 1))) +
                                      EndFrame(r.id, 1)));
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(RequestTest, OnEndMaySendTheNextRequestFromTheAgentThread) {
  // The pattern of a long-lived subscription: each end opens the next request at once.
  std::atomic<int> sent{0};
  std::mutex lock;
  std::vector<ipc::RequestHandleData*> handles;
  std::function<void(ULONG_PTR)> onEnd;
  onEnd = [&](ULONG_PTR) {
    if (++sent > 3) return;
    TextRecord record("again");
    ipc::RequestHandleData* next = ipc::SendRequest(channel_handle_, "Echo", &record, nullptr, onEnd);
    std::lock_guard<std::mutex> guard(lock);
    handles.push_back(next);
  };
  TextRecord record("first");
  ipc::RequestHandleData* first = ipc::SendRequest(channel_handle_, "Echo", &record, nullptr, onEnd);
  ASSERT_NE(first, nullptr);
  for (size_t i = 1; i <= 4; ++i) ASSERT_TRUE(server_->SendEnd(0, Arrived(i).id, 0));
  ASSERT_TRUE(log_.WaitFor(1, "[ClientAgent2] 清理已结束的请求" + std::to_string(Arrived(4).id)));
  EXPECT_EQ(sent, 4);
  ipc::CloseRequest(first);
  // onEnd takes `lock` under the agent's lock: never the other way round.
  std::vector<ipc::RequestHandleData*> sentFromOnEnd;
  {
    std::lock_guard<std::mutex> guard(lock);
    sentFromOnEnd = handles;
  }
  ASSERT_EQ(sentFromOnEnd.size(), 3u);
  for (auto* h : sentFromOnEnd) {
    EXPECT_NE(h, nullptr);
    ipc::CloseRequest(h);
  }
}

TEST_F(RequestTest, AFloodBeyondWhatTheAgentsQueueHoldsArrivesWholeAndInOrder) {
  // None of the flood may be lost, and the end comes after the last of it.
  constexpr int kResponses = 12000;
  ASSERT_NO_FATAL_FAILURE(FloodHeldAgent(kResponses, true));
  ReleaseAgent();
  writer_.join();
  EXPECT_TRUE(written_);
  int fetched = 0;
  bool inOrder = true;
  while (ipc::WaitResponse(flooded_, static_cast<int>(kWaitMs))) {
    TextRecord record;
    if (!ipc::GetResponse(flooded_, &record)) break;
    inOrder = inOrder && record.text() == std::to_string(fetched);
    ++fetched;
  }
  EXPECT_EQ(fetched, kResponses);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(log_.CountContaining("PostMessage调用返回失败"), 0u);
  // The loss of the channel is still told afterwards.
  server_->Close(0);
  EXPECT_TRUE(calls_.WaitDisconnects(1));
  ipc::CloseRequest(held_);
  ipc::CloseRequest(flooded_);
}

TEST_F(RequestTest, AChannelWhoseAgentQueueIsFullStillClosesAndEndsItsThreads) {
  // The channel is closed while the flood is held up: the close cannot be posted to the full
  // queue, and arrives while the agent takes what is queued.
  ASSERT_NO_FATAL_FAILURE(FloodHeldAgent(12000, false));
  HANDLE agentThread = ThreadOf(AgentOf(channel_handle_)->Window());
  ipc::ChannelHandleData* channel = channel_handle_;
  channel_handle_ = nullptr;
  std::thread closer([channel] { ipc::CloseChannel(channel); });
  if (!testing_support::RunningOnWine()) {
    EXPECT_TRUE(log_.WaitFor(4, "[ClientAgent2] PostMessage WM_CLOSE failed，lastError: 1816"));
  }
  ReleaseAgent();
  closer.join();
  EXPECT_TRUE(AwaitThread(agentThread));
  // The channel is gone with its agent: only the request handles are left to free.
  delete held_;
  delete flooded_;
}

// A response callback waits for another request of its channel when the channel closes: the
// close wakes it first, so the workers end by themselves and none is ended by force.
TEST_F(RequestTest, ClosingTheChannelWakesACallbackThatWaitsOnAnotherRequest) {
  ipc::RequestHandleData* other = Send("other");
  ASSERT_NE(other, nullptr);
  Arrived(1);
  HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE returned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> result{-1};
  // The callback's own copy: the test releases its handle before closing the channel, as
  // callers must, while the callback still waits.
  ipc::RequestHandleData otherCopy = *other;
  TextRecord record("callback");
  ipc::RequestHandleData* request = ipc::SendRequest(
      channel_handle_, "Echo", &record,
      [&](ipc::iarchive*) {
        SetEvent(waiting);
        result = ipc::WaitResponse(&otherCopy, -1) ? 1 : 0;
        SetEvent(returned);
      },
      nullptr);
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(server_->SendData(0, Arrived(2).id, TextBody("go")));
  ASSERT_EQ(WaitForSingleObject(waiting, kWaitMs), WAIT_OBJECT_0);
  ipc::CloseRequest(request);
  ipc::CloseRequest(other);
  CloseChannelChecked(channel_handle_);
  channel_handle_ = nullptr;
  ASSERT_TRUE(log_.WaitFor(1, "[ClientAgent2] 销毁"));
  EXPECT_EQ(WaitForSingleObject(returned, 0), WAIT_OBJECT_0);  // before the pool was shut down
  EXPECT_EQ(result.load(), 0);
  for (const auto& line : log_.Lines()) EXPECT_NE(line.function, "WorkerPool::Shutdown") << line.text;
  CloseHandle(waiting);
  CloseHandle(returned);
}

// A close from another thread returns once the agent's thread has ended (checked by every
// CloseChannelChecked). A close from inside one of the channel's own callbacks cannot wait for
// that: the agent's end waits for the callback. It returns at once, and the agent ends after.
TEST_F(RequestTest, AChannelClosedFromItsOwnCallbackDoesNotWaitForItself) {
  for (const bool fromEnd : {false, true}) {
    SCOPED_TRACE(fromEnd ? "closed in onEnd, on the agent thread" : "closed in onResponse, on a worker");
    log_.Clear();
    if (channel_handle_ == nullptr) {
      channel_handle_ = ipc::GetClientChannel(channel_, 0, Instance(), calls_.OnDisconnect(), 3);
      ASSERT_NE(channel_handle_, nullptr);
      ASSERT_TRUE(server_->WaitForConnections(2));
    }
    HANDLE agentThread = ThreadOf(AgentOf(channel_handle_)->Window());
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ipc::ChannelHandleData* channel = channel_handle_;
    channel_handle_ = nullptr;
    auto close = [channel, closed] {
      ipc::CloseChannel(channel);
      SetEvent(closed);
    };
    TextRecord record("close");
    ipc::RequestHandleData* request =
        fromEnd ? ipc::SendRequest(channel, "Echo", &record, nullptr, [close](ULONG_PTR) { close(); })
                : ipc::SendRequest(channel, "Echo", &record, [close](ipc::iarchive*) { close(); }, nullptr);
    ASSERT_NE(request, nullptr);
    const int32_t id = Arrived(fromEnd ? 2 : 1).id;
    ASSERT_TRUE(fromEnd ? server_->SendEnd(1, id, 0) : server_->SendData(0, id, TextBody("close")));
    EXPECT_EQ(WaitForSingleObject(closed, kWaitMs), WAIT_OBJECT_0);
    EXPECT_TRUE(AwaitThread(agentThread));
    EXPECT_TRUE(log_.WaitFor(1, "[ClientAgent2] 销毁"));
    // No worker was waited for in vain, nor ended by force.
    for (const auto& line : log_.Lines()) EXPECT_NE(line.function, "WorkerPool::Shutdown") << line.text;
    delete request;  // its agent is gone: there is nothing left to close it on
    CloseHandle(closed);
  }
}

}  // namespace
