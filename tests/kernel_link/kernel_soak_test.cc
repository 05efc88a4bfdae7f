// The soak: the service and several UI processes under mixed load for a while. Long-lived UIs
// take numbered push streams, post and send their own messages and start and stop scans; short
// UIs come and go, a third of them killed; the service is stopped or killed now and then and
// started again, and every UI links again. Every process's memory, handles (open files on
// posix) and threads are sampled. It ends with a table, and fails when a message was lost,
// duplicated, reordered or delivered to the wrong UI, when something is still held for a UI
// that went, or when a process's figures grew.
//
// VELTO_SOAK_SECONDS sets its length (20 s in the suite; scripts/soak.sh runs it for minutes),
// VELTO_SOAK_TABLE a file the table is appended to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "suite/kernel_service/probes/process_probe.h"
#include "tests/kernel_link/kernel_ui.h"
#include "tests/kernel_link/ui_processes.h"
#include "tests/support/child_process.h"
#include "tests/support/host.h"
#include "tests/support/temp_dir.h"

using namespace win32;
using namespace kernel_test;

namespace {

constexpr DWORD kLongWaitMs = 120000;
constexpr uint32_t kStreamLength = 200;
constexpr int kLongUis = 4;
constexpr DWORD kChurnEveryMs = 2000;  // a short UI starts this often
constexpr DWORD kShortLifeMs = 3000;

DWORD SoakSeconds() {
  const char* configured = std::getenv("VELTO_SOAK_SECONDS");
  const int seconds = configured != nullptr ? std::atoi(configured) : 0;
  return seconds > 0 ? static_cast<DWORD>(seconds) : 20;
}

// The service restarts this often (VELTO_SOAK_RESTART_SECONDS, else every quarter of the run,
// at least 10 s apart), and every process is sampled this often.
DWORD RestartEveryMs(DWORD seconds) {
  const char* configured = std::getenv("VELTO_SOAK_RESTART_SECONDS");
  if (configured != nullptr && std::atoi(configured) > 0) return static_cast<DWORD>(std::atoi(configured)) * 1000;
  return std::max<DWORD>(seconds * 1000 / 4, 10000);
}
DWORD SampleEveryMs(DWORD seconds) { return std::max<DWORD>(seconds * 1000 / 40, 1000); }

// One sample of a process's figures.
struct Sample {
  uint64_t memory = 0;
  uint64_t heap = 0;  // 0: not told
  uint32_t threads = 0;
  uint32_t handles = 0;
};

Sample OwnSample() {
  const kernel::probe::ProcessFigures own = kernel::probe::OwnProcessFigures();
  return Sample{own.residentBytes, own.heapBytes, own.threads, own.handles};
}

// What one UI saw.
struct Tally {
  uint64_t streams = 0;       // whole streams checked
  uint64_t pushes = 0;        // pushes in them
  uint64_t cut = 0;           // streams the service's loss cut short (not counted as lost)
  uint64_t lost = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t misdelivered = 0;  // another UI's, or not what was asked for
  uint64_t echoes = 0;        // posted and sent messages answered with what was sent
  uint64_t bad_echoes = 0;
  uint64_t scans = 0;
  uint64_t downs = 0;         // losses of the channel told to the UI
  uint64_t relinks = 0;

  uint64_t Faults() const { return lost + duplicated + reordered + misdelivered + bad_echoes; }
};

// ---- growth ---------------------------------------------------------------------------------

// The median of `values`.
template <class T>
T Median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? T() : values[values.size() / 2];
}

// How a run of samples went: the median of its second quarter (after warming up) against the
// median of its last quarter. A leak grows steadily with the load; the figures of a process
// under changing load only swing.
struct Trend {
  Sample early, late;
  size_t count = 0;
};

