// Request ids: one counter for the whole process, whatever the agent, starting at 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tests/ipc_client/client_support.h"

using namespace win32;
using namespace ipc_client_test;

namespace {

TEST(RequestIds, CountFromTwoAcrossEveryAgentOfTheProcess) {
  ShortTimeouts timeouts;
  const vt::WString name = UniqueChannel("Ids");
  PipeServer server(name);
  ASSERT_TRUE(server.Ok());
  Calls callsA, callsB;
  // Two agents on one background, and one on a background of its own.
  ipc::ChannelHandleData* a = ipc::GetClientChannel(name, 0, Instance(), callsA.OnDisconnect(), 1);
  ipc::ChannelHandleData* b = ipc::GetClientChannel(name, 0, Instance(), callsB.OnDisconnect(), 1);
  ipc::ChannelHandleData* c = ipc::GetClientChannel(name, 0, OtherInstance(), callsB.OnDisconnect(), 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  TextRecord record("q");
  // Interleaved so that a count kept per agent would show: a's second request, fourth in line,
  // must get 5 here, where a count of a's own from 2 would give it 3.
  ipc::ChannelHandleData* order[] = {a, b, c, a, c};
  ipc::RequestHandleData* requests[5] = {};
  for (int i = 0; i < 5; ++i) {
    requests[i] = ipc::SendRequest(order[i], "Echo", &record, nullptr, nullptr);
    ASSERT_NE(requests[i], nullptr);
    // Checked on the handle itself: the id is already set when SendRequest returns, before the
    // server has read anything.
    EXPECT_EQ(requests[i]->nRequestId, 2 + i);
  }
  ASSERT_TRUE(server.WaitForRequests(5));
  std::vector<int32_t> seen;
  for (const ReceivedRequest& r : server.Requests()) seen.push_back(r.id);
  // The three pipes are read independently, so the order in which the server records the frames
  // need not match the send order; only the set of ids is compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int32_t>{2, 3, 4, 5, 6}));
  for (auto* r : requests) ipc::CloseRequest(r);
  CloseChannelChecked(a);
  CloseChannelChecked(b);
  CloseChannelChecked(c);
}

}  // namespace
