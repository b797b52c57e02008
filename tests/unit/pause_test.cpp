// Pausing a child from another thread: the child and what it started in its
// group or job stop making progress until they are resumed, a paused child
// can still be killed or interrupted, and nothing is paused once reaped.
#include "child_commands.hpp"

#include <race/case/stream.hpp>
#include <race/case/tool.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>
#include <race/support/stdio.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace race::testing {
namespace {

using namespace std::chrono_literals;

// Prints a line every millisecond, for ever; with an argument, it first
// starts one more of its kind in its group (or job), which prints too.
RACE_CHILD_COMMAND(tick_forever) {
  if (!args.empty()) {
    Command grandchild = child_command("tick_forever");
    grandchild.new_process_group = false;
    Child::start(grandchild);
  }
  for (;;) {
    write_stdout("tick\n");
    std::this_thread::sleep_for(1ms);
  }
}

// A child whose output is collected as it comes.
class Ticking {
public:
  explicit Ticking(std::vector<std::string> args = {}) {
    Command command = child_command("tick_forever", std::move(args));
    command.stdout_mode = Stdio::pipe;
    child_.emplace(Child::start(command));
    reader_.emplace(*child_->child().take_stdout(),
                    [log = log_](Pipe pipe) { stream_reader(log, std::move(pipe)); });
  }

  Child &child() { return child_->child(); }
  std::size_t printed() const { return log_->copy().size(); }

  // Whether more output comes within the time.
  bool grows_within(std::chrono::milliseconds time) const {
    const std::size_t before = printed();
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline) {
      if (printed() > before) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits, for a few seconds at most, until the output has come to rest
  // (what was on its way has arrived).
  void settle() const {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int quiet_looks = 0; quiet_looks < 3 && std::chrono::steady_clock::now() < deadline;) {
      quiet_looks = grows_within(100ms) ? 0 : quiet_looks + 1;
    }
  }

private:
  std::shared_ptr<StreamLog> log_ = std::make_shared<StreamLog>();
  // The reader goes last: the child is killed and reaped before its output
  // is cut off.
  std::optional<PipeThread> reader_;
  std::optional<ReapOnExit> child_;
};

TEST(PauseControl, HoldsTheChildAndItsGroupUntilResumed) {
  Ticking ticking({"with a grandchild"});
  ASSERT_TRUE(ticking.grows_within(30s)) << "the child never printed";
  PauseControl pause = ticking.child().pause_control();

  pause.pause();
  pause.pause(); // pauses do not nest
  ticking.settle();
  EXPECT_FALSE(ticking.grows_within(500ms)) << "a paused child went on printing";

  pause.resume();
  EXPECT_TRUE(ticking.grows_within(30s)) << "the child did not go on after the resume";
}

TEST(PauseControl, APausedChildCanBeKilledAndIsThenNoLongerPaused) {
  Ticking ticking;
  ASSERT_TRUE(ticking.grows_within(30s));
  PauseControl pause = ticking.child().pause_control();
  pause.pause();
  ticking.child().kill();
  ticking.child().wait();
  // Reaped: the id may name another process by now, and nothing reaches it.
  pause.pause();
  pause.resume();
}

TEST(PauseControl, APausedChildTakesAnInterruption) {
  if (platform_is_windows()) {
    GTEST_SKIP() << "a console event needs a console, which piped programs under Wine lack";
  }
  Ticking ticking;
  ASSERT_TRUE(ticking.grows_within(30s));
  ticking.child().pause_control().pause();
  ticking.child().interrupt();
  EXPECT_EQ(ticking.child().wait(), -1);
  EXPECT_EQ(ticking.child().termination_signal(), SIGTERM);
}

} // namespace
} // namespace race::testing
