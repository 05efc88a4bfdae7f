// The serving end against clients that speak the pipe frames themselves: requests in,
// streamed responses and end frames out, many clients on one thread, clients and listeners
// that go away, and clients that send what no client should.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "ipc/server_channel.h"
#include "ipc/server_response.h"
#include "tests/ipc_server/server_support.h"
#include "tests/support/host.h"

using namespace win32;
using server_test::DecodeText;
using server_test::Encode;
using server_test::Event;
using server_test::Frame;
using server_test::LogWatch;
using server_test::RawClient;
using server_test::TextRecord;

namespace {

const char kCreated[] = "[ServerBackground] PIPEINST创建";
const char kDestroyed[] = "[ServerBackground] PIPEINST销毁";

// Answers a TextRecord{n, text} with n responses {i, text}, then ends the request.
ipc::RequestListener StreamListener() {
  return ipc::MakeTypedListener<TextRecord>([](ipc::ResponseHold& hold, TextRecord& request) {
    for (int i = 0; i < request.number; ++i) {
      TextRecord response(i, request.text);
      hold.Send(response);
    }
  });
}

// Reads the frames of request `id` up to its end frame.
struct Answer {
  std::vector<TextRecord> responses;
  bool ended = false;
  int32_t announced = -1;
  bool foreign = false;  // a frame of another request came in between
};

// Reads until every request of `ids` has ended (or the pipe closed, or nothing came for 10 s).
std::map<int32_t, Answer> ReadAnswers(RawClient& client, const std::vector<int32_t>& ids) {
  std::map<int32_t, Answer> answers;
  for (int32_t id : ids) answers[id];
  size_t open = ids.size();
  Frame frame;
  while (open > 0 && client.ReadFrame(&frame)) {
    auto it = answers.find(frame.header.nRequestId);
    if (it == answers.end() || frame.header.byResponse != 1 || it->second.ended) {
      for (auto& a : answers) a.second.foreign = true;
      continue;
    }
    Answer& answer = it->second;
    if (frame.header.byDataFrame == 0) {
      answer.ended = true;
      answer.announced = frame.header.nResponseCount;
      EXPECT_TRUE(frame.body.empty());
      --open;
      continue;
    }
    EXPECT_EQ(frame.header.nResponseCount, 0);
    answer.responses.push_back(DecodeText(frame.body));
  }
  return answers;
}

Answer ReadAnswer(RawClient& client, int32_t id) { return ReadAnswers(client, {id})[id]; }

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ipc::RegisterRequestType<TextRecord>("Text");
    ipc::ServerAgent2::s_dwCleanupIntervalMs = 10;
  }

  void SetUp() override { name_ = server_test::UniqueChannel("VeltoSrv"); }
  void TearDown() override { Close(); }

  void Open(int workers = 5, ipc::DisconnectCallback onDisconnect = {}) {
    channel_ = ipc::GetServerChannel(name_, 0, std::move(onDisconnect), workers);
    ASSERT_NE(channel_, nullptr);
  }
  void Close() {
    if (channel_ != nullptr) ipc::CloseServerChannel(channel_);
    channel_ = nullptr;
  }
  ipc::IServerAgent* agent() { return channel_->agent; }

  vt::WString name_;
  ipc::ServerChannelHandleData* channel_ = nullptr;
};

// ---- requests and responses ------------------------------------------------------------------

TEST_F(ServerTest, AListenerStreamsItsResponsesAndTheEndFrameCountsThem) {
  Open();
  agent()->AddRequestListener("Text", StreamListener());
  RawClient client(name_);
  ASSERT_TRUE(client.ok()) << client.open_error();
  for (int n : {5, 0, 1}) {
    TextRecord request(n, "stream" + std::to_string(n));
    ASSERT_TRUE(client.SendRequest("Text", 100 + n, Encode(request)));
    const Answer answer = ReadAnswer(client, 100 + n);
    ASSERT_TRUE(answer.ended) << n;
    EXPECT_FALSE(answer.foreign);
    EXPECT_EQ(answer.announced, n);
    ASSERT_EQ(answer.responses.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(answer.responses[i].number, i);
      EXPECT_EQ(answer.responses[i].text, request.text);
    }
  }
}

TEST_F(ServerTest, FramesSplitOrJoinedInWritesAreAllServedInOrder) {
  Open();
  agent()->AddRequestListener("Text", StreamListener());
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  auto frame = [](int32_t id, const std::string& text) {
    TextRecord record(1, text);
    const std::string body = Encode(record);
    ipc::IPCMessageHeader header;
    header.SetName("Text");
    header.nRequestId = id;
    header.dwBodyLength = static_cast<uint32_t>(body.size());
    unsigned char bytes[ipc::IPCMessageHeader::kSize];
    header.Encode(bytes);
    return std::string(reinterpret_cast<char*>(bytes), sizeof bytes) + body;
  };
  // Two frames in one write; a third whose header is cut in two; a body of 5,000 bytes.
  const std::string big(5000, 'b');
  ASSERT_TRUE(client.WriteRaw(frame(1, "one") + frame(2, "two")));
  const std::string third = frame(3, big);
  ASSERT_TRUE(client.WriteRaw(third.substr(0, 20)));
  ASSERT_TRUE(client.WriteRaw(third.substr(20, 4000)));
  ASSERT_TRUE(client.WriteRaw(third.substr(4020)));
  const char* texts[] = {"one", "two", nullptr};
  auto answers = ReadAnswers(client, {1, 2, 3});
  for (int32_t id = 1; id <= 3; ++id) {
    const Answer& answer = answers[id];
    ASSERT_TRUE(answer.ended) << id;
    ASSERT_EQ(answer.responses.size(), 1u);
    EXPECT_EQ(answer.responses[0].text, texts[id - 1] != nullptr ? std::string(texts[id - 1]) : big);
  }
}

