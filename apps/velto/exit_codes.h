// velto's exit codes (also in docs/velto.md).
#pragma once

namespace velto {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;        // the command could not do its work
constexpr int kExitUsage = 2;         // bad arguments
constexpr int kExitNoService = 3;     // the kernel service is not running / could not be reached
constexpr int kExitServiceLost = 4;   // the service went away during the command
constexpr int kExitInterrupted = 130; // Ctrl-C

}  // namespace velto
