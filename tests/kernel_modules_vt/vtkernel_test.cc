// The VTKERNEL module end to end: the service runs as its own process, with its autostart place
// pointed at the test's own; this program is the UI that asks.
#include <gtest/gtest.h>

#include "tests/kernel_modules_vt/vtkernel_support.h"
#include "tests/support/child_process.h"

using namespace win32;
using namespace module_test;

namespace {

// Started by the service in the tests below: leaves a file to show that it ran.
TEST(VtKernelChild, DISABLED_WriteMarker) {
  // Reached only through the flags MarkerParameters passes; with no marker there is nowhere to
  // write, so the test fails instead.
  const std::string marker = testing_support::TestArgument("marker");
  ASSERT_FALSE(marker.empty());
  // Only the file's existence is looked for by the tests that start this program, not its content.
  testing_support::TempDir::WriteBytes(vt::Utf8ToUtf16(marker), "ran");
}

TEST_F(VtKernelModule, AutoRunSwitchesTheUisStartAtLogInOnAndOff) {
  // Subscribed first: without it the service cannot tell which program the UI is, as
  // AutoRunNeedsToKnowTheUisProgram shows.
  ASSERT_TRUE(client_->Subscribe());
  std::string entry;
  for (uint32_t on : {1u, 7u}) {  // any value but 0 is on; switching on twice keeps one entry
    // The first word must be 0 and the second is the switch; after each round the place holds one
    // entry, naming this program.
    const auto result = Send(TEXT("com_ui_autorun"), Words(0, on));
    EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_DONE) << result.reason();
    ASSERT_TRUE(place_->Entry(&entry));
    EXPECT_EQ(entry, AutoStartPlace::EntryFor(ThisProgram()));
  }
  for (int round = 0; round < 2; ++round) {  // off twice: no entry is no failure
    const auto result = Send(TEXT("com_ui_autorun"), Words(0, 0));
    EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_DONE) << result.reason();
    EXPECT_FALSE(place_->Entry(&entry));
  }
}

TEST_F(VtKernelModule, AutoRunNeedsToKnowTheUisProgram) {
  // Without a subscription the service has not tied the connection to a process.
  const auto result = Send(TEXT("com_ui_autorun"), Words(0, 1));
  // A failure that is not a refusal: the UI may ask, but the service cannot carry the request out.
  EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_FAILED);
  EXPECT_FALSE(result.refused());
  std::string entry;
  EXPECT_FALSE(place_->Entry(&entry));
}

TEST_F(VtKernelModule, RestartAndExitArePushedToTheUiThatAsked) {
  // Pushes go to a subscribed UI only, so the subscription comes first.
  ASSERT_TRUE(client_->Subscribe());
  struct Case {
    const vt::WChar* command;
    std::string payload;
    const char* pushed;
    bool restart;
  };
  // Restart takes the words 2, 1 and exit takes 1, 1; each must push exactly one message back to
  // this UI, and the restart field tells the two apart.
  const Case cases[] = {{TEXT("com_ui_restartwindow"), Words(2, 1), "RestartWindow", true},
                        {TEXT("com_ui_exitwindow"), Words(1, 1), "ExitWindow", false}};
  for (const Case& c : cases) {
    const auto result = Send(c.command, c.payload);
    EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_DONE) << result.reason();
    // The push comes through the subscription's callback and may arrive after the answer, so it is
    // waited for rather than read at once.
    ASSERT_TRUE(client_->WaitForPushes([&](const std::vector<Received>& pushes) { return CountOf(pushes, c.pushed) > 0; }));
    const auto pushed = client_->PushesOf(c.pushed);
    // Exactly one, because the inbox keeps every push and each command is sent once here.
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].source, "VTKERNEL");
    EXPECT_EQ(pushed[0].target, OwnUiName());
    VeltoEngine::VtKernelWindowRequest request;
    ASSERT_TRUE(request.ParseFromString(pushed[0].payload));
    EXPECT_EQ(request.restart(), c.restart);
  }
}

TEST_F(VtKernelModule, RestartWithoutASubscriptionFails) {
  // Without Subscribe there is no UI to push to, and the reason says so.
  const auto result = Send(TEXT("com_ui_restartwindow"), Words(2, 1));
  EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_FAILED);
  EXPECT_NE(result.reason().find("no subscription"), std::string::npos) << result.reason();
}

