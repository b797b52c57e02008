// A flood of doorbell rings: a listener that is rung without pause still
// costs little processor time, and a message sent meanwhile is printed once.
#include "child_commands.hpp"
#include "standin_vesk.hpp"

#include "commands.hpp"
#include "state.hpp"

#include <race/standin/folder.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>
#include <race/support/stdio.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace race::testing;

const std::string cpu_prefix = "cpu_ns ";

// A vesk command run in this process, which then says on standard error how
// much processor time the command took: the same measure on every system,
// without what the process took to start (which under Wine outweighs the
// rest).
RACE_CHILD_COMMAND(vesk_telling_its_cpu) {
  race::ignore_broken_pipe_signal();
  const auto started = race::own_cpu_time();
  const int status = race::standin::run_vesk(args);
  race::write_stderr(cpu_prefix + std::to_string((race::own_cpu_time() - started).count()) + "\n");
  return status;
}

// The doorbell of the run's one listener: its registration "<id>.lock" names
// it ("<id>.bell").
std::string doorbell_of(const race::Folder &listeners) {
  for (const race::FolderEntry &entry : listeners.entries()) {
    if (entry.name.ends_with(".lock")) {
      return entry.name.substr(0, entry.name.size() - 5) + ".bell";
    }
  }
  throw std::runtime_error("the run has no listener");
}

// Rings the doorbell of a run's listener over and over, as fast as it can,
// on a thread of its own, until it is released.
class RingFlood {
public:
  explicit RingFlood(const fs::path &state, const std::string &run_name)
      : tool_(*race::standin::open_tool_folder(state, false)),
        run_(*race::standin::RunFolders::open(tool_, run_name)), bell_(doorbell_of(run_.listeners)),
        thread_([this] {
          while (flooding_) {
            race::Doorbell::ring(run_.listeners, bell_);
            ++rings_;
          }
        }) {}
  RingFlood(const RingFlood &) = delete;
  RingFlood &operator=(const RingFlood &) = delete;
  ~RingFlood() {
    flooding_ = false;
    thread_.join();
  }

  long rings() const noexcept { return rings_; }

private:
  race::Folder tool_;
  race::standin::RunFolders run_;
  std::string bell_;
  std::atomic<bool> flooding_{true};
  std::atomic<long> rings_{0};
  std::thread thread_;
};

std::optional<double> cpu_seconds_in(const std::string &errors) {
  const auto at = errors.rfind(cpu_prefix);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return std::stod(errors.substr(at + cpu_prefix.size())) / 1e9;
}

// A listener that spins on the rings takes a fifth to a third of a core for
// as long as the flood lasts (as much as it gets beside the ringing thread);
// one that coalesces them takes under 1 % of a core, and 4 % under Wine,
// where each look is dear. The bound, 10 % of the flood's time, lies well
// away from both. (Under Wine a ringer manages only a few hundred rings a
// second, which a spinning listener answers with 8-12 % of a core: there
// the test shows the bound, not the spin.)
TEST_F(Vesk, AFloodOfRingsCostsAListenerLittleAndAMessageSentMeanwhileIsPrintedOnce) {
  constexpr auto flood_time = 3s;
  const double cpu_bound = 0.1 * std::chrono::duration<double>(flood_time).count();
  race::Command command = vesk({"poll", "flood", "listen", "--setup", "--pulse-interval", "10"});
  const race::Command child = child_command("vesk_telling_its_cpu", command.args);
  command.program = child.program;
  command.env.insert(command.env.end(), child.env.begin(), child.env.end());
  Running listener(command);
  const std::string session = session_of("flood");

  long rings = 0;
  {
    const RingFlood flood(state_, "flood");
    const auto flood_end = std::chrono::steady_clock::now() + flood_time;
    std::this_thread::sleep_for(flood_time / 3);
    ASSERT_EQ(run({"send", "flood", "s"}, "sent during the flood\n").exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return listener.output() == "sent during the flood\n"; }))
        << listener.output();
    std::this_thread::sleep_until(flood_end);
    rings = flood.rings();
  }
  stop("flood");

  ASSERT_EQ(listener.exit_code_within(30s), 0) << listener.errors();
  EXPECT_EQ(listener.output(), "sent during the flood\n");
  EXPECT_EQ(hook_check(session).out, "");
  const std::optional<double> cpu = cpu_seconds_in(listener.errors());
  ASSERT_TRUE(cpu) << listener.errors();
  std::printf("  %ld rings in %lld s; the listener took %.3f s of CPU\n", rings,
              static_cast<long long>(flood_time.count()), *cpu);
  EXPECT_LT(*cpu, cpu_bound) << "the listener spins on the rings";
}

} // namespace