TEST_F(ServerTest, ResponsesLargerThanAChunkFollowEachOtherWhole) {
  Open();
  const std::string first(10000, 'x');
  const std::string second(6000, 'y');
  agent()->AddRequestListener("Text", ipc::MakeListener([&](ipc::ResponseHold& hold, ipc::Data*) {
    TextRecord a(1, first), b(2, second), c(3, "small");
    // Queued one after another while the first is still being written.
    hold.Send(a);
    hold.Send(b);
    hold.Send(c);
  }));
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  TextRecord request(0, "");
  ASSERT_TRUE(client.SendRequest("Text", 7, Encode(request)));
  const Answer answer = ReadAnswer(client, 7);
  ASSERT_TRUE(answer.ended);
  EXPECT_EQ(answer.announced, 3);
  ASSERT_EQ(answer.responses.size(), 3u);
  EXPECT_EQ(answer.responses[0].text, first);
  EXPECT_EQ(answer.responses[1].text, second);
  EXPECT_EQ(answer.responses[2].text, "small");
}

TEST_F(ServerTest, ARequestWithAnEmptyBodyStillReachesItsListener) {
  Open();
  std::atomic<int> calls{0};
  std::atomic<int32_t> number{99};
  agent()->AddRequestListener("Text", ipc::MakeTypedListener<TextRecord>([&](ipc::ResponseHold&, TextRecord& r) {
    number = r.number;  // the load ran short: the record keeps its defaults
    ++calls;
  }));
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.SendRequest("Text", 3, ""));
  const Answer answer = ReadAnswer(client, 3);
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(answer.announced, 0);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(number.load(), 0);
}

TEST_F(ServerTest, AListenerThatThrowsStillEndsItsRequest) {
  Open();
  agent()->AddRequestListener("Text", ipc::MakeListener([](ipc::ResponseHold& hold, ipc::Data*) {
    TextRecord r(0, "before");
    hold.Send(r);
    throw std::runtime_error("listener failed");
  }));
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  TextRecord request(0, "");
  ASSERT_TRUE(client.SendRequest("Text", 11, Encode(request)));
  const Answer answer = ReadAnswer(client, 11);
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(answer.announced, 1);
  EXPECT_EQ(answer.responses.size(), 1u);
}

// A request stays open while a hold on it lives, wherever that hold went.
TEST_F(ServerTest, ARequestEndsOnlyWhenTheLastHoldIsReleased) {
  Open();
  ipc::ResponseHold kept;
  Event received;
  agent()->AddRequestListener("Text", ipc::MakeListener([&](ipc::ResponseHold& hold, ipc::Data*) {
    kept = hold.Share();
    received.Set();
  }));
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  TextRecord request(0, "");
  ASSERT_TRUE(client.SendRequest("Text", 21, Encode(request)));
  ASSERT_TRUE(received.Wait());
  // Still open: answer it from here, with a second hold that goes first.
  ipc::ResponseHold second = kept.Share();
  TextRecord late(5, "late");
  EXPECT_TRUE(second.Send(late));
  second.Release();
  Frame frame;
  ASSERT_TRUE(client.ReadFrame(&frame));
  EXPECT_EQ(frame.header.byDataFrame, 1);
  EXPECT_EQ(DecodeText(frame.body).text, "late");
  kept.Release();
  const Answer answer = ReadAnswer(client, 21);
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(answer.announced, 1);
}

// ---- a client that reads slowly ------------------------------------------------------------------

const char kHeldBack[] = "[ServerBackground] Client接收缓慢，等待发送缓冲区腾出空间";

// Sends `count` responses of 256 KiB, numbered, stopping when a send fails.
ipc::RequestListener BulkListener(std::atomic<int>* sent) {
  return ipc::MakeTypedListener<TextRecord>([sent](ipc::ResponseHold& hold, TextRecord& request) {
    const std::string block(256 * 1024, 'z');
    for (int i = 0; i < request.number; ++i) {
      TextRecord response(i, block);
      if (!hold.Send(response)) break;
      ++*sent;
    }
  });
}

TEST_F(ServerTest, AReaderThatStallsHoldsItsSenderBackAndLosesNothing) {
  LogWatch log;
  Open();
  std::atomic<int> sent{0};
  agent()->AddRequestListener("Text", BulkListener(&sent));
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  TextRecord request(64, "");  // 16 MiB, four times what may wait for one client
  ASSERT_TRUE(client.SendRequest("Text", 2, Encode(request)));
  ASSERT_TRUE(log.WaitFor(1, kHeldBack, 1, 30000));
  EXPECT_LT(sent.load(), 64);
  const Answer answer = ReadAnswer(client, 2);
  ASSERT_TRUE(answer.ended);
  EXPECT_EQ(answer.announced, 64);
  ASSERT_EQ(answer.responses.size(), 64u);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(answer.responses[i].number, i);
    EXPECT_EQ(answer.responses[i].text.size(), 256u * 1024);
  }
}

TEST_F(ServerTest, ClosingTheServerReleasesASenderHeldBackByAClientThatNeverReads) {
  LogWatch log;
  Open();
  std::atomic<int> sent{0};
  agent()->AddRequestListener("Text", BulkListener(&sent));
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  TextRecord request(1000, "");
  ASSERT_TRUE(client.SendRequest("Text", 2, Encode(request)));
  ASSERT_TRUE(log.WaitFor(1, kHeldBack, 1, 30000));
  Close();  // the sender gives up at once: no worker has to be waited out
  EXPECT_LT(sent.load(), 1000);
  EXPECT_FALSE(log.WaitForPrefix(8, "[WorkerPool] 工作线程", 1, 0));  // no worker was ended by force
  EXPECT_TRUE(client.WaitClosed());
}

// ---- many clients ------------------------------------------------------------------------------

struct ClientJob {
  vt::WString name;
  int index;
  int requests;
  int* good;
};

