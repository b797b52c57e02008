// What several test files share: the limit for a child that should be quick,
// and the fixture of the tests that apply to Windows only.
#pragma once

#include <race/support/os.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace race::testing {

// How long a test waits for a child that should be quick: far beyond what it
// needs, also on a loaded machine and under Wine, so that only a hang
// reaches it.
inline constexpr std::chrono::milliseconds generous_limit{20000};

// Skips the test outside the Windows build.
class WindowsOnly : public ::testing::Test {
protected:
  void SetUp() override {
    if (!platform_is_windows()) {
      GTEST_SKIP() << "Windows only";
    }
  }
};

} // namespace race::testing