Trend TrendOf(const std::vector<Sample>& samples) {
  Trend t;
  t.count = samples.size();
  if (samples.size() < 4) return t;
  const size_t q = samples.size() / 4;
  auto median = [&](size_t from, size_t to) {
    std::vector<uint64_t> memory, heap;
    std::vector<uint32_t> threads, handles;
    for (size_t i = from; i < to; ++i) {
      memory.push_back(samples[i].memory);
      heap.push_back(samples[i].heap);
      threads.push_back(samples[i].threads);
      handles.push_back(samples[i].handles);
    }
    return Sample{Median(memory), Median(heap), Median(threads), Median(handles)};
  };
  t.early = median(q, 2 * q);
  t.late = median(samples.size() - q, samples.size());
  return t;
}

// Memory is judged only over runs this long: before that, a process still warms up (its
// allocator's arenas, caches, thread stacks touched for the first time).
constexpr DWORD kMemoryJudgedAfterMs = 120000;

// Whose resident memory is judged. A leak shows in the heap in use, wherever the platform tells
// it. The resident set also counts what the allocator keeps for reuse, which is the host
// program's choice: the service sets its allocator up for a long run and is judged on both,
// while a UI's host (here the test program, standing in for the suite's UI) is judged on its
// resident set only where no heap figure exists.
enum class Resident { kJudged, kWhereNoHeap };

bool MemoryGrew(uint64_t early, uint64_t late) { return late > early + early / 10 + (1u << 20); }

// What grew beyond what swings, or "". `spanMs`: the time the samples cover.
std::string Growth(const Trend& t, DWORD spanMs, Resident resident) {
  if (t.count < 4) return std::string();
  std::string grew;
  const bool heapTold = t.early.heap != 0 && t.late.heap != 0;
  if (kMemoryTellsLeaks && spanMs >= kMemoryJudgedAfterMs) {
    if ((resident == Resident::kJudged || !heapTold) && MemoryGrew(t.early.memory, t.late.memory)) grew += "memory ";
    if (heapTold && MemoryGrew(t.early.heap, t.late.heap)) grew += "heap ";
  }
  if (t.late.handles > t.early.handles + 8) grew += "handles ";
  if (t.late.threads > t.early.threads + 4) grew += "threads ";
  return grew;
}

std::string Row(const std::string& process, const Trend& t, const std::string& notes) {
  char heap[64] = "-";
  if (t.early.heap != 0 && t.late.heap != 0) {
    std::snprintf(heap, sizeof(heap), "%.1f -> %.1f", t.early.heap / 1048576.0, t.late.heap / 1048576.0);
  }
  char line[512];
  std::snprintf(line, sizeof(line), "| %s | %zu | %.1f -> %.1f | %s | %u -> %u | %u -> %u | %s |", process.c_str(),
                t.count, t.early.memory / 1048576.0, t.late.memory / 1048576.0, heap, t.early.handles, t.late.handles,
                t.early.threads, t.late.threads, notes.c_str());
  return line;
}

// ---- a UI of the soak --------------------------------------------------------------------------

class SoakUi {
 public:
  SoakUi() : listener_(&ui_, TEXT("l")), me_(OwnUiName()) {}

  // Links once the service serves (first with InitKrnIPCClient, then with ReInitIPC) and
  // waits until subscribed. False when the service did not come, or went again meanwhile.
  bool Link() {
    if (!WaitForKernelChannel(kLongWaitMs)) return false;
    const size_t connected = ui_.Count(WM_KRN_CONNECTED);
    if (first_) {
      ui_.Manager()->InitKrnIPCClient();
      first_ = false;
    } else {
      ui_.Manager()->ReInitIPC();
      ++tally_.relinks;
    }
    if (!ui_.PumpUntil([&] { return ui_.Count(WM_KRN_CONNECTED) > connected || Down(); })) return false;
    VeltoEngine::DiagHold limit;
    limit.set_milliseconds(kWaitMs);
    return !Down() && ui_.SendDiagnostics(TEXT("WaitSubscribed"), Serialized(limit));
  }