DWORD WINAPI RunStreamClient(LPVOID p) {
  auto* job = static_cast<ClientJob*>(p);
  RawClient client(job->name, 30000);
  if (!client.ok()) return 1;
  for (int r = 0; r < job->requests; ++r) {
    // Every client uses the same ids, at the same time.
    const std::string text = "client" + std::to_string(job->index) + "/" + std::to_string(r);
    TextRecord request(4, text);
    if (!client.SendRequest("Text", 2 + r, Encode(request))) return 2;
    const Answer answer = ReadAnswer(client, 2 + r);
    bool mine = answer.ended && !answer.foreign && answer.announced == 4 && answer.responses.size() == 4;
    for (const auto& response : answer.responses) mine = mine && response.text == text;
    if (mine) ++*job->good;
  }
  return 0;
}

TEST_F(ServerTest, SixtyFourClientsEachGetOnlyTheirOwnResponses) {
  Open();
  agent()->AddRequestListener("Text", StreamListener());
  constexpr int kClients = 64;
  constexpr int kRequests = 3;
  std::vector<int> good(kClients, 0);
  std::vector<HANDLE> threads;
  std::vector<ClientJob> jobs(kClients);
  for (int i = 0; i < kClients; ++i) {
    jobs[i] = ClientJob{name_, i, kRequests, &good[i]};
    threads.push_back(CreateThread(nullptr, 0, RunStreamClient, &jobs[i], 0, nullptr));
  }
  for (HANDLE t : threads) {
    EXPECT_EQ(WaitForSingleObject(t, 120000), WAIT_OBJECT_0);
    CloseHandle(t);
  }
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(good[i], kRequests) << "client " << i;
}

// Pending requests are told apart by client as well as by id: both get their end frame.
TEST_F(ServerTest, TwoClientsUsingTheSameRequestIdAtOnceBothGetTheirEndFrames) {
  Open();
  std::vector<ipc::ResponseHold> holds;
  CCSWrap lock;
  Event both;
  agent()->AddRequestListener("Text", ipc::MakeListener([&](ipc::ResponseHold& hold, ipc::Data* request) {
    TextRecord answer(0, static_cast<TextRecord*>(request)->text);
    hold.Send(answer);
    CAutoLockWrap<CCSWrap> guard(&lock);
    holds.push_back(hold.Share());
    if (holds.size() == 2) both.Set();
  }));
  RawClient a(name_), b(name_);
  ASSERT_TRUE(a.ok() && b.ok());
  TextRecord ra(0, "from a"), rb(0, "from b");
  ASSERT_TRUE(a.SendRequest("Text", 2, Encode(ra)));
  ASSERT_TRUE(b.SendRequest("Text", 2, Encode(rb)));
  ASSERT_TRUE(both.Wait());  // both requests are open at the same time now
  {
    CAutoLockWrap<CCSWrap> guard(&lock);
    holds.clear();
  }
  const Answer answerA = ReadAnswer(a, 2);
  const Answer answerB = ReadAnswer(b, 2);
  ASSERT_TRUE(answerA.ended);
  ASSERT_TRUE(answerB.ended);
  EXPECT_EQ(answerA.announced, 1);
  EXPECT_EQ(answerB.announced, 1);
  ASSERT_EQ(answerA.responses.size(), 1u);
  ASSERT_EQ(answerB.responses.size(), 1u);
  EXPECT_EQ(answerA.responses[0].text, "from a");
  EXPECT_EQ(answerB.responses[0].text, "from b");
}

// ---- clients that go away ------------------------------------------------------------------------

TEST_F(ServerTest, AClientGoneMidRequestIsFreedOnceItsLastRequestEnds) {
  LogWatch log;
  std::atomic<int> disconnects{0};
  Event told;
  Open(5, [&](void* pipe) {
    EXPECT_NE(pipe, nullptr);
    ++disconnects;
    told.Set();
  });
  ipc::ResponseHold kept;
  Event received;
  agent()->AddRequestListener("Text", ipc::MakeListener([&](ipc::ResponseHold& hold, ipc::Data* request) {
    if (static_cast<TextRecord*>(request)->text == "hold") {
      kept = hold.Share();
      received.Set();
      return;
    }
    TextRecord answer(0, "served");
    hold.Send(answer);
  }));
  {
    RawClient leaving(name_);
    ASSERT_TRUE(leaving.ok());
    TextRecord request(0, "hold");
    ASSERT_TRUE(leaving.SendRequest("Text", 5, Encode(request)));
    ASSERT_TRUE(received.Wait());
  }  // gone with its request open
  ASSERT_TRUE(told.Wait());
  EXPECT_EQ(disconnects.load(), 1);
  // Its record lives on while the request is open, and the server goes on serving others.
  RawClient other(name_);
  ASSERT_TRUE(other.ok());
  TextRecord request(0, "other");
  ASSERT_TRUE(other.SendRequest("Text", 5, Encode(request)));
  const Answer answer = ReadAnswer(other, 5);
  EXPECT_TRUE(answer.ended);
  EXPECT_FALSE(kept.ClientAlive());  // told before the background went on to other clients
  EXPECT_EQ(log.Count(1, kDestroyed), 0u);
  // Nothing more goes to a client that has gone; the end frame frees the record.
  TextRecord late(0, "late");
  EXPECT_FALSE(kept.Send(late));
  kept.Release();
  EXPECT_TRUE(log.WaitFor(1, kDestroyed, 1));
  other.Close();
  EXPECT_TRUE(log.WaitFor(1, kDestroyed, 2));
  EXPECT_EQ(log.Count(1, kCreated), 2u);
}

