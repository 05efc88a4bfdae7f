// System information: the static facts and the dynamic figures, asked once.
#include "apps/velto/engine_watch.h"
#include "protocol/EngineMessages.pb.h"

namespace velto {
namespace {

// Asks for the static facts and the dynamic figures once each, and finishes when both have parsed.
class SystemInformation : public EngineWatch {
 public:
  std::string Title() const override { return "system information"; }
  std::string Module() const override { return "SystemInformation"; }
  void Start(CVeltoStoreMgr& store) override {
    store.DoGetStaticSystemInfo();
    store.DoGetDynamicSystemInfo();
  }

  void OnMessage(const std::string& command, const std::string& payload) override {
    if (command == "SysInfoStatic") {
      // The flag takes the parse result, so a bad payload leaves this half missing.
      m_bStatic = m_static.ParseFromString(payload);
    } else if (command == "SysInfoDynamic") {
      m_bDynamic = m_dynamic.ParseFromString(payload);
    }
    // Progress reads 0 until either answer has parsed and 50 after one; the step text depends only
    // on whether the static facts are in.
    if (!Done()) Progress(m_bStatic || m_bDynamic ? 50 : 0, m_bStatic ? "measuring the load" : "reading the machine");
    // Finish runs only once, after both halves, and shows the machine and OS names.
    if (m_bStatic && m_bDynamic && !Done()) Finish(m_static.machine_name() + ", " + m_static.os_name());
  }

  void Summarize(std::vector<SummaryRow>* rows) const override {
    // The dynamic figures alone produce no rows, because every row needs the static facts.
    if (!m_bStatic) {
      rows->push_back({"System", "no answer", ""});
      return;
    }
    rows->push_back({"System", m_static.os_name() + " (" + m_static.os_version() + "), " + m_static.machine_name(), ""});
    // The CPU load is truncated to an int, so 37.9 shows as "37% busy"; without dynamic figures
    // the load is left out.
    rows->push_back({"CPU", m_static.cpu_model() + ", " + std::to_string(m_static.logical_cores()) + " logical cores" +
                                (m_bDynamic ? ", " + std::to_string(static_cast<int>(m_dynamic.cpu_load_percent())) + "% busy" : ""),
                     ""});
    rows->push_back({"Memory", (m_bDynamic ? Bytes(m_dynamic.memory_used_bytes()) + " used of " : std::string()) +
                                   Bytes(m_static.memory_total_bytes()),
                     ""});
    // One row per disk listed in the static facts.
    for (const auto& disk : m_static.disks()) {
      rows->push_back({"Disk " + disk.mount(), Bytes(disk.free_bytes()) + " free of " + Bytes(disk.total_bytes()), ""});
    }
  }

  nlohmann::json Json() const override {
    nlohmann::json json;
    if (m_bStatic) json["static"] = ToJson(m_static);
    if (m_bDynamic) json["dynamic"] = ToJson(m_dynamic);
    json["outcome_text"] = Outcome();
    return json;
  }

 private:
  VeltoEngine::InfoStatic m_static;
  VeltoEngine::InfoDynamic m_dynamic;
  bool m_bStatic = false;
  bool m_bDynamic = false;
};

}  // namespace

std::unique_ptr<EngineWatch> WatchSystemInformation() { return std::unique_ptr<EngineWatch>(new SystemInformation); }

}  // namespace velto