  // One stream of pushes, checked whole unless the channel went meanwhile.
  void Stream(uint32_t filler) {
    const uint32_t pushed = ui_.Push(kStreamLength, filler);
    auto heard = [&] { return Pushes(filler).size(); };
    ui_.PumpUntil([&] { return heard() >= kStreamLength || Down(); }, kLongWaitMs);
    if (Down()) {
      ++tally_.cut;
      return;
    }
    ++tally_.streams;
    std::vector<uint32_t> sequences;
    for (const Heard& h : Pushes(0)) {
      VeltoEngine::DiagPushed one;
      const bool parsed = one.ParseFromString(h.payload);
      if (parsed && one.process_id() == GetCurrentProcessId() && one.filler().size() != filler) {
        continue;  // of an earlier stream
      }
      if (!parsed || h.target != me_ || one.process_id() != GetCurrentProcessId() || one.sequence() >= kStreamLength) {
        ++tally_.misdelivered;
        continue;
      }
      sequences.push_back(one.sequence());
    }
    if (pushed != kStreamLength) tally_.lost += kStreamLength - std::min(pushed, kStreamLength);
    if (!std::is_sorted(sequences.begin(), sequences.end())) ++tally_.reordered;
    std::vector<uint32_t> unique = sequences;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    tally_.duplicated += sequences.size() - unique.size();
    tally_.lost += std::min<uint64_t>(pushed, kStreamLength) - std::min<uint64_t>(unique.size(), pushed);
    tally_.pushes += sequences.size();
  }

  // A posted and a sent echo of its own; the sent one's answer must be what was sent.
  void Echo() {
    VeltoEngine::DiagEcho echo;
    echo.set_count(1);
    echo.set_data(me_ + "/" + std::to_string(tally_.echoes + tally_.bad_echoes));
    const std::string bytes = Serialized(echo);
    ui_.Manager()->PostKrnMsg(TEXT("Diagnostics"), TEXT("Echo"), const_cast<char*>(bytes.data()),
                              static_cast<unsigned long>(bytes.size()), vt::WString());
    CMsg answer;
    const int answered = ui_.Manager()->SendKrnMsg(TEXT("Diagnostics"), TEXT("Echo"), const_cast<char*>(bytes.data()),
                                                   static_cast<unsigned long>(bytes.size()), answer);
    if (answered != 1) return;  // the channel went: told as a loss
    VeltoEngine::DiagEchoAnswer echoed;
    const bool same = echoed.ParseFromArray(answer.GetPayload(), static_cast<int>(answer.GetPayloadSize())) &&
                      echoed.data() == echo.data();
    ++(same ? tally_.echoes : tally_.bad_echoes);
  }

  // A leak scan started, let run for a moment, and stopped.
  void Scan() {
    ui_.Manager()->DoExamLeakScan();
    ui_.PumpUntil([&] { return Down(); }, 200);
    ui_.Manager()->DoExamLeakScanStop();
    ++tally_.scans;
  }

  // Ends a round: what the UI heard is counted and let go. True when the channel went during
  // the round (told by now): the UI must link again.
  bool EndRound() {
    ui_.PumpPending();
    const size_t downs = ui_.Count(WM_KRN_CHANNEL_DOWN);
    tally_.downs += downs;
    ui_.Forget();
    return downs > 0;
  }

  bool Down() const { return ui_.Count(WM_KRN_CHANNEL_DOWN) > 0; }
  TestUi& Ui() { return ui_; }
  Tally& Counts() { return tally_; }

 private:
  // The pushes heard: all of them, or those with `filler` bytes.
  std::vector<Heard> Pushes(uint32_t filler) const {
    std::vector<Heard> pushes;
    for (const Heard& h : ui_.HeardMessages()) {
      VeltoEngine::DiagPushed one;
      if (h.command != "Pushed") continue;
      if (filler == 0 || (one.ParseFromString(h.payload) && one.filler().size() == filler)) pushes.push_back(h);
    }
    return pushes;
  }

  TestUi ui_;
  Recorder listener_;
  std::string me_;
  Tally tally_;
  bool first_ = true;
};