TEST_F(ServerTest, ClosingTheServerClosesEveryClientAndFreesEverything) {
  LogWatch log;
  Open();
  agent()->AddRequestListener("Text", StreamListener());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(new RawClient(name_));
    ASSERT_TRUE(clients.back()->ok());
    TextRecord request(2, "x");
    ASSERT_TRUE(clients.back()->SendRequest("Text", 9, Encode(request)));
    EXPECT_TRUE(ReadAnswer(*clients.back(), 9).ended);
  }
  // One more request in flight while the server closes.
  TextRecord request(1000, "flood");
  ASSERT_TRUE(clients[0]->SendRequest("Text", 10, Encode(request)));
  Close();
  for (auto& client : clients) EXPECT_TRUE(client->WaitClosed());
  EXPECT_EQ(log.Count(1, kDestroyed), log.Count(1, kCreated));
  EXPECT_EQ(log.Count(1, "[ServerAgent2] 销毁"), 1u);
  EXPECT_EQ(log.Count(1, "[ServerBackground2] 销毁"), 1u);
  EXPECT_EQ(log.Count(2, "ServerBackground2::Run Return 2"), 1u);
}

TEST_F(ServerTest, RemovingTheLastListenerDisconnectsEveryClientButNewOnesAreServed) {
  LogWatch log;
  Open();
  agent()->AddRequestListener("Text", StreamListener());
  RawClient a(name_), b(name_);
  ASSERT_TRUE(a.ok() && b.ok());
  TextRecord request(1, "t");
  ASSERT_TRUE(a.SendRequest("Text", 2, Encode(request)));
  EXPECT_TRUE(ReadAnswer(a, 2).ended);
  EXPECT_TRUE(agent()->RemoveRequestListener("Text"));
  EXPECT_FALSE(agent()->RemoveRequestListener("Text"));  // never added now: false
  // Both removals reach the background; each finds no name left and disconnects everyone.
  ASSERT_TRUE(log.WaitFor(2, "所有的Monitor都已经去掉了", 2));
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  agent()->AddRequestListener("Text", StreamListener());
  RawClient c(name_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.SendRequest("Text", 3, Encode(request)));
  EXPECT_TRUE(ReadAnswer(c, 3).ended);
  ASSERT_TRUE(log.WaitFor(1, kDestroyed, 2));  // a and b are freed
}

TEST_F(ServerTest, OnlyTheAgentOfTheFirstNameHearsThatAClientWentAway) {
  LogWatch log;
  ipc::RegisterRequestType<TextRecord>("A");
  ipc::RegisterRequestType<TextRecord>("B");
  std::atomic<int> first{0}, second{0};
  Open(2, [&](void*) { ++first; });
  ipc::ServerChannelHandleData* other = ipc::GetServerChannel(name_, 0, [&](void*) { ++second; }, 2);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->background, channel_->background);  // the same background, a second agent
  agent()->AddRequestListener("A", StreamListener());
  other->agent->AddRequestListener("B", StreamListener());
  {
    RawClient client(name_);
    ASSERT_TRUE(client.ok());
    TextRecord request(1, "b");
    ASSERT_TRUE(client.SendRequest("B", 2, Encode(request)));
    EXPECT_TRUE(ReadAnswer(client, 2).ended);  // served by the second agent
  }
  ASSERT_TRUE(log.WaitFor(1, kDestroyed));
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);
  ipc::CloseServerChannel(other);  // closes the shared background too
}

// ---- requests nobody serves --------------------------------------------------------------------

// A client that sends its request before anyone serves its name, and then waits for the
// answer (sends nothing more), is served once a listener exists.
TEST_F(ServerTest, RequestsBeforeAnyListenerAreServedOnceOneExists) {
  Open();
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  LogWatch log;
  TextRecord early(1, "early");
  ASSERT_TRUE(client.SendRequest("Text", 2, Encode(early)));
  ASSERT_TRUE(log.WaitFor(1, "[ServerBackground2] 尚无监听者，1个请求等待"));
  agent()->AddRequestListener("Text", StreamListener());
  const Answer answer = ReadAnswer(client, 2);
  ASSERT_TRUE(answer.ended);
  ASSERT_EQ(answer.responses.size(), 1u);
  EXPECT_EQ(answer.responses[0].text, "early");
  // And so are the requests after it.
  TextRecord late(1, "late");
  ASSERT_TRUE(client.SendRequest("Text", 3, Encode(late)));
  EXPECT_TRUE(ReadAnswer(client, 3).ended);
}

// Listeners registered one after the other: a queued request for the second name is not
// dropped when the first registers, and it holds back only its own client's later requests.
TEST_F(ServerTest, RequestsQueuedForSeveralNamesWaitForTheirOwnListener) {
  ipc::RegisterRequestType<TextRecord>("Second");
  Open();
  RawClient a(name_), b(name_);
  ASSERT_TRUE(a.ok() && b.ok());
  LogWatch log;
  TextRecord request(1, "queued");
  ASSERT_TRUE(a.SendRequest("Second", 2, Encode(request)));
  ASSERT_TRUE(log.WaitFor(1, "[ServerBackground2] 尚无监听者，1个请求等待"));
  ASSERT_TRUE(a.SendRequest("Text", 3, Encode(request)));
  ASSERT_TRUE(b.SendRequest("Text", 4, Encode(request)));
  ASSERT_TRUE(log.WaitFor(1, "[ServerBackground2] 尚无监听者，3个请求等待"));
  agent()->AddRequestListener("Text", StreamListener());
  EXPECT_TRUE(ReadAnswer(b, 4).ended);  // another client's request is served at once
  agent()->AddRequestListener("Second", StreamListener());
  auto answers = ReadAnswers(a, {2, 3});  // a's, in its order, once its first can be served
  EXPECT_TRUE(answers[2].ended);
  EXPECT_EQ(answers[2].responses.size(), 1u);
  EXPECT_TRUE(answers[3].ended);
  EXPECT_EQ(log.CountContaining("不应该发生的情况"), 0u);
}

