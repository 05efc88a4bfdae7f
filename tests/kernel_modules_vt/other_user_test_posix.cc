// A UI of another user than the service's is refused what acts on the machine. The client runs
// as its own process under the user nobody (65534), started as that user
// (the tests run as root); the service runs as this program's user.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "tests/kernel_modules_vt/vtkernel_support.h"
#include "tests/support/child_process.h"
#include "tests/support/other_user_posix.h"

using namespace module_test;
using testing_support::CanActAsAnotherUser;
using testing_support::StartTestAsNobody;
using testing_support::WaitForChild;

namespace {

// The other user's part: both requests must come back refused. With --nondumpable=1 it first
// makes itself non-dumpable, which any process may do and which gives most of its /proc
// entries to root: the service must still see the user it runs as.
TEST(VtKernelOtherUser, DISABLED_AsksAsAnotherUser) {
  ASSERT_EQ(geteuid(), testing_support::kNobody);
  const bool nondumpable = testing_support::TestArgument("nondumpable") == "1";
  if (nondumpable) {
    ASSERT_EQ(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0), 0);
  }
  {
    ServiceClient client;
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Subscribe());
    const vt::WString marker = vt::Utf8ToUtf16(testing_support::TestArgument("marker"));
    VeltoEngine::VtKernelResult result;
    ASSERT_TRUE(ResultOf(client.Send(kVtKernel, TEXT("com_ui_shellexecute"), ShellPayload(ThisProgram(), MarkerParameters(marker))),
                         "com_ui_shellexecute", &result));
    EXPECT_TRUE(result.refused());
    EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_FAILED);
    result.Clear();
    ASSERT_TRUE(ResultOf(client.Send(kVtKernel, TEXT("com_ui_autorun"), Words(0, 1)), "com_ui_autorun", &result));
    EXPECT_TRUE(result.refused());
  }
  // The leak checker at exit needs to look at this process again.
  if (nondumpable) prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

// Runs the part above as nobody; its exit code.
int RunAsNobody(const std::string& marker, bool nondumpable) {
  return WaitForChild(StartTestAsNobody("VtKernelOtherUser.DISABLED_AsksAsAnotherUser",
                                        {"--marker=" + marker, std::string("--nondumpable=") + (nondumpable ? "1" : "0")}));
}

TEST_F(VtKernelModule, AUiOfAnotherUserIsRefusedWithALogLine) {
  if (!CanActAsAnotherUser()) GTEST_SKIP() << "running a client as another user needs root";
  for (bool nondumpable : {false, true}) {
    SCOPED_TRACE(nondumpable ? "non-dumpable client" : "plain client");
    const vt::WString marker = temp_.File(nondumpable ? TEXT("nondumpable-ran.txt") : TEXT("plain-ran.txt"));
    const size_t refusedShell = ServiceLogCount("refused \"com_ui_shellexecute\"");
    const size_t refusedAutoRun = ServiceLogCount("refused \"com_ui_autorun\"");
    EXPECT_EQ(RunAsNobody(vt::Utf16ToUtf8(marker), nondumpable), 0);
    EXPECT_EQ(ServiceLogCount("refused \"com_ui_shellexecute\""), refusedShell + 1);
    EXPECT_EQ(ServiceLogCount("refused \"com_ui_autorun\""), refusedAutoRun + 1);
    // Refused before anything was started or written: nothing can still come.
    EXPECT_FALSE(FileExists(marker));
    std::string entry;
    EXPECT_FALSE(place_->Entry(&entry));
  }
}

}  // namespace
