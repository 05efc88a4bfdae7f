#include "ipc/server_response.h"

#include "suite/log/log.h"

using namespace win32;

namespace ipc {

bool SendCountedResponse(ResponseContext* context, Data* response) {
  if (context == nullptr || context->pAgent == nullptr) return false;
  // A client that reads slowly holds its sender back here, instead of making the server
  // buffer everything the sender produces.
  if (!context->pAgent->WaitForRoom(context)) return false;
  // Counted before the caller can let go of the request, so the end frame carries it.
  if (!context->pAgent->SendResponse(context, response)) return false;
  InterlockedIncrement(&context->nResponseCount);
  return true;
}

void AddExtraCount(ResponseContext* context) {
  if (context != nullptr) InterlockedIncrement(&context->nExtraCount);
}

namespace {

// Gives up one claim, and ends the request at once when it was the last: its client does not
// wait for the agent's next sweep. What identifies the request is read while the claim still
// keeps the context alive; another releaser may end and delete it right after the decrement.
void ReleaseClaim(ResponseContext* context, volatile LONG* count) {
  if (context == nullptr) return;
  ServerAgent2* agent = context->pAgent;
  const PIPEINST2* client = context->instance.get();
  const int32_t requestId = context->nRequestId;
  if (InterlockedDecrement(count) != 0) return;
  if (agent != nullptr) agent->EndIfFinished(client, requestId, context);
}

}  // namespace

void ReleaseExtraCount(ResponseContext* context) {
  if (context != nullptr) ReleaseClaim(context, &context->nExtraCount);
}

void ReleaseOpenCount(ResponseContext* context) {
  if (context != nullptr) ReleaseClaim(context, &context->nOpenCount);
}

bool ClientAlive(const ResponseContext* context) {
  return context != nullptr &&
         InterlockedCompareExchange(const_cast<volatile LONG*>(&context->nAlive), 0, 0) != 0;
}

ResponseHold ResponseHold::AddExtra(ResponseContext* context) {
  if (context == nullptr) return ResponseHold();
  AddExtraCount(context);
  return ResponseHold(context, false);
}

void ResponseHold::Release() {
  ResponseContext* context = std::exchange(m_pContext, nullptr);
  if (context == nullptr) return;
  if (m_bOpen) {
    ReleaseOpenCount(context);
  } else {
    ReleaseExtraCount(context);
  }
}

RequestListener MakeListener(RequestHandler handler) {
  return [handler](ResponseContext* context, Data* request) {
    ResponseHold hold = ResponseHold::AdoptOpen(context);
    if (handler) handler(hold, request);
  };
}

void LogUnexpectedRecord(int32_t requestId) {
  WriteLog("ipc::MakeTypedListener", __LINE__, 8,
           TEXT("[ServerAgent2] 请求(id:%d)的记录类型不符，请求直接结束"), requestId);
}

}  // namespace ipc