// Its client waits for the end of every request it sent: one nobody serves ends unanswered.
TEST_F(ServerTest, ARequestNoListenerServesEndsUnanswered) {
  LogWatch log;
  Open();
  agent()->AddRequestListener("Text", StreamListener());
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  TextRecord request(1, "x");
  ASSERT_TRUE(client.SendRequest("Nobody", 2, Encode(request)));
  ASSERT_TRUE(client.SendRequest("Text", 3, Encode(request)));
  std::map<int32_t, Answer> answers = ReadAnswers(client, {2, 3});
  EXPECT_TRUE(answers[2].ended);
  EXPECT_TRUE(answers[2].responses.empty());
  EXPECT_EQ(answers[2].announced, 0);
  EXPECT_TRUE(answers[3].ended);
  EXPECT_EQ(answers[3].responses.size(), 1u);
  EXPECT_EQ(log.Count(4, "[ServerBackground2] 不应该发生的情况Nobody"), 1u);
}

// Names added together are served together: a client's requests for both, sent at once, are
// all answered, whatever the moment the listeners arrive.
TEST_F(ServerTest, ListenersAddedTogetherServeRequestsThatCameBefore) {
  ipc::RegisterRequestType<TextRecord>("Other");
  LogWatch log;
  Open();
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  TextRecord request(1, "x");
  ASSERT_TRUE(client.SendRequest("Text", 2, Encode(request)));
  ASSERT_TRUE(client.SendRequest("Other", 3, Encode(request)));
  ASSERT_TRUE(log.WaitFor(1, "[ServerBackground2] 尚无监听者，2个请求等待"));
  std::vector<std::pair<std::string, ipc::RequestListener>> listeners;
  listeners.emplace_back("Text", StreamListener());
  listeners.emplace_back("Other", StreamListener());
  ASSERT_TRUE(agent()->AddRequestListeners(std::move(listeners)));
  std::map<int32_t, Answer> answers = ReadAnswers(client, {2, 3});
  EXPECT_EQ(answers[2].responses.size(), 1u);
  EXPECT_EQ(answers[3].responses.size(), 1u);
  EXPECT_EQ(log.CountContaining("不应该发生的情况"), 0u);
}

TEST_F(ServerTest, ARequestOfAnUnregisteredTypeEndsWithoutResponses) {
  LogWatch log;
  Open();
  std::atomic<int> calls{0};
  agent()->AddRequestListener("Untyped", [&](ipc::ResponseContext*, ipc::Data*) { ++calls; });
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.SendRequest("Untyped", 4, "body"));
  const Answer answer = ReadAnswer(client, 4);
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(answer.announced, 0);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(log.Count(8, "[ServerAgent2] 请求类型Untyped没有注册，请求(id:4)直接结束"), 1u);
}

// The listener is removed while its request waits for a worker.
TEST_F(ServerTest, ARequestWhoseListenerWentBeforeItRanIsEnded) {
  LogWatch log;
  Open(1);
  ipc::RegisterRequestType<TextRecord>("Block");
  Event blocking, release;
  agent()->AddRequestListener("Block", ipc::MakeListener([&](ipc::ResponseHold&, ipc::Data*) {
    blocking.Set();
    release.Wait();
  }));
  agent()->AddRequestListener("Text", StreamListener());
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  TextRecord request(3, "x");
  ASSERT_TRUE(client.SendRequest("Block", 2, Encode(request)));
  ASSERT_TRUE(blocking.Wait());  // the one worker is busy
  ASSERT_TRUE(client.SendRequest("Text", 3, Encode(request)));
  ASSERT_TRUE(log.WaitFor(1, "intrusive_ptr_add_ref : Text 3"));
  agent()->RemoveRequestListener("Text");
  release.Set();
  auto answers = ReadAnswers(client, {2, 3});
  EXPECT_TRUE(answers[2].ended);
  const Answer& answer = answers[3];
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(answer.announced, 0);
  EXPECT_TRUE(answer.responses.empty());
  EXPECT_EQ(log.Count(8, "[ServerAgent2] 这是不应该出现的情况"), 1u);
}

// ---- hostile clients -----------------------------------------------------------------------------

