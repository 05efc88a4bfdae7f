#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "settings/vt_config.h"
#include "store/listen_data.h"
#include "store/store_mgr.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/report_capture.h"
#include "tests/support/temp_dir.h"

using namespace win32;
using testing_support::RecordedReport;
using testing_support::ReportCapture;
using testing_support::TempDir;
using vt::WString;

namespace {

// Where the suite keeps its settings: the public documents folder, then the suite's folder.
WString ConfigPath() {
  WCHAR documents[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, SHGFP_TYPE_CURRENT, documents);
  return WString(documents) + TEXT("\\Velto Security\\Tidewell\\3.7.0.0\\config.ini");
}

std::vector<std::string> g_calls;  // UI thread only, as in the library's contract

class Listener : public Velto_ListenData {
 public:
  explicit Listener(const vt::WChar* name, std::string tag = "") : Velto_ListenData(name), tag_(std::move(tag)) {}
  void UpdateSystemConfig() override { g_calls.push_back(tag_.empty() ? vt::Utf16ToUtf8(m_szName) : tag_); }

 private:
  std::string tag_;
};

// Every test starts with no manager and no settings file, and leaves none behind.
class StoreManager : public ::testing::Test {
 protected:
  void SetUp() override {
    CVeltoStoreMgr::DestroyInstance();
    config_ = ConfigPath();
    DeleteFileW(config_.c_str());
    g_calls.clear();
  }
  void TearDown() override {
    CVeltoStoreMgr::DestroyInstance();
    DeleteFileW(config_.c_str());
  }
  std::vector<std::string> UpdateOrder() {
    g_calls.clear();
    CVeltoStoreMgr::GetInstance()->UpdateSystemConfig();
    return g_calls;
  }
  static size_t CountEntry(const std::vector<RecordedReport>& calls, const std::string& entry, DWORD id) {
    size_t n = 0;
    for (const auto& c : calls) n += (c.entry == entry && c.id == id) ? 1 : 0;
    return n;
  }
  WString config_;
};

TEST_F(StoreManager, OneInstanceUntilDestroyed) {
  CVeltoStoreMgr::DestroyInstance();  // none: nothing happens
  CVeltoStoreMgr* a = CVeltoStoreMgr::GetInstance();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(CVeltoStoreMgr::GetInstance(), a);
  EXPECT_EQ(CVeltoStoreMgr::m_pInstance, a);
  EXPECT_EQ(a->GetKernelSafeHandle(), nullptr);
  EXPECT_NE(a->GetVtConfig(), nullptr);
  CVeltoStoreMgr::DestroyInstance();
  EXPECT_EQ(CVeltoStoreMgr::m_pInstance, nullptr);
}

TEST_F(StoreManager, FirstRegistrationUnderANameWins) {
  Listener first(TEXT("same"), "first");
  {
    Listener second(TEXT("same"), "second");
    EXPECT_EQ(UpdateOrder(), std::vector<std::string>{"first"});
  }
  // Destroying the second removed the registration of the name: nobody hears anything now.
  EXPECT_TRUE(UpdateOrder().empty());
}

TEST_F(StoreManager, RegistryOperations) {
  Listener a(TEXT("a"));
  Listener b(TEXT("B"));
  Listener c(TEXT("c"));
  EXPECT_EQ(UpdateOrder(), (std::vector<std::string>{"B", "a", "c"}));  // code-unit order
  CVeltoStoreMgr::GetInstance()->DeleteListenDataItem(TEXT("nobody"));
  EXPECT_EQ(UpdateOrder().size(), 3u);
  CVeltoStoreMgr::GetInstance()->DeleteListenDataItem(TEXT("a"));
  EXPECT_EQ(UpdateOrder(), (std::vector<std::string>{"B", "c"}));
  CVeltoStoreMgr::GetInstance()->AddListenDataItem(TEXT("a"), &a);
  EXPECT_EQ(UpdateOrder(), (std::vector<std::string>{"B", "a", "c"}));
}

TEST_F(StoreManager, NoListenersNoCalls) { EXPECT_TRUE(UpdateOrder().empty()); }

// A listener whose call changes the registry: it records its call, then acts.
class Acting : public Velto_ListenData {
 public:
  Acting(const vt::WChar* name, std::function<void(Acting*)> act) : Velto_ListenData(name), act_(std::move(act)) {}
  void UpdateSystemConfig() override {
    g_calls.push_back(vt::Utf16ToUtf8(m_szName));
    if (act_) act_(this);
  }

