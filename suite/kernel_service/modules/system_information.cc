// "SystemInformation": the machine's static facts, its figures now, and its network flow, each
// pushed to the sender's subscription (and answered when sent). Payloads are EngineMessages.proto's
// Info* messages.
//
// The CPU load and the network flow are rates: they need two samples. A sample kept from the
// last request serves as the first when it is between 0.2 and 30 s old (a UI that polls gets its
// answer at once, measured over its own polling interval); otherwise the job takes one, waits
// 500 ms on the module's stop signal and takes the second. Each request runs on a thread of the
// module's WorkGroup, never on a request worker.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/EngineMessages.pb.h"
#include "suite/kernel_service/engine_job.h"
#include "suite/kernel_service/module.h"
#include "suite/kernel_service/probes/system_probe.h"
#include "suite/kernel_service/work_group.h"
#include "suite/log/log.h"

namespace kernel {
namespace {

const vt::WString kName = TEXT("SystemInformation");
constexpr auto kSampleGap = std::chrono::milliseconds(500);
constexpr auto kKeptAtLeast = std::chrono::milliseconds(200);
constexpr auto kKeptAtMost = std::chrono::seconds(30);

// The last sample of a counter, to measure the next rate from.
template <class Sample>
class SampleKeeper {
 public:
  // Two samples of `take`, `earlier` before `later`, and the time between them; false when the
  // module stopped while waiting for the second.
  bool Pair(const std::function<Sample()>& take, const StopSignal& stop, Sample* earlier, Sample* later,
            uint32_t* gapMs) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point earlierTime;
    bool kept = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      const auto age = Clock::now() - m_time;
      if (m_bHave && age >= kKeptAtLeast && age <= kKeptAtMost) {
        *earlier = m_sample;
        earlierTime = m_time;
        kept = true;
      }
    }
    if (!kept) {
      *earlier = take();
      earlierTime = Clock::now();
      if (stop.WaitFor(kSampleGap)) return false;
    }
    *later = take();
    const Clock::time_point laterTime = Clock::now();
    *gapMs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(laterTime - earlierTime).count());
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_bHave || laterTime > m_time) {
      m_sample = *later;
      m_time = laterTime;
      m_bHave = true;
    }
    return true;
  }

 private:
  std::mutex m_lock;
  bool m_bHave = false;
  Sample m_sample{};
  std::chrono::steady_clock::time_point m_time{};
};

void FillDisk(const probe::DiskSpace& disk, VeltoEngine::InfoDisk* out) {
  out->set_name(disk.name);
  out->set_mount(disk.mount);
  out->set_file_system(disk.fileSystem);
  out->set_total_bytes(disk.totalBytes);
  out->set_free_bytes(disk.freeBytes);
}

using Counters = std::map<std::string, probe::InterfaceCounters>;

Counters TakeCounters() {
  Counters counters;
  for (const probe::InterfaceCounters& one : probe::ReadInterfaceCounters()) counters[one.name] = one;
  return counters;
}

probe::CpuTimes TakeCpuTimes() {
  probe::CpuTimes times;
  probe::ReadCpuTimes(&times);
  return times;
}

// Bytes per second between two counter readings; a counter that went back (the interface was
// reset) gives no rate.
uint64_t Rate(uint64_t earlier, uint64_t later, uint32_t gapMs) {
  if (later < earlier || gapMs == 0) return 0;
  return (later - earlier) * 1000 / gapMs;
}

class SystemInformation : public Module {
 public:
  vt::WString Name() const override { return kName; }
  void Stop() override { m_work.Stop(); }

