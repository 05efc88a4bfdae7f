// The serving end's figures, measured the same way on both targets: one client receiving a
// stream of responses, and one server thread with many clients sending and receiving.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench_server {

struct Figures {
  int64_t messages = 0;    // frames that carried a request or a response (end frames not counted)
  double megabytes = 0;    // response bodies
  double seconds = 0;
  double MessagesPerSecond() const { return seconds > 0 ? messages / seconds : 0; }
  double MegabytesPerSecond() const { return seconds > 0 ? megabytes / seconds : 0; }
};

// One request answered by `count` responses of `bodyBytes` each, read by a client that speaks
// the frames itself: from the request to the end frame.
Figures StreamToRawClient(size_t bodyBytes, int count);

// The same with the library's own client end (ipc::GetClientChannel, ipc::SendRequest with a
// response callback): from the request until every response has reached the callback.
Figures StreamToLibraryClient(size_t bodyBytes, int count);

// `clients` connections to one server, each on its own thread, each sending `requestsEach`
// requests (pipelined) that are answered by one response each. Messages: requests plus
// responses, over the time from the first send to the last end frame.
Figures ManyRawClients(int clients, int requestsEach);

// How many responses a stream of `bodyBytes` each is measured over: enough to last a moment
// on the faster target, few enough for the slower one.
int StreamCountFor(size_t bodyBytes);
// Prints the stream's figures for scripts/bench.sh: "ipc.stream_<kind>_<bytes>_..." lines.
void StreamFigures(const char* kind, size_t bodyBytes, const Figures& figures);

}  // namespace bench_server
