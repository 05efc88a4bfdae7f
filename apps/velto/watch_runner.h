// Runs several engine watches at once on a session: starts them, shows their progress, follows
// their messages until all are done, and handles Ctrl-C (the engines are stopped) and the loss of
// the service (reported; with `reconnectOnce`, the service is started again once and the
// unfinished engines restarted).
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "apps/velto/engine_watch.h"
#include "apps/velto/session.h"

namespace velto {

struct WatchRun {
  std::vector<std::unique_ptr<EngineWatch>> watches;
  std::FILE* progressOut = stdout;  // null: no progress shown
  bool reconnectOnce = false;
};

// An exit code: kExitOk when every watch finished, kExitInterrupted, kExitServiceLost.
int RunWatches(Session& session, WatchRun& run);

}  // namespace velto
