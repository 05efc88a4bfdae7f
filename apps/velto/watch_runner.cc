/*
 * Drives a set of engine watches on one session until every one reports done, and returns an exit
 * code. Each watch gets a listener that forwards the messages whose source names its module; then
 * all are started, and the session loop redraws a progress board on each tick. An interrupt asks
 * the unfinished watches to stop, waits up to five seconds for their last messages, and returns
 * kExitInterrupted. A lost channel returns kExitServiceLost, unless one reconnection is allowed;
 * after it, only the unfinished watches are started again. The listeners hold raw pointers into
 * run.watches, so those watches must outlive the call.
 */
#include "apps/velto/watch_runner.h"

#include "apps/velto/console.h"
#include "apps/velto/decode.h"
#include "apps/velto/exit_codes.h"
#include "apps/velto/listener.h"
#include "apps/velto/progress.h"

namespace velto {
namespace {

// The tick at which the session loop calls redraw while it waits.
constexpr win32::DWORD kRedrawMs = 100;
// How long an interrupted run waits for the stopped results before it gives up.
constexpr win32::DWORD kStopLimitMs = 5000;

// Also true for an empty list of watches, so such a run ends at once.
bool AllDone(const WatchRun& run) {
  for (const auto& watch : run.watches) {
    if (!watch->Done()) return false;
  }
  return true;
}

}  // namespace

int RunWatches(Session& session, WatchRun& run) {
  // One listener per engine, named after it; each reads its module's messages.
  std::vector<std::unique_ptr<FunctionListener>> listeners;
  for (auto& watch : run.watches) {
    EngineWatch* target = watch.get();
    const std::string module = target->Module();
    listeners.emplace_back(new FunctionListener(vt::Utf8ToUtf16("velto-" + module).c_str(), [target, module](const CMsg& message) {
      // Only messages whose source equals this watch's module reach it; the listener ignores the
      // others.
      if (Utf8(message.szSource) == module) target->OnMessage(Utf8(message.szCommand), PayloadOf(message));
    }));
  }
  // Only stdout is tested for a terminal; any other stream is treated as not a terminal.
  const bool terminal = run.progressOut == stdout ? OutputIsTerminal() : false;
  // The board needs a stream even when progress is off; redraw then returns early, so nothing is
  // drawn.
  ProgressBoard board(run.progressOut != nullptr ? run.progressOut : stdout, terminal, TerminalColumns());
  for (auto& watch : run.watches) board.AddRow(watch->Title());
  auto redraw = [&] {
    if (run.progressOut == nullptr) return;
    for (size_t i = 0; i < run.watches.size(); ++i) {
      const EngineWatch& watch = *run.watches[i];
      if (watch.Done()) {
        board.Finish(i, watch.Outcome());
      } else {
        board.Update(i, watch.Percent(), watch.Step());
      }
    }
    board.Draw();
  };

  for (auto& watch : run.watches) watch->Start(*session.Store());
  bool reconnected = false;
  for (;;) {
    const Session::LoopEnd end = session.Run([&] { return AllDone(run); }, 0xFFFFFFFF, kRedrawMs, redraw);
    redraw();
    if (end == Session::LoopEnd::kDone) break;
    if (end == Session::LoopEnd::kInterrupted) {
      for (auto& watch : run.watches) {
        // Stop goes only to the unfinished watches, so the finished ones keep their outcome.
        if (!watch->Done()) watch->Stop(*session.Store());
      }
      // The stopped results, briefly; a second Ctrl-C does not wait for them.
      session.ForgetInterrupt();
      session.Run([&] { return AllDone(run); }, kStopLimitMs, kRedrawMs, redraw);
      redraw();
      if (run.progressOut != nullptr) board.Close();
      std::fprintf(stderr, "velto: interrupted; the engines were asked to stop\n");
      return kExitInterrupted;
    }
    if (end == Session::LoopEnd::kChannelLost) {
      std::fprintf(stderr, "velto: the kernel service has gone\n");
      std::string error;
      // Short-circuit order matters: Reconnect is tried only when it is allowed and has not
      // already been used, and error holds text only if Reconnect wrote some.
      if (!run.reconnectOnce || reconnected || !session.Reconnect(&error)) {
        if (!error.empty()) std::fprintf(stderr, "velto: %s\n", error.c_str());
        if (run.progressOut != nullptr) board.Close();
        return kExitServiceLost;
      }
      reconnected = true;
      std::fprintf(stderr, "velto: the service was started again; unfinished work starts over\n");
      for (auto& watch : run.watches) {
        // Watches already done keep their results; only the others are started over on the new
        // session.
        if (!watch->Done()) watch->Start(*session.Store());
      }
    }
  }
  if (run.progressOut != nullptr) board.Close();
  return kExitOk;
}

}  // namespace velto
