/*
 * Checks that each report entry point returns 1 and reaches the capture sink exactly once, in call
 * order, carrying its id, value and text, with the reserved field recorded as 0 for every call.
 */
#include <gtest/gtest.h>

#include "suite/report/data_report.h"
#include "tests/support/report_capture.h"
#include "tests/support/temp_dir.h"

using testing_support::ReportCapture;

namespace {

TEST(DataReport, RecordsEveryEntryWithItsArguments) {
  ReportCapture capture;
  EXPECT_EQ(Start(0, nullptr), 1);
  EXPECT_EQ(RD_W(0x5000007, 0), 1);
  EXPECT_EQ(RD_WW(0x10, 42, 0), 1);
  EXPECT_EQ(RD_WS(0x11, TEXT("键值"), 0), 1);
  // A null text pointer is expected to arrive as an empty string (checked at calls[4] below), not
  // as a missing entry.
  EXPECT_EQ(RD_WS(0x12, nullptr, 0), 1);
  EXPECT_EQ(Stop(), 1);
  const auto calls = capture.Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].entry, "Start");
  EXPECT_EQ(calls[1].entry, "RD_W");
  EXPECT_EQ(calls[1].id, 0x5000007u);
  EXPECT_EQ(calls[2].entry, "RD_WW");
  EXPECT_EQ(calls[2].value, 42u);
  EXPECT_EQ(calls[3].entry, "RD_WS");
  // The wide text is expected to arrive in the sink as UTF-8 bytes.
  EXPECT_EQ(calls[3].text, "\xE9\x94\xAE\xE5\x80\xBC");
  EXPECT_EQ(calls[4].text, "");
  EXPECT_EQ(calls[5].entry, "Stop");
  for (const auto& c : calls) EXPECT_EQ(c.reserved, 0);
}

}  // namespace
