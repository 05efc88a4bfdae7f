#include "bench/ipc_server/server_measures.h"

#include <memory>
#include <string>
#include <vector>

#include "bench/platform/platform_measures.h"
#include "ipc/client_channel.h"
#include "ipc/server_channel.h"
#include "ipc/server_response.h"
#include "tests/ipc_server/server_support.h"

using namespace win32;
using server_test::Frame;
using server_test::RawClient;

namespace bench_server {
namespace {

// What the callbacks of a stream count.
struct StreamTally {
  StreamTally()
      : done(CreateEventW(nullptr, TRUE, FALSE, nullptr)), ended(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~StreamTally() {
    if (done != nullptr) CloseHandle(done);
    if (ended != nullptr) CloseHandle(ended);
  }
  StreamTally(const StreamTally&) = delete;
  StreamTally& operator=(const StreamTally&) = delete;
  volatile LONG received = 0;
  volatile LONG bytes = 0;  // in KiB, to stay in 32 bits
  volatile LONG rest = 0;
  HANDLE done;
  HANDLE ended;
};

// A response body of exactly `size` bytes (a narrow string and its terminator).
struct Blob : ipc::Data {
  explicit Blob(size_t size) : text(size > 0 ? size - 1 : 0, 'v'), empty(size == 0) {}
  void Save(ipc::oarchive* archive) override {
    if (!empty) archive->WriteString(text);
  }
  void Load(ipc::iarchive* archive) override { archive->ReadString(text); }
  std::string text;
  bool empty;
};

// The request: how many responses, how large.
struct StreamOrder : ipc::Data {
  void Save(ipc::oarchive* archive) override {
    archive->WriteInt32(count);
    archive->WriteInt32(size);
  }
  void Load(ipc::iarchive* archive) override {
    archive->ReadInt32(count);
    archive->ReadInt32(size);
  }
  int32_t count = 0;
  int32_t size = 0;
};

ipc::RequestListener StreamListener() {
  return ipc::MakeTypedListener<StreamOrder>([](ipc::ResponseHold& hold, StreamOrder& order) {
    Blob blob(static_cast<size_t>(order.size));
    for (int i = 0; i < order.count; ++i) hold.Send(blob);
  });
}

struct Server {
  Server() {
    ipc::RegisterRequestType<StreamOrder>("Stream");
    name = server_test::UniqueChannel("VeltoBenchSrv");
    channel = ipc::GetServerChannel(name, 0, ipc::DisconnectCallback(), 5);
    if (channel != nullptr) channel->agent->AddRequestListener("Stream", StreamListener());
  }
  ~Server() {
    if (channel != nullptr) ipc::CloseServerChannel(channel);
  }
  vt::WString name;
  ipc::ServerChannelHandleData* channel = nullptr;
};

}  // namespace

Figures StreamToRawClient(size_t bodyBytes, int count) {
  Figures figures;
  Server server;
  if (server.channel == nullptr) return figures;
  RawClient client(server.name);
  if (!client.ok()) return figures;
  StreamOrder order;
  order.count = count;
  order.size = static_cast<int32_t>(bodyBytes);
  const double start = bench::NowSeconds();
  client.SendRequest("Stream", 2, server_test::Encode(order));
  Frame frame;
  int64_t received = 0;
  uint64_t bytes = 0;
  while (client.ReadFrame(&frame, 60000)) {
    if (frame.header.byDataFrame == 0) break;
    ++received;
    bytes += frame.body.size();
  }
  figures.seconds = bench::NowSeconds() - start;
  figures.messages = received;
  figures.megabytes = static_cast<double>(bytes) / (1024.0 * 1024.0);
  return figures;
}

Figures StreamToLibraryClient(size_t bodyBytes, int count) {
  Figures figures;
  Server server;
  if (server.channel == nullptr) return figures;
  ipc::ChannelHandleData* client =
      ipc::GetClientChannel(server.name, 0, GetModuleHandleW(nullptr), std::function<void()>(), 2);
  if (client == nullptr) return figures;
  StreamOrder order;
  order.count = count;
  order.size = static_cast<int32_t>(bodyBytes);
  // Shared with the callbacks: the agent's thread and workers may still run them after this
  // function has returned (CloseChannel does not wait for the agent's thread).
  auto tally = std::make_shared<StreamTally>();
  const double start = bench::NowSeconds();
  ipc::RequestHandleData* request = ipc::SendRequest(
      client, "Stream", &order,
      [tally, bodyBytes, count](ipc::iarchive* archive) {
        Blob blob(0);
        if (bodyBytes > 0) blob.Load(archive);
        const LONG size = bodyBytes > 0 ? static_cast<LONG>(blob.text.size() + 1) : 0;
        InterlockedExchangeAdd(&tally->bytes, size / 1024);
        InterlockedExchangeAdd(&tally->rest, size % 1024);
        if (InterlockedIncrement(&tally->received) == count) SetEvent(tally->done);
      },
      [tally](ULONG_PTR) { SetEvent(tally->ended); });
  if (request != nullptr) {
    // The end notice may come before the last callbacks have run on the workers; those are
    // given a moment. A stream that stalls is cut off (after 30 minutes: 100,000 64 KiB bodies
    // take about ten under Wine), and the figure counts what arrived, so that a fault shows as
    // a short count rather than a benchmark that never ends.
    HANDLE both[2] = {tally->done, tally->ended};
    if (WaitForMultipleObjects(2, both, FALSE, 30 * 60 * 1000) == WAIT_OBJECT_0 + 1) {
      WaitForSingleObject(tally->done, 2000);
    }
  }
  figures.seconds = bench::NowSeconds() - start;
  figures.messages = tally->received;
  figures.megabytes =
      (static_cast<double>(tally->bytes) * 1024.0 + static_cast<double>(tally->rest)) / (1024.0 * 1024.0);
  if (request != nullptr) ipc::CloseRequest(request);
  ipc::CloseChannel(client);
  return figures;
}

namespace {

struct ManyShared {
  volatile LONG waiting = 0;      // clients not yet connected
  HANDLE connected = nullptr;     // set when the last one has
  HANDLE go = nullptr;
};

struct ManyJob {
  vt::WString name;
  int requests = 0;
  ManyShared* shared = nullptr;
  int64_t responses = 0;
};

DWORD WINAPI RunManyClient(LPVOID p) {
  auto* job = static_cast<ManyJob*>(p);
  StreamOrder order;
  order.count = 1;
  order.size = 64;
  const std::string body = server_test::Encode(order);
  // All requests in one write, made before the clock starts, then every answer.
  ipc::IPCMessageHeader header;
  header.SetName("Stream");
  header.dwBodyLength = static_cast<uint32_t>(body.size());
  std::string all;
  for (int r = 0; r < job->requests; ++r) {
    header.nRequestId = 2 + r;
    unsigned char bytes[ipc::IPCMessageHeader::kSize];
    header.Encode(bytes);
    all.append(reinterpret_cast<char*>(bytes), sizeof bytes);
    all += body;
  }
  RawClient client(job->name, 60000);
  if (InterlockedDecrement(&job->shared->waiting) == 0) SetEvent(job->shared->connected);
  if (!client.ok()) return 1;
  WaitForSingleObject(job->shared->go, INFINITE);
  if (!client.WriteRaw(all)) return 2;
  int ended = 0;
  Frame frame;
  while (ended < job->requests && client.ReadFrame(&frame, 60000)) {
    if (frame.header.byDataFrame == 0) {
      ++ended;
    } else {
      ++job->responses;
    }
  }
  return ended == job->requests ? 0 : 3;
}

}  // namespace

Figures ManyRawClients(int clients, int requestsEach) {
  Figures figures;
  Server server;
  if (server.channel == nullptr) return figures;
  ManyShared shared;
  shared.waiting = clients;
  shared.connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  shared.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<ManyJob> jobs(static_cast<size_t>(clients));
  std::vector<HANDLE> threads;
  for (auto& job : jobs) {
    job.name = server.name;
    job.requests = requestsEach;
    job.shared = &shared;
    threads.push_back(CreateThread(nullptr, 0, RunManyClient, &job, 0, nullptr));
  }
  // Every client is connected before the clock starts.
  WaitForSingleObject(shared.connected, INFINITE);
  const double start = bench::NowSeconds();
  SetEvent(shared.go);
  for (HANDLE t : threads) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  figures.seconds = bench::NowSeconds() - start;
  for (const auto& job : jobs) figures.messages += requestsEach + job.responses;
  CloseHandle(shared.connected);
  CloseHandle(shared.go);
  return figures;
}

int StreamCountFor(size_t bodyBytes) {
  if (bodyBytes >= 65536) return 5000;
  if (bodyBytes >= 4096) return 50000;
  return 100000;
}

void StreamFigures(const char* kind, size_t bodyBytes, const Figures& figures) {
  const std::string key = std::string("ipc.stream_") + kind + "_" + std::to_string(bodyBytes);
  bench::Figure(key + "_msg_per_s", figures.MessagesPerSecond(), "msg/s");
  bench::Figure(key + "_MBps", figures.MegabytesPerSecond(), "MB/s");
}

}  // namespace bench_server
