// What a misbehaving server can send before it goes: garbage, frames cut short, lengths that
// announce far more than comes. The client logs, reports the loss of the channel once, and
// neither crashes, hangs nor leaks.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "tests/ipc_client/client_support.h"

using namespace win32;
using namespace ipc_client_test;

namespace {

std::string Garbage(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

struct Script {
  const char* what;
  // The bytes the server writes before it goes; `id` is the pending request's.
  std::function<std::string(int32_t id)> bytes;
  bool disconnect;        // DisconnectNamedPipe rather than a plain close
  bool leavesPartFrame;   // the client is left holding part of a frame
  const char* response;   // a whole response to the request among the bytes, or null
};

class BadInputTest : public ::testing::TestWithParam<Script> {};

TEST_P(BadInputTest, TheChannelReportsItsLossOnceAndNothingBreaks) {
  const Script& script = GetParam();
  ShortTimeouts timeouts;
  LogWatch log;
  const vt::WString name = UniqueChannel("BadInput");
  PipeServer server(name);
  ASSERT_TRUE(server.Ok());
  Calls calls;
  ipc::ChannelHandleData* channel = ipc::GetClientChannel(name, 0, Instance(), calls.OnDisconnect(), 2);
  ASSERT_NE(channel, nullptr);
  TextRecord record("q");
  ipc::RequestHandleData* request = ipc::SendRequest(channel, "Echo", &record, nullptr, calls.OnEnd());
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(server.WaitForRequests(1));
  HANDLE backgroundThread = ThreadOf(channel->hBackgroundWnd);

  bool waited = true;
  std::thread waiter([&] { waited = ipc::WaitResponse(request, -1); });
  ASSERT_TRUE(server.Write(0, script.bytes(request->nRequestId)));
  if (script.disconnect) {
    server.Disconnect(0);
  } else {
    server.Close(0);
  }
  waiter.join();
  ASSERT_TRUE(calls.WaitDisconnects(1));
  EXPECT_TRUE(AwaitThread(backgroundThread));
  EXPECT_EQ(log.Count(2, "ClientBackground2::DisconnectAndClose"), 1u);
  EXPECT_EQ(log.CountContaining("[ClientBackground2] 连接断开，丢弃未收完的帧数据"), script.leavesPartFrame ? 1u : 0u);
  if (script.response != nullptr) {
    // What arrived whole before the loss is still there to fetch.
    TextRecord got;
    EXPECT_TRUE(ipc::GetResponse(request, &got));
    EXPECT_EQ(got.text(), script.response);
  } else {
    // Nothing the server sent was taken for a response: only the loss ended the wait.
    EXPECT_FALSE(waited);
  }
  TextRecord none;
  EXPECT_FALSE(ipc::GetResponse(request, &none));
  EXPECT_TRUE(calls.Ends().empty());
  ipc::CloseRequest(request);
  CloseChannelChecked(channel);
  EXPECT_EQ(calls.Disconnects(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, BadInputTest,
    ::testing::Values(
        Script{"garbage", [](int32_t) { return Garbage(20000, 7); }, false, true, nullptr},
        Script{"half a header", [](int32_t id) { return DataFrame(id, "abc").substr(0, 20); }, false, true, nullptr},
        Script{"a body cut short",
               [](int32_t id) {
                 return DataFrame(id, TextBody("complete")) + DataFrame(id, std::string(9000, 'b')).substr(0, 5000);
               },
               false, true, "complete"},
        Script{"a length far beyond what comes",
               [](int32_t id) { return RawFrame(1, 1, 0, id, 0xFFFFFFF0u, "only this"); }, false, true, nullptr},
        Script{"a body cut short then a disconnect",
               [](int32_t id) { return DataFrame(id, std::string(100, 'c')).substr(0, 80); }, true, true, nullptr},
        Script{"whole frames for nobody",
               [](int32_t id) { return DataFrame(id + 1000, "x") + EndFrame(id + 1001, 0); }, false, false, nullptr}),
    [](const ::testing::TestParamInfo<Script>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(BadInput, GarbageThatLooksLikeFramesForUnknownRequestsIsDroppedAndTheChannelGoesOn) {
  ShortTimeouts timeouts;
  LogWatch log;
  const vt::WString name = UniqueChannel("Unknown");
  PipeServer server(name);
  ASSERT_TRUE(server.Ok());
  Calls calls;
  ipc::ChannelHandleData* channel = ipc::GetClientChannel(name, 0, Instance(), calls.OnDisconnect(), 2);
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(server.WaitForConnections(1));
  std::string frames;
  for (int32_t id = 1; id <= 50; ++id) frames += RawFrame(static_cast<uint8_t>(id), static_cast<uint8_t>(id % 3), -id, -id, 3, "abc");
  ASSERT_TRUE(server.Write(0, frames));
  ASSERT_TRUE(log.WaitFor(4, "[ClientBackground2] 不知道如何处理消息", 50));
  TextRecord record("q");
  ipc::RequestHandleData* request = ipc::SendRequest(channel, "Echo", &record, nullptr, nullptr);
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(server.WaitForRequests(1));
  ASSERT_TRUE(server.SendData(0, request->nRequestId, TextBody("fine")));
  TextRecord got;
  ASSERT_TRUE(ipc::GetResponse(request, &got));
  EXPECT_EQ(got.text(), "fine");
  EXPECT_EQ(calls.Disconnects(), 0);
  ipc::CloseRequest(request);
  CloseChannelChecked(channel);
}

}  // namespace