 private:
  std::function<void(Acting*)> act_;
};

// A walk covers the listeners registered when it began, in name order, and skips any that are
// unregistered (or destroyed) meanwhile; listeners registered during it wait for the next one.
TEST_F(StoreManager, ListenersMayChangeTheRegistryFromInsideTheirCall) {
  std::unique_ptr<Listener> c(new Listener(TEXT("c")));
  std::unique_ptr<Acting> late;
  Acting* self = new Acting(TEXT("a"), [](Acting* me) { delete me; });  // closes itself
  Acting b(TEXT("b"), [&](Acting*) {
    c.reset();  // destroys a listener that has not been called yet
    if (!late) late.reset(new Acting(TEXT("bb"), nullptr));
  });
  (void)self;
  EXPECT_EQ(UpdateOrder(), (std::vector<std::string>{"a", "b"}));
  // a is gone, c is gone, bb joined during the first walk.
  EXPECT_EQ(UpdateOrder(), (std::vector<std::string>{"b", "bb"}));
}

TEST_F(StoreManager, AListenerReplacedDuringTheWalkIsNotCalledInIt) {
  std::unique_ptr<Listener> y(new Listener(TEXT("y")));
  std::unique_ptr<Listener> replacement;
  Acting x(TEXT("x"), [&](Acting*) {
    if (replacement) return;
    y.reset();
    replacement.reset(new Listener(TEXT("y"), "replacement"));  // the same name, a new listener
  });
  EXPECT_EQ(UpdateOrder(), std::vector<std::string>{"x"});
  EXPECT_EQ(UpdateOrder(), (std::vector<std::string>{"x", "replacement"}));
}

TEST_F(StoreManager, AManagerDestroyedByAListenerEndsTheWalk) {
  Acting a(TEXT("a"), [](Acting*) { CVeltoStoreMgr::DestroyInstance(); });
  Listener b(TEXT("b"));
  CVeltoStoreMgr* manager = CVeltoStoreMgr::GetInstance();
  g_calls.clear();
  manager->UpdateSystemConfig();  // the manager is deleted once the walk has unwound
  EXPECT_EQ(g_calls, std::vector<std::string>{"a"});
  EXPECT_EQ(CVeltoStoreMgr::m_pInstance, nullptr);
}  // a and b unregister from a fresh manager

TEST_F(StoreManager, ANullListenerIsRefused) {
  testing_support::LogCapture log;
  CVeltoStoreMgr::GetInstance()->AddListenDataItem(TEXT("null"), nullptr);
  EXPECT_EQ(log.Count(4, "refused a null listener under the name null"), 1u);
  EXPECT_TRUE(UpdateOrder().empty());
  Listener named(TEXT("null"));  // the name is free
  EXPECT_EQ(UpdateOrder(), std::vector<std::string>{"null"});
}

TEST_F(StoreManager, CopiesRegisterNothingButShareTheName) {
  Listener original(TEXT("orig"));
  {
    Listener copy(original);
    EXPECT_EQ(UpdateOrder(), std::vector<std::string>{"orig"});
    Listener assigned(TEXT("other"));
    assigned = original;  // now named "orig" too; "other" stays registered to `assigned`
    EXPECT_EQ(UpdateOrder(), (std::vector<std::string>{"orig", "orig"}));
    CVeltoStoreMgr::GetInstance()->DeleteListenDataItem(TEXT("other"));
  }
  // The copies' destruction removed "orig": the original no longer hears anything.
  EXPECT_TRUE(UpdateOrder().empty());
}

TEST_F(StoreManager, LongNamesAreCutTo99Characters) {
  const WString long_name(150, u'n');
  Listener listener(long_name.c_str());
  EXPECT_EQ(WString(listener.m_szName), WString(99, u'n'));
  EXPECT_EQ(UpdateOrder().size(), 1u);
  CVeltoStoreMgr::GetInstance()->DeleteListenDataItem(long_name);  // not the registered name
  EXPECT_EQ(UpdateOrder().size(), 1u);
  CVeltoStoreMgr::GetInstance()->DeleteListenDataItem(WString(99, u'n'));
  EXPECT_TRUE(UpdateOrder().empty());
}

TEST_F(StoreManager, ListenerOutlivingTheManagerBuildsAFreshOne) {
  auto* listener = new Listener(TEXT("late"));
  CVeltoStoreMgr::DestroyInstance();
  EXPECT_EQ(CVeltoStoreMgr::m_pInstance, nullptr);
  delete listener;  // goes through GetInstance
  EXPECT_NE(CVeltoStoreMgr::m_pInstance, nullptr);
}

TEST_F(StoreManager, FreshManagerReloadsSettingsButDoesNotRestartReports) {
  CVeltoStoreMgr::GetInstance();  // the report library is started by now, in any case
  TempDir::WriteBytes(config_, "[vtconfig]\nnRunFreq=7\nbAutoRun=1\n");
  ReportCapture reports;
  CVeltoStoreMgr::DestroyInstance();
  EXPECT_EQ(CVeltoStoreMgr::GetInstance()->GetVtConfig()->nRunFreq, 7);
  const auto calls = reports.Calls();
  size_t starts = 0;
  for (const auto& c : calls) starts += c.entry == "Start" ? 1 : 0;
  EXPECT_EQ(starts, 0u);
}

TEST_F(StoreManager, AutoRunReportedOncePerConstructionAndNeverWhenOff) {
  struct Case { const char* ini; size_t reports; };
  const Case cases[] = {{"[vtconfig]\nbAutoRun=1\n", 1}, {"[vtconfig]\nbAutoRun=0\n", 0},
                        {"", 1} /* default is on */, {"[vtconfig]\nbAutoRun=5\n", 1}};
  for (const Case& c : cases) {
    CVeltoStoreMgr::DestroyInstance();
    TempDir::WriteBytes(config_, c.ini);
    ReportCapture reports;
    CVeltoStoreMgr::GetInstance();
    CVeltoStoreMgr::GetInstance();
    const auto calls = reports.Calls();
    EXPECT_EQ(CountEntry(calls, "RD_W", 0x5000007), c.reports) << c.ini;
    EXPECT_EQ(calls.size(), c.reports) << c.ini;
  }
}

TEST_F(StoreManager, ReportMembersPassStraightThrough) {
  CVeltoStoreMgr* m = CVeltoStoreMgr::GetInstance();
  ReportCapture reports;
  EXPECT_EQ(m->ReportStateEx(1, TEXT("state")), 1);
  EXPECT_EQ(m->ReportState(2, 20), 1);
  EXPECT_EQ(m->ReportValueEx(3, TEXT("value")), 1);
  EXPECT_EQ(m->ReportValue(4, 40), 1);
  EXPECT_EQ(m->ReportIncCount(5, 50), 1);
  EXPECT_EQ(m->ReportIncCount(6), 1);
  const auto calls = reports.Calls();
  ASSERT_EQ(calls.size(), 6u);
  const struct { const char* entry; DWORD id; DWORD value; const char* text; } expected[] = {
      {"RD_WS", 1, 0, "state"}, {"RD_WW", 2, 20, ""}, {"RD_WS", 3, 0, "value"},
      {"RD_WW", 4, 40, ""},     {"RD_WW", 5, 50, ""}, {"RD_W", 6, 0, ""}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(calls[i].entry, expected[i].entry) << i;
    EXPECT_EQ(calls[i].id, expected[i].id) << i;
    EXPECT_EQ(calls[i].value, expected[i].value) << i;
    EXPECT_EQ(calls[i].text, expected[i].text) << i;
    EXPECT_EQ(calls[i].reserved, 0) << i;
  }
}

}  // namespace

