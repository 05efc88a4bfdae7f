// What the VTKERNEL tests share: the service started with a fresh autostart place, a client on
// it, the payloads the library sends, and this program as the program to start (its disabled
// test VtKernelChild.DISABLED_WriteMarker writes the file --marker names).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/EngineMessages.pb.h"
#include "tests/kernel_modules_vt/autostart_place.h"
#include "tests/kernel_modules_vt/service_client.h"
#include "tests/support/temp_dir.h"

namespace module_test {

const vt::WString kVtKernel = TEXT("VTKERNEL");

inline std::string Word(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return bytes;
}

inline std::string Words(uint32_t first, uint32_t second) { return Word(first) + Word(second); }

// The 2576-byte shell execution payload, fields filled as given (units beyond a field's end are
// not written: a caller may leave out the terminator on purpose).
inline std::string ShellPayload(const vt::WString& file, const vt::WString& parameters, uint32_t first = 1) {
  std::string bytes = Words(first, 1) + std::string(2 * (260 + 1024), '\0');
  auto put = [&bytes](size_t offset, size_t units, const vt::WString& text) {
    for (size_t i = 0; i < text.size() && i < units; ++i) {
      bytes[offset + 2 * i] = static_cast<char>(static_cast<uint16_t>(text[i]) & 0xFF);
      bytes[offset + 2 * i + 1] = static_cast<char>(static_cast<uint16_t>(text[i]) >> 8);
    }
  };
  put(8, 260, file);
  put(8 + 520, 1024, parameters);
  return bytes;
}

inline vt::WString ThisProgram() {
  using namespace win32;  // MAX_PATH is a macro on windows
  WCHAR path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// The parameters with which this program writes `marker` and ends.
inline vt::WString MarkerParameters(const vt::WString& marker) {
  return TEXT("--gtest_brief=1 --gtest_also_run_disabled_tests --gtest_filter=VtKernelChild.DISABLED_WriteMarker "
              "\"--marker=") +
         marker + TEXT("\"");
}

// The one answer to a sent command, as a VtKernelResult.
inline bool ResultOf(const std::vector<Received>& answers, const std::string& command,
                     VeltoEngine::VtKernelResult* result) {
  return answers.size() == 1 && answers[0].command == command && answers[0].source == "VTKERNEL" &&
         result->ParseFromString(answers[0].payload);
}

class VtKernelModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kernel_test::StopKernelService());
    place_.reset(new AutoStartPlace);
    ASSERT_TRUE(kernel_test::StartKernelService({{"vtkernel.autostart", place_->Setting()}}));
    client_.reset(new ServiceClient);
    ASSERT_TRUE(client_->Connected());
  }
  void TearDown() override {
    client_.reset();
    EXPECT_TRUE(kernel_test::StopKernelService());
    place_.reset();
  }

  VeltoEngine::VtKernelResult Send(const vt::WString& command, const std::string& payload) {
    VeltoEngine::VtKernelResult result;
    EXPECT_TRUE(ResultOf(client_->Send(kVtKernel, command, payload), Utf8(command), &result)) << Utf8(command);
    return result;
  }

  std::unique_ptr<AutoStartPlace> place_;
  std::unique_ptr<ServiceClient> client_;
  testing_support::TempDir temp_;
};

}  // namespace module_test
