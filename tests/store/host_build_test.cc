// Built as a UI program builds against the library: the public headers, the library and
// nothing else of ours. Every exported class is used across the boundary, from the host's side:
// the singleton, a listener class derived in the host, and the settings object by value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/vt_config.h"
#include "store/listen_data.h"
#include "store/store_mgr.h"

namespace {

std::vector<std::string> g_heard;

class Panel : public Velto_ListenData {
 public:
  Panel(const vt::WChar* name, const char* tag) : Velto_ListenData(name), tag_(tag) {}
  void UpdateSystemConfig() override { g_heard.push_back(tag_); }

 private:
  std::string tag_;
};

TEST(HostBuild, ExportedClassesWorkFromTheHostsSide) {
  CVeltoStoreMgr* manager = CVeltoStoreMgr::GetInstance();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(CVeltoStoreMgr::m_pInstance, manager);
  manager->SetMainFrame(nullptr);
  EXPECT_EQ(manager->GetKernelSafeHandle(), nullptr);
  {
    Panel b(TEXT("b"), "b"), a(TEXT("a"), "a");
    manager->UpdateSystemConfig();
    EXPECT_EQ(g_heard, (std::vector<std::string>{"a", "b"}));
  }
  g_heard.clear();
  manager->UpdateSystemConfig();
  EXPECT_TRUE(g_heard.empty());

  // The settings object: the library's, and one of the host's own, copied both ways.
  VtConfig* shared = manager->GetVtConfig();
  ASSERT_NE(shared, nullptr);
  VtConfig mine(*shared);
  mine.nRunFreq = shared->nRunFreq + 1;
  mine.ProxyHost = TEXT("proxy.example");
  *shared = mine;
  EXPECT_EQ(shared->nRunFreq, mine.nRunFreq);
  EXPECT_EQ(shared->ProxyHost, vt::WString(TEXT("proxy.example")));
  mine.ClearTools();
  EXPECT_EQ(mine.PushTools(TEXT("Host.Tool")), 1);

  EXPECT_EQ(manager->GetPluginItemEnableStatus(12345), 0);
  EXPECT_TRUE(manager->GetPluginItemFilePath(12345).empty());
  CVeltoStoreMgr::DestroyInstance();
  EXPECT_EQ(CVeltoStoreMgr::m_pInstance, nullptr);
}

}  // namespace
