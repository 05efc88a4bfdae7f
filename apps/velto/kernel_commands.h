// velto's commands that speak to the kernel service directly: the service itself, one raw
// message, and the monitor of everything pushed to this UI.
#pragma once

#include <string>

namespace velto {

int ServiceStart();
int ServiceStop();
int ServiceStatus();
// `payload`: hex bytes, or @FILE for a file's bytes, or empty.
int PostRaw(const std::string& module, const std::string& command, const std::string& payload);
int SendRaw(const std::string& module, const std::string& command, const std::string& payload);
// With a module and command: posts it first, then shows what comes back.
int Monitor(const std::string& module, const std::string& command, const std::string& payload);

// The payload argument of post and send as bytes; false (reported) when it cannot be read.
bool ReadPayloadArgument(const std::string& argument, std::string* bytes);

}  // namespace velto