TEST_F(VtKernelModule, ShellExecuteStartsTheProgramForAUiOfTheServicesUser) {
  const vt::WString marker = temp_.File(TEXT("ran.txt"));
  // Posted, as the library posts it, then sent, which is answered.
  ASSERT_TRUE(client_->Post(kVtKernel, TEXT("com_ui_shellexecute"), ShellPayload(ThisProgram(), MarkerParameters(marker))));
  EXPECT_TRUE(WaitForFile(marker));
  const vt::WString second = temp_.File(TEXT("ran-again.txt"));
  const auto result = Send(TEXT("com_ui_shellexecute"), ShellPayload(ThisProgram(), MarkerParameters(second)));
  EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_DONE) << result.reason();
  // ShellExecute reports success as a value above 32 and failure as 32 or less; shell_result
  // carries that value.
  EXPECT_GT(result.shell_result(), 32u);
  EXPECT_TRUE(WaitForFile(second));
}

TEST_F(VtKernelModule, AProgramThatCannotStartIsAFailure) {
  // The path names a file in the test's temporary folder that is never written, so nothing can be
  // started.
  const auto result = Send(TEXT("com_ui_shellexecute"), ShellPayload(temp_.File(TEXT("no-such-program")), TEXT("")));
  EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_FAILED);
  EXPECT_LE(result.shell_result(), 32u);
}

// Each is answered as a failure with its reason, logged, and nothing is done.
TEST_F(VtKernelModule, MalformedPayloadsAreRefusedWithAReason) {
  // Subscribed so that a restart or exit accepted by mistake would show up as a push, which the
  // checks after the loop look for.
  ASSERT_TRUE(client_->Subscribe());
  const vt::WString marker = temp_.File(TEXT("must-not-run.txt"));
  const vt::WString program = ThisProgram();
  const vt::WString parameters = MarkerParameters(marker);
  struct Case {
    const vt::WChar* command;
    std::string payload;
    const char* reason;
  };
  // Autorun, restart and exit take exactly 8 bytes; shell execute takes 8 + 2 × (260 + 1024) =
  // 2576. A string of 260 'a' or 1024 'b' fills its field completely, so ShellPayload writes no
  // terminator into it.
  const Case cases[] = {
      {TEXT("com_ui_autorun"), "", "0 bytes, not 8"},
      {TEXT("com_ui_autorun"), Words(0, 1).substr(0, 7), "7 bytes, not 8"},
      {TEXT("com_ui_autorun"), Words(0, 1) + "x", "9 bytes, not 8"},
      {TEXT("com_ui_autorun"), Words(1, 1), "the first word is 1, not 0"},
      {TEXT("com_ui_restartwindow"), Words(2, 0), "the words are 2, 0, not 2, 1"},
      {TEXT("com_ui_restartwindow"), Words(1, 1), "the words are 1, 1, not 2, 1"},
      {TEXT("com_ui_exitwindow"), Words(2, 1), "the words are 2, 1, not 1, 1"},
      {TEXT("com_ui_exitwindow"), "", "0 bytes, not 8"},
      {TEXT("com_ui_shellexecute"), ShellPayload(program, parameters).substr(0, 2575), "2575 bytes, not 2576"},
      {TEXT("com_ui_shellexecute"), ShellPayload(program, parameters) + "x", "2577 bytes, not 2576"},
      {TEXT("com_ui_shellexecute"), ShellPayload(program, parameters, 0), "does not begin with the words 1, 1"},
      {TEXT("com_ui_shellexecute"), ShellPayload(vt::WString(260, 'a'), parameters), "program field has no terminator"},
      {TEXT("com_ui_shellexecute"), ShellPayload(program, vt::WString(1024, 'b')), "parameters field has no terminator"},
      {TEXT("com_ui_shellexecute"), ShellPayload(TEXT(""), parameters), "no program is named"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Counted before each send, so exactly one new log line must carry this reason, whatever
    // earlier cases logged.
    const size_t logged = ServiceLogCount(c.reason);
    const auto result = Send(c.command, c.payload);
    EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_FAILED);
    // A malformed payload fails with its reason but is not a refusal; refused is what a UI of
    // another user gets.
    EXPECT_FALSE(result.refused());
    EXPECT_NE(result.reason().find(c.reason), std::string::npos) << result.reason();
    EXPECT_EQ(ServiceLogCount(c.reason), logged + 1);
  }
  // Nothing took effect: no autostart entry, no restart or exit push, and the program never wrote
  // its marker.
  std::string entry;
  EXPECT_FALSE(place_->Entry(&entry));
  EXPECT_TRUE(client_->PushesOf("RestartWindow").empty());
  EXPECT_TRUE(client_->PushesOf("ExitWindow").empty());
  EXPECT_FALSE(FileExists(marker));
}

}  // namespace