std::string HeaderBytes(uint32_t bodyLength, const std::string& name, int32_t id) {
  ipc::IPCMessageHeader header;
  header.SetName(name);
  header.nRequestId = id;
  header.dwBodyLength = bodyLength;
  unsigned char bytes[ipc::IPCMessageHeader::kSize];
  header.Encode(bytes);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

struct Hostile {
  const char* what;
  std::string bytes;  // written, then the client stays until the good client was served
};

TEST_F(ServerTest, HostileClientsNeitherCrashNorStallTheServer) {
  Open();
  agent()->AddRequestListener("Text", StreamListener());
  std::string garbage;
  for (int i = 0; i < 3000; ++i) garbage.push_back(static_cast<char>((i * 7919 + 13) & 0xFF));
  const std::vector<Hostile> cases = {
      {"garbage", garbage},
      {"huge announced length", HeaderBytes(0xFFFFFFF0u, "Text", 2) + std::string(100, 'h')},
      {"half a frame", HeaderBytes(200, "Text", 2).substr(0, 30)},
      {"half a body", HeaderBytes(200, "Text", 2) + std::string(50, 'h')},
      {"nothing at all", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient hostile(name_);
    ASSERT_TRUE(hostile.ok());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(hostile.WriteRaw(c.bytes));
    }
    RawClient good(name_);
    ASSERT_TRUE(good.ok());
    TextRecord request(2, "fine");
    ASSERT_TRUE(good.SendRequest("Text", 7, Encode(request)));
    const Answer answer = ReadAnswer(good, 7);
    EXPECT_TRUE(answer.ended);
    EXPECT_EQ(answer.responses.size(), 2u);
  }
  // Clients that connect and leave at once, over and over.
  for (int i = 0; i < 50; ++i) {
    RawClient gone(name_);
    ASSERT_TRUE(gone.ok()) << i << " " << gone.open_error();
  }
  RawClient good(name_);
  ASSERT_TRUE(good.ok());
  TextRecord request(1, "still fine");
  ASSERT_TRUE(good.SendRequest("Text", 8, Encode(request)));
  EXPECT_TRUE(ReadAnswer(good, 8).ended);
}

// A client that opens the new instance before the server listens on it, and leaves.
void OpenAndLeave(const vt::WString& pipeName) {
  ipc::ServerBackground2::s_pfnInstanceCreated = nullptr;  // once
  HANDLE pipe = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
}

TEST_F(ServerTest, AConnectErrorGivesTheNextClientAFreshInstance) {
  LogWatch log;
  Open();
  agent()->AddRequestListener("Text", StreamListener());
  ipc::ServerBackground2::s_pfnInstanceCreated = OpenAndLeave;
  {
    RawClient first(name_);  // accepted; the next instance meets the leaving client
    ASSERT_TRUE(first.ok());
  }
  ASSERT_TRUE(log.WaitFor(4, "[ServerBackground2] ConnectNamedPipe失败，lastError值为232，重新创建管道实例"));
  RawClient good(name_);
  ASSERT_TRUE(good.ok());
  TextRecord request(1, "after");
  ASSERT_TRUE(good.SendRequest("Text", 2, Encode(request)));
  EXPECT_TRUE(ReadAnswer(good, 2).ended);
}

// ---- the channel and the background window -------------------------------------------------------

TEST(PipeSecurity, TheServingPipeIsOpenToEveryoneIncludingLowIntegrity) {
  ipc::PipeSecurityAttributes attributes;
  SECURITY_ATTRIBUTES* sa = attributes.Get();
  EXPECT_EQ(sa->nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_TRUE(sa->bInheritHandle);
  ASSERT_NE(sa->lpSecurityDescriptor, nullptr);
  BOOL present = FALSE, defaulted = TRUE;
  PACL sacl = nullptr;
  EXPECT_TRUE(attributes.HasLowLabel());
  EXPECT_TRUE(GetSecurityDescriptorSacl(sa->lpSecurityDescriptor, &present, &sacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_NE(sacl, nullptr);
  const vt::WString path = server_test::PipePathOf(server_test::UniqueChannel("VeltoSrvSecurity"));
  HANDLE pipe = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE,
                                 PIPE_UNLIMITED_INSTANCES, 0, 0, 5000, sa);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE client = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
  CloseHandle(pipe);
}

TEST_F(ServerTest, OnlyChannelTypeZeroExists) {
  LogWatch log;
  EXPECT_EQ(ipc::GetServerChannel(name_, 1), nullptr);
  EXPECT_EQ(log.Count(4, "[ipcChannel] found no channel of this type:1"), 1u);
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, (TEXT("IPC_WINDOW_SERVER2_") + name_).c_str(), nullptr), nullptr);
}

TEST_F(ServerTest, APostedCloseWithoutTheWindowDoesNotCloseTheBackground) {
  Open();
  agent()->AddRequestListener("Text", StreamListener());
  ASSERT_TRUE(PostMessageW(channel_->background, WM_CLOSE, 0, 0));
  RawClient client(name_);  // served after the close was taken
  ASSERT_TRUE(client.ok());
  TextRecord request(1, "t");
  ASSERT_TRUE(client.SendRequest("Text", 2, Encode(request)));
  EXPECT_TRUE(ReadAnswer(client, 2).ended);
  EXPECT_TRUE(IsWindow(channel_->background));
}

Event* g_instance_created = nullptr;
void NoteInstance(const vt::WString&) { g_instance_created->Set(); }

TEST_F(ServerTest, AFailedPipeCreationIsRetriedUntilItWorks) {
  LogWatch log;
  const DWORD saved = ipc::ServerBackground2::s_dwCreateRetryMs;
  ipc::ServerBackground2::s_dwCreateRetryMs = 20;
  // The name is taken, with room for no further instance.
  HANDLE taken = CreateNamedPipeW(server_test::PipePathOf(name_).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_BYTE, 1, 0, 0, 5000, nullptr);
  ASSERT_NE(taken, INVALID_HANDLE_VALUE);
  Event created;
  g_instance_created = &created;
  ipc::ServerBackground2::s_pfnInstanceCreated = NoteInstance;
  Open();
  agent()->AddRequestListener("Text", StreamListener());
  EXPECT_TRUE(log.WaitForPrefix(4, "CreateNamedPipe失败，LastError [", 2));
  EXPECT_FALSE(created.IsSet());
  CloseHandle(taken);
  ASSERT_TRUE(created.Wait());
  ipc::ServerBackground2::s_pfnInstanceCreated = nullptr;
  RawClient client(name_);
  ASSERT_TRUE(client.ok()) << client.open_error();
  TextRecord request(1, "t");
  ASSERT_TRUE(client.SendRequest("Text", 2, Encode(request)));
  EXPECT_TRUE(ReadAnswer(client, 2).ended);
  ipc::ServerBackground2::s_dwCreateRetryMs = saved;
}

// ---- clients that go, agents that close ---------------------------------------------------------

TEST_F(ServerTest, AClientThatLeavesWithRequestsNobodyServesIsFreedAtOnce) {
  LogWatch log;
  Open();  // no listener at all
  {
    RawClient client(name_);
    ASSERT_TRUE(client.ok());
    TextRecord request(1, "x");
    ASSERT_TRUE(client.SendRequest("Text", 2, Encode(request)));
    ASSERT_TRUE(client.SendRequest("Text", 3, Encode(request)));
  }
  // Its queued requests go with it, and so does its record (pipe buffers, event).
  ASSERT_TRUE(log.WaitFor(1, kDestroyed));
  EXPECT_EQ(log.Count(2, "[ServerBackground2] 请求(id:2 name:Text)的Client已经断开，丢弃该请求"), 1u);
  EXPECT_EQ(log.Count(2, "[ServerBackground2] 请求(id:3 name:Text)的Client已经断开，丢弃该请求"), 1u);
}

// Two channels share one background; the agent of one is closed while its listener still
// works. The listener finishes after the agent's sweep has stopped: its request must still end.
TEST_F(ServerTest, ClosingOneAgentOfASharedBackgroundEndsWhatItsListenersFinish) {
  LogWatch log;
  ipc::RegisterRequestType<TextRecord>("Slow");
  Open();
  ipc::ServerChannelHandleData* other = ipc::GetServerChannel(name_, 0, {}, 2);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->background, channel_->background);
  Event working, finish;
  other->agent->AddRequestListener("Slow", ipc::MakeTypedListener<TextRecord>([&](ipc::ResponseHold& hold, TextRecord& r) {
    working.Set();
    finish.Wait();
    TextRecord response(7, r.text);
    hold.Send(response);
  }));
  agent()->AddRequestListener("Text", StreamListener());
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  TextRecord request(1, "slow");
  ASSERT_TRUE(client.SendRequest("Slow", 2, Encode(request)));
  ASSERT_TRUE(working.Wait());
  struct Closer {
    static DWORD WINAPI Run(LPVOID agent) {
      static_cast<ipc::IServerAgent*>(agent)->Close();
      return 0;
    }
  };
  HANDLE closer = CreateThread(nullptr, 0, Closer::Run, other->agent, 0, nullptr);
  ASSERT_NE(closer, nullptr);
  // The window is going and the agent waits for its listener: only now may it finish.
  ASSERT_TRUE(log.WaitFor(1, "[ServerAgent2] 收到WM_NCDESTROY消息"));
  finish.Set();
  EXPECT_EQ(WaitForSingleObject(closer, 10000), WAIT_OBJECT_0);
  CloseHandle(closer);
  const Answer answer = ReadAnswer(client, 2);
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(answer.announced, 1);
  ASSERT_EQ(answer.responses.size(), 1u);
  EXPECT_EQ(answer.responses[0].number, 7);
  // The other channel still serves on the shared background.
  ASSERT_TRUE(client.SendRequest("Text", 3, Encode(request)));
  EXPECT_TRUE(ReadAnswer(client, 3).ended);
  // Its agent is gone; the background closes with the first channel.
  if (other->backgroundThread != nullptr) CloseHandle(other->backgroundThread);
  delete other;
}

