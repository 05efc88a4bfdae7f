/*
 * Connects to the kernel channel and converts KrnMsg records to and from the plain Received struct
 * the tests compare. Post and Send both build their record in SendRecord with this process's UI
 * name as source; Send then gathers every answer until the request ends, while Post closes its
 * request at once. Subscribe opens a long-lived request whose callback appends each pushed record
 * to the shared Inbox under its lock and wakes WaitForPushes. It then asks Diagnostics to confirm
 * the subscription, so it needs a connected channel and works at most once per client. The log and
 * file helpers poll state that another process writes.
 */
#include "tests/kernel_modules_vt/service_client.h"

#include <chrono>
#include <exception>

#include "ipc/archive.h"
#include "protocol/EngineMessages.pb.h"
#include "store/krn_msg.h"

using namespace win32;
using KRN_UI_protocol::Msg::KrnMsg;

namespace module_test {
namespace {

// Converts the UTF-16 command, source and target to UTF-8 and copies the payload bytes; a record
// without a payload leaves payload empty instead of reading from a null pointer.
Received ReceivedOf(const KrnMsg& record) {
  const CMsg& msg = record.msg;
  Received received;
  received.command = vt::Utf16ToUtf8(msg.szCommand);
  received.source = vt::Utf16ToUtf8(msg.szSource);
  received.target = vt::Utf16ToUtf8(msg.szTarget);
  if (msg.GetPayload() != nullptr) {
    received.payload.assign(reinterpret_cast<const char*>(msg.GetPayload()), msg.GetPayloadSize());
  }
  return received;
}

// Fills a record of the given type (posted or sent) addressed to target, with this process's UI
// name as source, and starts a request on the channel; null if it could not be started. Each
// caller closes the request it gets back.
ipc::RequestHandleData* SendRecord(ipc::ChannelHandleData* channel, int32_t type, const vt::WString& target,
                                   const vt::WString& command, const std::string& payload) {
  KrnMsg record;
  record.dwType = type;
  record.msg.SetTarget(target.c_str());
  record.msg.SetSource(vt::Utf8ToUtf16(OwnUiName()).c_str());
  record.msg.SetPayload(payload.data(), static_cast<DWORD>(payload.size()));
  record.msg.SetCommand(command.c_str());
  return ipc::SendRequest(channel, KRN_UI_protocol::kKrnMsgName, &record, nullptr, nullptr);
}

}  // namespace

std::string OwnUiName() { return "DOZAZOZU" + std::to_string(GetCurrentProcessId()); }
std::string Utf8(const vt::WString& text) { return vt::Utf16ToUtf8(text); }

// A failed connection leaves m_pChannel null; every method that uses the channel checks it first
// and answers false or an empty list.
ServiceClient::ServiceClient() {
  m_pChannel = ipc::GetClientChannel(KRN_UI_protocol::kKernelChannelName, 0, GetModuleHandleW(nullptr),
                                     std::function<void()>(), 2);
}

ServiceClient::~ServiceClient() {
  // The subscription is closed before the channel it was sent on.
  if (m_pSubscription != nullptr) ipc::CloseRequest(m_pSubscription);
  if (m_pChannel != nullptr) ipc::CloseChannel(m_pChannel);
}

bool ServiceClient::Subscribe() {
  // Refuses a client with no connection and a second subscription, so m_pSubscription is set at
  // most once.
  if (m_pChannel == nullptr || m_pSubscription != nullptr) return false;
  KRN_UI_protocol::Init::InitTask record;
  record.dwProcessId = static_cast<int32_t>(GetCurrentProcessId());
  m_pSubscription = ipc::SendRequest(
      m_pChannel, KRN_UI_protocol::kInitTaskName, &record,
      [inbox = m_inbox](ipc::iarchive* archive) {
        KrnMsg pushed;
        try {
          pushed.Load(archive);
        } catch (const std::exception&) {
          return;  // the service pushes only whole records; a test would see what is missing
        }
        std::lock_guard<std::mutex> guard(inbox->lock);
        inbox->pushes.push_back(ReceivedOf(pushed));
        // Wakes any WaitForPushes caller so that it checks its condition against the longer list.
        inbox->changed.notify_all();
      },
      nullptr);
  if (m_pSubscription == nullptr) return false;
  // Asks Diagnostics to wait for the subscription, with kWaitMs as its limit; success needs
  // exactly one answer, and its command must be Subscribed.
  VeltoEngine::DiagHold limit;
  limit.set_milliseconds(kernel_test::kWaitMs);
  const auto answers = Send(TEXT("Diagnostics"), TEXT("WaitSubscribed"), Serialized(limit));
  return answers.size() == 1 && answers[0].command == "Subscribed";
}

bool ServiceClient::Post(const vt::WString& target, const vt::WString& command, const std::string& payload) {
  if (m_pChannel == nullptr) return false;
  ipc::RequestHandleData* request = SendRecord(m_pChannel, KRN_UI_protocol::Msg::kPosted, target, command, payload);
  if (request == nullptr) return false;
  // A posted message is never answered, so the request is closed at once; true means only that it
  // was handed to the channel.
  ipc::CloseRequest(request);
  return true;
}

std::vector<Received> ServiceClient::Send(const vt::WString& target, const vt::WString& command,
                                          const std::string& payload) {
  std::vector<Received> answers;
  if (m_pChannel == nullptr) return answers;
  ipc::RequestHandleData* request = SendRecord(m_pChannel, KRN_UI_protocol::Msg::kSent, target, command, payload);
  if (request == nullptr) return answers;
  // Each true return from WaitResponse gives one answer; false ends the loop and is taken as the
  // end of the request. An answer that cannot be read as a record is skipped, so the list may be
  // shorter than what the service sent.
  while (ipc::WaitResponse(request, -1)) {
    KrnMsg answer;
    if (ipc::GetResponse(request, &answer)) answers.push_back(ReceivedOf(answer));
  }
  ipc::CloseRequest(request);
  return answers;
}

bool ServiceClient::WaitForPushes(const std::function<bool(const std::vector<Received>&)>& done, DWORD limitMs) {
  std::unique_lock<std::mutex> guard(m_inbox->lock);
  // wait_for with a condition checks done before waiting, so pushes that came before the call
  // count; it returns false only when the limit passed and done still does not hold.
  return m_inbox->changed.wait_for(guard, std::chrono::milliseconds(limitMs), [&] { return done(m_inbox->pushes); });
}

std::vector<Received> ServiceClient::PushesOf(const std::string& command) const {
  // Copied under the lock: the result is a snapshot that later pushes do not change.
  std::lock_guard<std::mutex> guard(m_inbox->lock);
  std::vector<Received> found;
  for (const Received& pushed : m_inbox->pushes) {
    if (pushed.command == command) found.push_back(pushed);
  }
  return found;
}

size_t CountOf(const std::vector<Received>& received, const std::string& command) {
  size_t n = 0;
  for (const Received& one : received) n += one.command == command ? 1 : 0;
  return n;
}

// Any attributes count, so a directory of that name also counts as existing.
bool FileExists(const vt::WString& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

namespace {

// Another process changes what `done` looks at: it is looked at again every 20 ms.
bool WaitFor(const std::function<bool()>& done, DWORD limitMs) {
  // The elapsed time comes from unsigned subtraction, so a wrap of GetTickCount between start and
  // now still gives the right span; with limitMs 0, done is still checked once before giving up.
  const DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > limitMs) return false;
    Sleep(20);
  }
  return true;
}

}  // namespace

bool WaitForFile(const vt::WString& path, DWORD limitMs) {
  return WaitFor([&] { return FileExists(path); }, limitMs);
}

bool WaitForServiceLog(const std::string& part, size_t count, DWORD limitMs) {
  return WaitFor([&] { return ServiceLogCount(part) >= count; }, limitMs);
}

size_t ServiceLogCount(const std::string& part) {
  const std::string log = kernel_test::ServiceLog();
  size_t n = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" is found twice in "aaa". The
  // whole log is read again on each call.
  for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
  return n;
}

}  // namespace module_test