  void OnMessage(const Message& message) override {
    const vt::WString& command = message.command;
    std::function<void(const Message&, const StopSignal&)> job;
    if (command == TEXT("SysInfoStatic")) {
      job = [](const Message& m, const StopSignal&) { PushAndAnswer(kName, m, m.command, Serialized(StaticInfo())); };
    } else if (command == TEXT("SysInfoDynamic")) {
      job = [this](const Message& m, const StopSignal& stop) {
        VeltoEngine::InfoDynamic info;
        if (DynamicInfo(stop, &info)) PushAndAnswer(kName, m, m.command, Serialized(info));
      };
    } else if (command == TEXT("SysFlowMonitor")) {
      job = [this](const Message& m, const StopSignal& stop) {
        VeltoEngine::InfoNetFlow flow;
        if (NetFlow(stop, &flow)) PushAndAnswer(kName, m, m.command, Serialized(flow));
      };
    } else {
      LogUnknownCommand(kName, message);
      return;
    }
    IgnorePayload(kName, message);
    if (!m_work.Run([job, message](const StopSignal& stop) { job(message, stop); })) {
      WriteLog("SystemInformation::OnMessage", __LINE__, 4, TEXT("[TidewellSvc] SystemInformation: stopping, \"%s\" not served"),
               command.c_str());
    }
  }

 private:
  static VeltoEngine::InfoStatic StaticInfo() {
    const probe::StaticFacts facts = probe::ReadStaticFacts();
    VeltoEngine::InfoStatic info;
    info.set_os_name(facts.osName);
    info.set_os_version(facts.osVersion);
    info.set_architecture(facts.architecture);
    info.set_machine_name(facts.machineName);
    info.set_cpu_model(facts.cpuModel);
    info.set_logical_cores(facts.logicalCores);
    info.set_memory_total_bytes(facts.memoryTotalBytes);
    for (const probe::DiskSpace& disk : probe::ReadDisks()) FillDisk(disk, info.add_disks());
    if (!facts.runtime.empty()) info.set_runtime(facts.runtime);
    return info;
  }

  bool DynamicInfo(const StopSignal& stop, VeltoEngine::InfoDynamic* info) {
    probe::CpuTimes earlier, later;
    uint32_t gapMs = 0;
    if (!m_cpu.Pair(TakeCpuTimes, stop, &earlier, &later, &gapMs)) return false;
    const uint64_t total = later.total > earlier.total ? later.total - earlier.total : 0;
    const uint64_t busy = later.busy > earlier.busy ? later.busy - earlier.busy : 0;
    info->set_cpu_load_percent(total == 0 ? 0.0 : 100.0 * static_cast<double>(std::min(busy, total)) / static_cast<double>(total));
    info->set_sample_ms(gapMs);
    const probe::MemoryFigures memory = probe::ReadMemory();
    info->set_memory_total_bytes(memory.totalBytes);
    info->set_memory_used_bytes(memory.totalBytes - memory.availableBytes);
    for (const probe::DiskSpace& disk : probe::ReadDisks()) FillDisk(disk, info->add_disks());
    info->set_process_count(probe::CountProcesses());
    info->set_uptime_seconds(probe::UptimeMilliseconds() / 1000);
    return true;
  }

  bool NetFlow(const StopSignal& stop, VeltoEngine::InfoNetFlow* flow) {
    Counters earlier, later;
    uint32_t gapMs = 0;
    if (!m_net.Pair(TakeCounters, stop, &earlier, &later, &gapMs)) return false;
    flow->set_sample_ms(gapMs);
    for (const auto& pair : later) {
      const probe::InterfaceCounters& now = pair.second;
      auto before = earlier.find(pair.first);
      VeltoEngine::InfoInterfaceFlow* out = flow->add_interfaces();
      out->set_name(now.name);
      out->set_bytes_in_total(now.bytesIn);
      out->set_bytes_out_total(now.bytesOut);
      // An interface that came up between the samples has no rate yet.
      out->set_bytes_in_per_second(before != earlier.end() ? Rate(before->second.bytesIn, now.bytesIn, gapMs) : 0);
      out->set_bytes_out_per_second(before != earlier.end() ? Rate(before->second.bytesOut, now.bytesOut, gapMs) : 0);
    }
    return true;
  }

  SampleKeeper<probe::CpuTimes> m_cpu;
  SampleKeeper<Counters> m_net;
  WorkGroup m_work;  // last: its end joins the jobs before what they use goes
};

}  // namespace
}  // namespace kernel

using kernel::SystemInformation;
VELTO_KERNEL_MODULE(SystemInformation)