// A client that came between Start's wait and its return used to read the deleted background.
HWND g_closing_window = nullptr;
void CloseOnStart(const vt::WString&) {
  if (g_closing_window != nullptr) PostMessageW(g_closing_window, WM_CLOSE, reinterpret_cast<WPARAM>(g_closing_window), 0);
}
vt::WString g_start_class;
void FindAndClose(const vt::WString&) {
  g_closing_window = FindWindowExW(HWND_MESSAGE, nullptr, g_start_class.c_str(), nullptr);
  CloseOnStart(vt::WString());
}

TEST_F(ServerTest, ABackgroundClosedAsItStartsIsNeverReadByItsStarter) {
  // The background's window is closed right as its first instance exists, so that its thread
  // deletes it while Start returns. Repeated: the deletion must not depend on who runs first.
  for (int i = 0; i < 40; ++i) {
    const vt::WString name = server_test::UniqueChannel("VeltoSrvStart");
    g_start_class = TEXT("IPC_WINDOW_SERVER2_") + name;
    ipc::ServerBackground2::s_pfnInstanceCreated = FindAndClose;
    HANDLE thread = nullptr;
    const HWND window = ipc::ServerBackground2::Start(server_test::PipePathOf(name), g_start_class, &thread);
    ipc::ServerBackground2::s_pfnInstanceCreated = nullptr;
    ASSERT_NE(window, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_FALSE(IsWindow(window));
  }
  g_closing_window = nullptr;
}

// ---- full queues ----------------------------------------------------------------------------------

// Posts to `window` until its queue refuses (Windows keeps 10,000; Wine has no limit).
bool FillQueue(HWND window) {
  for (int i = 0; i < 20000; ++i) {
    if (!PostMessageW(window, WM_NULL, 0, 0)) return GetLastError() == ERROR_NOT_ENOUGH_QUOTA;
  }
  return false;
}

// The background's queue is full while a listener answers: the responses and the end frame
// are handed over synchronously, in order, and none is lost.
TEST_F(ServerTest, AFullBackgroundQueueLosesNeitherResponsesNorTheEndFrame) {
  if (testing_support::RunningOnWine()) GTEST_SKIP() << "Wine has no posted-message limit";
  LogWatch log;
  Event gone, releaseGone, go, answering;
  // A client that leaves makes the background send its news to the agent; the agent's answer
  // is held, so the background handles sent messages only and its queue can be filled.
  Open(2, [&](void*) {
    gone.Set();
    releaseGone.Wait();
  });
  agent()->AddRequestListener("Text", ipc::MakeTypedListener<TextRecord>([&](ipc::ResponseHold& hold, TextRecord& r) {
    answering.Set();
    go.Wait();
    for (int i = 0; i < r.number; ++i) {
      TextRecord response(i, r.text);
      hold.Send(response);
    }
  }));
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  TextRecord request(5, "full");
  ASSERT_TRUE(client.SendRequest("Text", 2, Encode(request)));
  // The request must have reached its listener before the agent is held: a request still
  // queued for the agent would wait behind the held answer, and nothing would be sent.
  ASSERT_TRUE(answering.Wait());
  { RawClient leaving(name_); ASSERT_TRUE(leaving.ok()); }
  ASSERT_TRUE(gone.Wait());
  ASSERT_TRUE(FillQueue(channel_->background));
  go.Set();
  // The end frame comes last, and it too found the queue full.
  EXPECT_TRUE(log.WaitFor(8, "[ServerAgent2] TerminateResponse PostMessage调用失败，lastError值是1816"));
  // The background writes on once it is back in its own wait.
  releaseGone.Set();
  const Answer answer = ReadAnswer(client, 2);
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(answer.announced, 5);
  ASSERT_EQ(answer.responses.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(answer.responses[i].number, i);
  EXPECT_EQ(log.Count(8, "[ServerAgent2] PostMessage调用失败，lastError值是1816"), 0u);  // none failed
}

// The agent's queue is full when a request arrives: the background hands it over
// synchronously once the agent can take it, and the request is served.
TEST_F(ServerTest, AFullAgentQueueStillGetsItsRequest) {
  if (testing_support::RunningOnWine()) GTEST_SKIP() << "Wine has no posted-message limit";
  LogWatch log;
  Event held, release;
  Open(2, [&](void* pipe) {
    if (pipe != nullptr) return;  // only the test's own notice below holds the agent
    held.Set();
    release.Wait();
  });
  agent()->AddRequestListener("Text", StreamListener());
  const HWND agentWindow = static_cast<ipc::ServerAgent2*>(agent())->Window();
  struct Holder {
    static DWORD WINAPI Run(LPVOID window) {
      SendMessageW(static_cast<HWND>(window), ipc::WM_IPC_CLIENT_GONE, 0, 0);
      return 0;
    }
  };
  HANDLE holder = CreateThread(nullptr, 0, Holder::Run, agentWindow, 0, nullptr);
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(held.Wait());  // the agent's thread is busy
  ASSERT_TRUE(FillQueue(agentWindow));
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  TextRecord request(2, "late");
  ASSERT_TRUE(client.SendRequest("Text", 2, Encode(request)));
  ASSERT_TRUE(log.WaitFor(4, "[ServerBackground2] PostMessage调用返回失败, lastError值为1816\n"));
  release.Set();
  const Answer answer = ReadAnswer(client, 2);
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(answer.responses.size(), 2u);
  EXPECT_EQ(WaitForSingleObject(holder, 10000), WAIT_OBJECT_0);
  CloseHandle(holder);
}

// In order per client: a client's second request waits for its first, another client's does
// not.
TEST_F(ServerTest, InOrderPerClientServesEachClientsRequestsOneByOne) {
  ipc::RegisterRequestType<TextRecord>("Step");
  ipc::ServerChannelOptions options;
  options.workerThreads = 4;
  options.inOrderPerClient = true;
  channel_ = ipc::GetServerChannel(name_, 0, options);
  ASSERT_NE(channel_, nullptr);
  Event firstRunning, releaseFirst;
  std::mutex lock;
  std::vector<std::string> started;
  agent()->AddRequestListener("Step", ipc::MakeTypedListener<TextRecord>([&](ipc::ResponseHold& hold, TextRecord& r) {
    {
      std::lock_guard<std::mutex> guard(lock);
      started.push_back(r.text);
    }
    if (r.text == "a1") {
      firstRunning.Set();
      releaseFirst.Wait();
    }
    TextRecord answer(0, r.text);
    hold.Send(answer);
  }));
  RawClient a(name_), b(name_);
  ASSERT_TRUE(a.ok() && b.ok());
  TextRecord a1(0, "a1"), a2(0, "a2"), b1(0, "b1");
  ASSERT_TRUE(a.SendRequest("Step", 2, Encode(a1)));
  ASSERT_TRUE(firstRunning.Wait());
  ASSERT_TRUE(a.SendRequest("Step", 3, Encode(a2)));
  ASSERT_TRUE(b.SendRequest("Step", 2, Encode(b1)));
  EXPECT_TRUE(ReadAnswer(b, 2).ended);  // b is served while a's first request still runs
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(started, (std::vector<std::string>{"a1", "b1"}));  // a2 has not started
  }
  releaseFirst.Set();
  auto answers = ReadAnswers(a, {2, 3});
  EXPECT_TRUE(answers[2].ended);
  EXPECT_TRUE(answers[3].ended);
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(started, (std::vector<std::string>{"a1", "b1", "a2"}));
}

// One agent keeps one listener per name: a second registration replaces the first.
TEST_F(ServerTest, ASecondListenerUnderANameReplacesTheFirst) {
  Open();
  std::atomic<int> first{0};
  agent()->AddRequestListener("Text", ipc::MakeListener([&](ipc::ResponseHold&, ipc::Data*) { ++first; }));
  agent()->AddRequestListener("Text", StreamListener());
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  TextRecord request(3, "second");
  ASSERT_TRUE(client.SendRequest("Text", 2, Encode(request)));
  const Answer answer = ReadAnswer(client, 2);
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(answer.responses.size(), 3u);
  EXPECT_EQ(first.load(), 0);
}

// The sweep period is a test seam that the sweep reads while it runs.
TEST_F(ServerTest, TheSweepPeriodMayChangeWhileAgentsSweep) {
  Open();
  agent()->AddRequestListener("Text", StreamListener());
  // Changed over and over while the sweep runs rounds of 1 to 2 ms (no call in between that
  // would order the changes with the sweep's reads: a race checker sees them as they are).
  for (int i = 0; i < 3000000; ++i) {
    ipc::ServerAgent2::s_dwCleanupIntervalMs = 1 + (i & 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // every store is made, none merged
  }
  ipc::ServerAgent2::s_dwCleanupIntervalMs = 10;
  RawClient client(name_);
  ASSERT_TRUE(client.ok());
  TextRecord request(1, "t");
  ASSERT_TRUE(client.SendRequest("Text", 2, Encode(request)));
  EXPECT_TRUE(ReadAnswer(client, 2).ended);
}

}  // namespace