std::string Report(const Tally& t, const std::vector<Sample>& samples) {
  std::ostringstream out;
  out << "ui " << GetCurrentProcessId() << ' ' << t.streams << ' ' << t.pushes << ' ' << t.cut << ' ' << t.lost << ' '
      << t.duplicated << ' ' << t.reordered << ' ' << t.misdelivered << ' ' << t.echoes << ' ' << t.bad_echoes << ' '
      << t.scans << ' ' << t.downs << ' ' << t.relinks;
  for (const Sample& s : samples) out << ' ' << s.memory << ':' << s.heap << ':' << s.threads << ':' << s.handles;
  out << '\n';
  return out.str();
}

bool ParseReport(const std::string& line, uint32_t* pid, Tally* t, std::vector<Sample>* samples) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word) || word != "ui") return false;
  if (!(in >> *pid >> t->streams >> t->pushes >> t->cut >> t->lost >> t->duplicated >> t->reordered >>
        t->misdelivered >> t->echoes >> t->bad_echoes >> t->scans >> t->downs >> t->relinks)) {
    return false;
  }
  std::string sample;
  while (in >> sample) {
    Sample s;
    unsigned long long memory = 0, heap = 0;
    if (std::sscanf(sample.c_str(), "%llu:%llu:%u:%u", &memory, &heap, &s.threads, &s.handles) != 4) return false;
    s.memory = memory;
    s.heap = heap;
    samples->push_back(s);
  }
  return true;
}

// A UI of the soak: rounds of a stream, an echo and (every fourth) a scan, linking again after
// every loss of the channel, until --seconds have passed. A long UI samples itself and appends
// its report to --report; a short one only has to get through.
TEST(KernelSoakUi, DISABLED_Works) {
  const DWORD lifeMs = static_cast<DWORD>(std::atoi(testing_support::TestArgument("seconds").c_str())) * 1000;
  const DWORD sampleMs = static_cast<DWORD>(std::atoi(testing_support::TestArgument("sample-ms").c_str()));
  const std::string report = testing_support::TestArgument("report");
  const DWORD start = GetTickCount();
  SoakUi soak;
  std::vector<Sample> samples;
  DWORD nextSample = 0;
  bool linked = false;
  for (uint32_t round = 0; GetTickCount() - start < lifeMs; ++round) {
    if (!linked) {
      const bool up = soak.Link();
      linked = !soak.EndRound() && up;
      continue;
    }
    // Each round's pushes carry a filler of their own size: pushes of a stream the service's
    // loss cut short, still on their way, are not taken for this one's.
    soak.Stream(16 + (round % 97) * 41);
    if (!soak.Down()) soak.Echo();
    if (!soak.Down() && round % 4 == 0) soak.Scan();
    // The loss may be told only now, as the round's last messages are handled.
    linked = !soak.EndRound();
    if (sampleMs > 0 && GetTickCount() - start >= nextSample) {
      samples.push_back(OwnSample());
      nextSample += sampleMs;
    }
  }
  const Tally& t = soak.Counts();
  EXPECT_EQ(t.Faults(), 0u) << Report(t, {});
  if (!report.empty()) {
    std::ofstream(report, std::ios::app) << Report(t, samples);
  }
}

// ---- the soak itself ----------------------------------------------------------------------------

class KernelSoak : public KernelUiTest {
 protected:
  // Samples the service (its own figures, in its "Stats" answer) into the current life.
  void SampleService() {
    VeltoEngine::DiagStats stats;
    if (ui_->Stats(&stats)) {
      lives_.back().push_back(Sample{stats.memory_bytes(), stats.heap_bytes(), stats.threads(), stats.handles()});
    }
  }

  // Ends the service (stopped, or killed as a crash would) and starts it again; this UI links
  // again once it is back.
  void Restart(bool kill) {
    if (kill) {
      ASSERT_TRUE(KillKernelService(service_));
    } else {
      ASSERT_TRUE(StopKernelService());
      WaitForSingleObject(service_, kWaitMs);
      CloseHandle(service_);
    }
    service_ = StartKernelServiceProcess(Settings());
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(ui_->PumpUntil([&] { return ui_->Count(WM_KRN_CHANNEL_DOWN) > 0; }));
    ui_->Forget();
    ui_->Manager()->ReInitIPC();
    ASSERT_TRUE(ui_->PumpUntil([&] { return ui_->Count(WM_KRN_CONNECTED) > 0; }));
    WaitSubscribed();
    lives_.emplace_back();
  }

