// A run of the observed race program against the fake tool, in a temporary
// folder of its own: the command, and a check that the run left no tool
// process and no file behind.
#pragma once

#include "temp_dir.hpp"
#include "test_paths.hpp"

#include <race/support/fs.hpp>
#include <race/support/process.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace race {

class ObservedFakeRun : public ::testing::Test {
protected:
  testing::TempDir temp_;
  testing::TempDir locks_;

  // The observed program with the arguments, the fake tool playing the
  // scenario.
  Command observed_with(const std::string &scenario, const std::vector<std::string> &args) {
    Command command(build::observed_with_fake_exe);
    for (const std::string &arg : args) {
      command.arg(arg);
    }
    command.set_stdio(Stdio::null, Stdio::pipe, Stdio::pipe);
    const std::string temp = path_to_utf8(temp_.path());
    command.set_env("TMPDIR", temp).set_env("TMP", temp).set_env("TEMP", temp);
    command.set_env("FAKE_VESK_SCENARIO", scenario);
    command.set_env("FAKE_VESK_LOCKS", path_to_utf8(locks_.path()));
    return command;
  }

  // Every fake tool process holds a lock file while it lives; the run's
  // temporary folder must be empty. Waits up to 5 s for both.
  bool nothing_left_behind() {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      bool alive = false;
      for (const auto &entry : fs::directory_iterator(locks_.path())) {
        alive = alive || !FileLock::try_acquire(entry.path());
      }
      if (!alive && fs::is_empty(temp_.path())) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
};

} // namespace race
