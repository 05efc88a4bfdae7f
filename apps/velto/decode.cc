/*
 * Turns kernel messages into readable text and converts bytes to and from hex. A fixed table maps
 * each (module, command) pair to the full name of its payload's protobuf type. NewPayloadOf finds
 * that type in the generated descriptor pool and makes an empty instance, DescribePayload parses
 * into it and prints one truncated text-format line, and DescribeMessage builds the whole line
 * from a CMsg. Payloads with no listed type, or that fail to parse, fall back to the hex of their
 * first 64 bytes.
 */
#include "apps/velto/decode.h"

#include <cctype>
#include <map>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include "ipc/cmsg.h"
#include "protocol/EngineMessages.pb.h"
#include "protocol/LeakRepair.pb.h"

namespace velto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// (module, command) -> full name of the payload's message type. The LeakRepair engine speaks
// its own schema (package LeakRepair); every other module speaks VeltoEngine's.
const std::map<std::pair<std::string, std::string>, std::string>& PayloadTypes() {
  // A function-local static, so it is built once on first use, whatever the order of static
  // initialisation. Several stop commands share one answer type.
  static const std::map<std::pair<std::string, std::string>, std::string> types = {
      {{"Diagnostics", "Echo"}, "VeltoEngine.DiagEchoAnswer"},
      {{"Diagnostics", "Pushed"}, "VeltoEngine.DiagPushed"},
      {{"Diagnostics", "PushDone"}, "VeltoEngine.DiagPushDone"},
      {{"Diagnostics", "Journal"}, "VeltoEngine.DiagJournalPage"},
      {{"Diagnostics", "Stats"}, "VeltoEngine.DiagStats"},
      {{"SystemInformation", "SysInfoStatic"}, "VeltoEngine.InfoStatic"},
      {{"SystemInformation", "SysInfoDynamic"}, "VeltoEngine.InfoDynamic"},
      {{"SystemInformation", "SysFlowMonitor"}, "VeltoEngine.InfoNetFlow"},
      {{"CleanerEngine", "CleanerProgress"}, "VeltoEngine.CleanerProgress"},
      {{"CleanerEngine", "CleanerCategory"}, "VeltoEngine.CleanerCategoryResult"},
      {{"CleanerEngine", "CleanerScanDone"}, "VeltoEngine.CleanerScanDone"},
      {{"CleanerEngine", "CleanerFixUpDone"}, "VeltoEngine.CleanerFixUpDone"},
      {{"CleanerEngine", "Exam_Clean_Scan_Stop"}, "VeltoEngine.CleanerStopAnswer"},
      {{"CleanerEngine", "Exam_Clean_FixUp_Stop"}, "VeltoEngine.CleanerStopAnswer"},
      {{"CleanerEngine", "Exam_Opt_FixUp_Stop"}, "VeltoEngine.CleanerStopAnswer"},
      {{"SysOptEngine", "BootTime"}, "VeltoEngine.OptBootTime"},
      {{"SysOptEngine", "Exam_Opt_Scan_Progress"}, "VeltoEngine.OptScanProgress"},
      {{"SysOptEngine", "Exam_Opt_Scan_Result"}, "VeltoEngine.OptScanResult"},
      {{"SysOptEngine", "Exam_Opt_FixUp_Progress"}, "VeltoEngine.OptFixUpProgress"},
      {{"SysOptEngine", "Exam_Opt_FixUp_Result"}, "VeltoEngine.OptFixUpResult"},
      {{"SysOptEngine", "Exam_Opt_Scan_Stop"}, "VeltoEngine.OptStopAnswer"},
      {{"SysOptEngine", "Exam_Opt_FixUp_Stop"}, "VeltoEngine.OptStopAnswer"},
      {{"SysOptEngine", "Exam_Opt_Backups"}, "VeltoEngine.OptBackupList"},
      {{"SysOptEngine", "Exam_Opt_Restore_Result"}, "VeltoEngine.OptRestoreResult"},
      {{"SysRepair", "ExamSysRepairScan_Progress"}, "VeltoEngine.RepairScanProgress"},
      {{"SysRepair", "ExamSysRepairScan_Result"}, "VeltoEngine.RepairScanResult"},
      {{"LeakRepair", "Exam_Leak_Scan_Notify"}, "LeakRepair.NOTIFYDATA_SCANLEAK"},
      {{"LeakRepair", "Exam_Leak_Scan_Result"}, "LeakRepair.OUTDATA_SCANLEAK"},
      {{"LeakRepair", "Exam_Leak_Scan_Stopped"}, "LeakRepair.OUTDATA_SCANLEAK"},
      {{"LeakRepair", "Exam_Leak_Scan"}, "LeakRepair.OUTDATA_SCANLEAK"},
      {{"LeakRepair", "Exam_Leak_FixUp_Download"}, "LeakRepair.NOTIFYDATA_DOWNLOADHOTFIX"},
      {{"LeakRepair", "Exam_Leak_FixUp_Install"}, "LeakRepair.NOTIFYDATA_INSTALLHOTFIX"},
      {{"LeakRepair", "Exam_Leak_FixUp_Result"}, "LeakRepair.NOTIFYDATA_REPAIRLEAK"},
      {{"LeakRepair", "Exam_Leak_FixUp"}, "LeakRepair.NOTIFYDATA_REPAIRLEAK"},
      {{"LeakRepair", "Exam_Leak_Scan_Stop"}, "LeakRepair.OUTDATA_HEADER"},
      {{"LeakRepair", "Exam_Leak_FixUp_Stop"}, "LeakRepair.OUTDATA_HEADER"},
      {{"LeakRepair", "SetWindowsUpdateState"}, "LeakRepair.OUTDATA_GETWINDOWSUPDATESTATE"},
      {{"LeakRepair", "SetPreDownload"}, "LeakRepair.OUTDATA_HEADER"},
  };
  return types;
}

}  // namespace

