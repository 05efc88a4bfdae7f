// Reading the kernel's messages as text: each engine payload by its schema, raw bytes as hex.
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "common/text.h"

class CMsg;

namespace velto {

// An empty message of the type the payload of (module, command) has; null when it has none
// known to us (or no payload at all).
std::unique_ptr<google::protobuf::Message> NewPayloadOf(const std::string& module, const std::string& command);

// The payload decoded by its schema, on one line ("{...}"), or as hex when it has no known
// schema or does not parse.
std::string DescribePayload(const std::string& module, const std::string& command, const std::string& payload);

// One line: "source -> target command (N bytes) payload".
std::string DescribeMessage(const CMsg& message);

std::string Hex(const std::string& bytes);
// "0a 1b 2c", "0a1b2c" or "0x0a1b2c"; false on anything else.
bool ParseHex(const std::string& text, std::string* bytes);

std::string Utf8(const vt::WString& text);

}  // namespace velto