  static std::vector<std::pair<std::string, std::string>> Settings() {
    // Scans that step quickly, and a journal that keeps a bounded tail (what it keeps is no leak).
    return {{"leakrepair.scan_step_ms", "20"}, {"journal.max_entries", "200"}};
  }

  HANDLE service_ = nullptr;
  std::vector<std::vector<Sample>> lives_;
};

TEST_F(KernelSoak, MixedLoadLosesNothingAndNothingGrows) {
  const DWORD seconds = SoakSeconds();
  const DWORD sampleMs = SampleEveryMs(seconds);
  const DWORD restartMs = RestartEveryMs(seconds);
  testing_support::TempDir temp;
  const std::string report = Utf8(temp.File(TEXT("uis.txt")));
  service_ = StartKernelServiceProcess(Settings());
  ASSERT_NE(service_, nullptr);
  Link();
  lives_.emplace_back();

  UiProcesses longUis;
  for (int i = 0; i < kLongUis; ++i) {
    ASSERT_TRUE(longUis.Start("KernelSoakUi.DISABLED_Works", "--seconds=" + std::to_string(seconds) +
                                                                 " --sample-ms=" + std::to_string(sampleMs) +
                                                                 " --report=" + report));
  }
  struct Short {
    std::unique_ptr<UiProcesses> process;
    DWORD killAt;  // 0: lives its life
  };
  std::deque<Short> shorts;
  uint32_t started = 0, killed = 0, shortFailures = 0;
  const std::string shortArgs = "--seconds=" + std::to_string(kShortLifeMs / 1000) + " --sample-ms=0";

  const DWORD start = GetTickCount();
  DWORD nextSample = 0, nextChurn = 0, nextRestart = restartMs;
  bool killNext = true;
  for (DWORD now = 0; now < seconds * 1000; now = GetTickCount() - start) {
    if (now >= nextSample) {
      SampleService();
      nextSample += sampleMs;
    }
    if (now >= nextChurn && now + kShortLifeMs < seconds * 1000) {
      Short s{std::make_unique<UiProcesses>(), ++started % 3 == 0 ? now + 1000 : 0};
      ASSERT_TRUE(s.process->Start("KernelSoakUi.DISABLED_Works", shortArgs));
      shorts.push_back(std::move(s));
      nextChurn += kChurnEveryMs;
    }
    for (Short& s : shorts) {
      if (s.killAt != 0 && now >= s.killAt) {
        s.process->Kill(0);
        s.killAt = 0;
        s.process.reset();
        ++killed;
      }
    }
    // Short UIs that ended are reaped as they go, so this process holds no handles for them.
    while (!shorts.empty() && (shorts.front().process == nullptr || shorts.front().process->Ended(0))) {
      if (shorts.front().process != nullptr && !shorts.front().process->Succeeded(0)) ++shortFailures;
      shorts.pop_front();
    }
    if (now >= nextRestart && now + 5000 < seconds * 1000) {
      Restart(killNext);
      if (HasFatalFailure()) return;
      killNext = !killNext;
      nextRestart += restartMs;
    }
    const DWORD next = std::min({nextSample, nextChurn, nextRestart, seconds * 1000});
    const DWORD after = GetTickCount() - start;
    if (next > after) ui_->PumpUntil([] { return false; }, std::min<DWORD>(next - after, 250));
  }
  EXPECT_TRUE(longUis.AllSucceed(kLongWaitMs));
  for (Short& s : shorts) {
    if (s.process != nullptr && (!s.process->Wait(kLongWaitMs) || !s.process->Succeeded(0))) ++shortFailures;
  }
  EXPECT_EQ(shortFailures, 0u);

  // Every UI but this one has gone: the service holds nothing for them.
  VeltoEngine::DiagAwait onlyThisUi;
  onlyThisUi.set_milliseconds(kLongWaitMs);
  onlyThisUi.set_subscriptions(1);
  onlyThisUi.set_clients(1);
  onlyThisUi.set_held(0);
  onlyThisUi.set_pushing(0);
  onlyThisUi.set_engine_jobs(0);
  EXPECT_TRUE(ui_->AwaitFigures(onlyThisUi));

  // The table.
  std::vector<std::string> rows = {
      "| process | samples | memory MiB | heap MiB | handles | threads | grew |", "|---|---|---|---|---|---|---|"};
  bool grew = false;
  for (size_t i = 0; i < lives_.size(); ++i) {
    const Trend t = TrendOf(lives_[i]);
    const std::string g = Growth(t, static_cast<DWORD>(t.count) * sampleMs, Resident::kJudged);
    grew |= !g.empty();
    rows.push_back(Row("service, life " + std::to_string(i + 1), t, g));
  }
  Tally all;
  std::ifstream uis(report);
  std::string line;
  int reports = 0;
  while (std::getline(uis, line)) {
    uint32_t pid = 0;
    Tally t;
    std::vector<Sample> samples;
    ASSERT_TRUE(ParseReport(line, &pid, &t, &samples)) << line;
    ++reports;
    const Trend trend = TrendOf(samples);
    const std::string g = Growth(trend, static_cast<DWORD>(trend.count) * sampleMs, Resident::kWhereNoHeap);
    grew |= !g.empty();
    rows.push_back(Row("UI " + std::to_string(pid), trend, g));
    for (auto [sum, one] : {std::pair{&all.streams, t.streams}, {&all.pushes, t.pushes}, {&all.cut, t.cut},
                            {&all.lost, t.lost}, {&all.duplicated, t.duplicated}, {&all.reordered, t.reordered},
                            {&all.misdelivered, t.misdelivered}, {&all.echoes, t.echoes},
                            {&all.bad_echoes, t.bad_echoes}, {&all.scans, t.scans}, {&all.downs, t.downs},
                            {&all.relinks, t.relinks}}) {
      *sum += one;
    }
  }
  char totals[512];
  std::snprintf(totals, sizeof(totals),
                "%u s; %d long UIs: %llu streams, %llu pushes checked, %llu streams cut by a restart, %llu echoes, "
                "%llu scans, %llu losses told, %llu relinks; lost %llu, duplicated %llu, reordered %llu, "
                "misdelivered %llu, bad echoes %llu; short UIs: %u started, %u killed; service lives: %zu",
                seconds, reports, static_cast<unsigned long long>(all.streams),
                static_cast<unsigned long long>(all.pushes), static_cast<unsigned long long>(all.cut),
                static_cast<unsigned long long>(all.echoes), static_cast<unsigned long long>(all.scans),
                static_cast<unsigned long long>(all.downs), static_cast<unsigned long long>(all.relinks),
                static_cast<unsigned long long>(all.lost), static_cast<unsigned long long>(all.duplicated),
                static_cast<unsigned long long>(all.reordered), static_cast<unsigned long long>(all.misdelivered),
                static_cast<unsigned long long>(all.bad_echoes), started, killed, lives_.size());
  std::string table;
  for (const std::string& row : rows) table += row + "\n";
  table += "\n" + std::string(totals) + "\n";
  std::printf("[ soak     ]\n%s", table.c_str());
  if (const char* file = std::getenv("VELTO_SOAK_TABLE")) std::ofstream(file, std::ios::app) << table << "\n";

  EXPECT_EQ(reports, kLongUis);
  EXPECT_EQ(all.Faults(), 0u);
  EXPECT_GT(all.pushes, 0u);
  EXPECT_FALSE(grew) << "a process's figures grew (see the table)";
  // The service ends cleanly (and, under LSan, without leaks) in TearDown.
  watchedService_ = service_;
  service_ = nullptr;
}

}  // namespace
