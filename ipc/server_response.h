// Handler-side helpers for answering requests.
//
// A request stays open while its open count or its extra count is above 0; the agent's cleanup
// thread sends the end frame once both are 0, carrying the number of responses the handler
// counted. These helpers keep that bookkeeping in one place, so that a listener cannot forget
// the end frame or miscount the responses:
//
//   agent->AddRequestListener("Scan", ipc::MakeListener([](ipc::ResponseHold& hold, ipc::Data* request) {
//     Progress p;
//     hold.Send(p);                        // sent and counted
//     worker.Post(hold.Share());           // keeps the request open after the listener returns
//   }));                                   // the open count goes when the listener returns
//
// A hold must be released before the agent is closed. The context must not be touched once
// the last hold is gone: the request may have ended and its context been deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "ipc/server_agent.h"

namespace ipc {

// The counting operations themselves, for handlers that do not use ResponseHold.
// Sends one response for the request and counts it; false when it was not handed over.
bool SendCountedResponse(ResponseContext* context, Data* response);
void AddExtraCount(ResponseContext* context);
void ReleaseExtraCount(ResponseContext* context);
void ReleaseOpenCount(ResponseContext* context);
// False once the agent has heard that the request's client has gone.
bool ClientAlive(const ResponseContext* context);

// One claim on an open request: the open count (what a listener made by MakeListener holds)
// or one extra count (a Share). Move-only; the claim is given up by Release or destruction.
class ResponseHold {
 public:
  ResponseHold() = default;
  // Takes over the open count that a listener is handed with its context.
  static ResponseHold AdoptOpen(ResponseContext* context) { return ResponseHold(context, true); }
  // Adds an extra count to the request (the caller must hold a claim on it).
  static ResponseHold AddExtra(ResponseContext* context);

  ResponseHold(ResponseHold&& other) noexcept
      : m_pContext(std::exchange(other.m_pContext, nullptr)), m_bOpen(other.m_bOpen) {}
  ResponseHold& operator=(ResponseHold&& other) noexcept {
    if (this != &other) {
      Release();
      m_pContext = std::exchange(other.m_pContext, nullptr);
      m_bOpen = other.m_bOpen;
    }
    return *this;
  }
  ResponseHold(const ResponseHold&) = delete;
  ResponseHold& operator=(const ResponseHold&) = delete;
  ~ResponseHold() { Release(); }

  // Another claim on the same request; empty when this one is.
  ResponseHold Share() const { return m_pContext != nullptr ? AddExtra(m_pContext) : ResponseHold(); }
  // Sends and counts one response; false when empty or not handed over.
  bool Send(Data& response) const {
    return m_pContext != nullptr && SendCountedResponse(m_pContext, &response);
  }
  bool ClientAlive() const { return m_pContext != nullptr && ipc::ClientAlive(m_pContext); }
  int32_t RequestId() const { return m_pContext != nullptr ? m_pContext->nRequestId : 0; }
  // Which client sent the request: the same value for every request of one pipe connection,
  // and no other connection's ever (0 when empty).
  uint64_t ClientKey() const {
    return m_pContext != nullptr && m_pContext->instance ? m_pContext->instance->nSerial : 0;
  }
  // The client's process id as the system reports it (0 when unknown or empty).
  win32::DWORD ClientProcessId() const {
    return m_pContext != nullptr && m_pContext->instance ? m_pContext->instance->dwClientProcessId : 0;
  }
  // Gives the claim up; the request ends once no claim is left.
  void Release();

  explicit operator bool() const { return m_pContext != nullptr; }

 private:
  ResponseHold(ResponseContext* context, bool open) : m_pContext(context), m_bOpen(open) {}
  ResponseContext* m_pContext = nullptr;
  bool m_bOpen = false;
};

// A listener that hands `handler` the request's open count as a hold, released when the
// handler returns (or throws). The request ends then, unless the handler shared the hold.
using RequestHandler = std::function<void(ResponseHold& hold, Data* request)>;
RequestListener MakeListener(RequestHandler handler);

// The same with the record cast to the registered type Req; a request whose record is not a
// Req (or missing) is logged and ended unanswered.
void LogUnexpectedRecord(int32_t requestId);
template <class Req, class Handler>
RequestListener MakeTypedListener(Handler handler) {
  return MakeListener([handler](ResponseHold& hold, Data* request) {
    Req* typed = dynamic_cast<Req*>(request);
    if (typed == nullptr) {
      LogUnexpectedRecord(hold.RequestId());
      return;
    }
    handler(hold, *typed);
  });
}

}  // namespace ipc