// ---- the report library's start and stop, seen from a process of its own ----------------

namespace {

// The child: builds, destroys and rebuilds the manager, then ends the process with one still
// alive, so that the library is unloaded with it.
TEST(ReportLifecycleChild, DISABLED_BuildDestroyRebuild) {
  ReportSetFile(vt::Utf8ToUtf16(testing_support::TestArgument("velto_report_file")).c_str());
  CVeltoStoreMgr::GetInstance();
  CVeltoStoreMgr::DestroyInstance();
  CVeltoStoreMgr::GetInstance();
  CVeltoStoreMgr::DestroyInstance();
  CVeltoStoreMgr::GetInstance();
  std::exit(0);
}

size_t CountLines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ReportLifecycle, StartsOnceAndStopsOnceAtUnloadInAProcess) {
  TempDir dir;
  const WString records = dir.File(TEXT("reports.log"));
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(testing_support::StartChildTest("ReportLifecycleChild.DISABLED_BuildDestroyRebuild",
                                              "--velto_report_file=" + vt::Utf16ToUtf8(records), &child));
  ASSERT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  EXPECT_EQ(code, 0u);
  std::string text;
  ASSERT_TRUE(TempDir::ReadBytes(records, &text));
  EXPECT_EQ(CountLines(text, "] Start "), 1u) << text;
  EXPECT_EQ(CountLines(text, "] Stop "), 1u) << text;
  EXPECT_LT(text.find("] Start "), text.find("] Stop "));
}

}  // namespace