// The one place velto turns the kernel's UTF-16 strings into UTF-8 for printing and comparing.
std::string Utf8(const vt::WString& text) { return vt::Utf16ToUtf8(text); }

std::unique_ptr<Message> NewPayloadOf(const std::string& module, const std::string& command) {
  // Naming a type of each schema links its file in, and with it the schema's descriptors.
  static const bool linked =
      VeltoEngine::DiagStats::descriptor() != nullptr && LeakRepair::OUTDATA_HEADER::descriptor() != nullptr;
  (void)linked;
  // An unknown pair yields null, and DescribePayload then falls back to hex.
  auto found = PayloadTypes().find({module, command});
  if (found == PayloadTypes().end()) return nullptr;
  // Looked up by full name, e.g. "LeakRepair.OUTDATA_HEADER". The result is null if no type of
  // that name is in the generated pool.
  const Descriptor* type = DescriptorPool::generated_pool()->FindMessageTypeByName(found->second);
  if (type == nullptr) return nullptr;
  const Message* prototype = MessageFactory::generated_factory()->GetPrototype(type);
  // New() on the prototype gives a fresh, empty message of the same type, owned by the returned
  // unique_ptr.
  return prototype != nullptr ? std::unique_ptr<Message>(prototype->New()) : nullptr;
}

std::string DescribePayload(const std::string& module, const std::string& command, const std::string& payload) {
  // An empty payload describes as nothing, so DescribeMessage adds no text after the byte count.
  if (payload.empty()) return std::string();
  std::unique_ptr<Message> message = NewPayloadOf(module, command);
  if (message && message->ParseFromString(payload)) {
    std::string text;
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.SetUseUtf8StringEscaping(true);
    // String fields longer than 64 bytes are cut, so that one long path or text cannot stretch the
    // line without bound.
    printer.SetTruncateStringFieldLongerThan(64);
    printer.PrintToString(*message, &text);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return message->GetTypeName() + " {" + text + "}";
  }
  // Example: a 70-byte payload shows as the hex of its first 64 bytes followed by " ...".
  return "hex " + Hex(payload.substr(0, 64)) +
         (payload.size() > 64 ? " ..." : "");
}

std::string DescribeMessage(const CMsg& message) {
  const std::string source = Utf8(message.szSource);
  const std::string command = Utf8(message.szCommand);
  // When GetPayload is null the payload is treated as empty, so nothing is described after the
  // size, while the size printed still comes from GetPayloadSize.
  const std::string payload = message.GetPayload() != nullptr
                                  ? std::string(reinterpret_cast<const char*>(message.GetPayload()),
                                                message.GetPayloadSize())
                                  : std::string();
  // The source doubles as the module for the schema lookup, so a message is decoded by the engine
  // that sent it.
  std::string line = source + " -> " + Utf8(message.szTarget) + " " + command + " (" +
                     std::to_string(message.GetPayloadSize()) + " bytes)";
  const std::string described = DescribePayload(source, command, payload);
  if (!described.empty()) line += " " + described;
  return line;
}

// Two lowercase digits per byte, separated by spaces: bytes 0x0a and 0xff give "0a ff". Empty
// input gives an empty string.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // The cast to unsigned char keeps bytes above 0x7f from becoming negative, so byte >> 4 always
    // indexes 0..15.
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

// Empty text, or text holding only separators, succeeds with *bytes cleared.
bool ParseHex(const std::string& text, std::string* bytes) {
  std::string digits;
  size_t i = 0;
  // A leading "0x" or "0X" is skipped only at the very start of the text, not before each byte.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // Separators are skipped anywhere, so "0a:1b", "0a 1b" and a dump split over several lines all
    // read the same. Any other character that is not a hex digit fails.
    if (c == ' ' || c == ':' || c == '\t' || c == '\n') continue;
    // The cast to unsigned char avoids undefined behaviour in isxdigit for bytes above 0x7f.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits.push_back(c);
  }
  // An odd number of digits fails, e.g. "abc". *bytes is cleared only after every check has
  // passed, so on failure it keeps its earlier contents.
  if (digits.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t j = 0; j < digits.size(); j += 2) {
    // Each pair of hex digits is a value from 0 to 255, stored as one char, so "ff" becomes the
    // byte 0xff.
    bytes->push_back(static_cast<char>(std::stoi(digits.substr(j, 2), nullptr, 16)));
  }
  return true;
}

}  // namespace velto
