// Ending what the tool commands leave behind: orphans are adopted, killed and
// reaped, a generation at a time, and nothing outside the program is
// touched. The adoption belongs to the whole process, so it is tried in a
// child process of this test program, never in the test program itself.
#include "child_commands.hpp"
#include "temp_dir.hpp"

#include <race/descendants.hpp>
#include <race/fs.hpp>
#include <race/os.hpp>
#include <race/process.hpp>
#include <race/process_watch.hpp>
#include <race/stdio.hpp>
#include <race/tool.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace race::testing {
namespace {

using namespace std::chrono_literals;

// Holds a lock named after its process id in the folder for as long as it
// lives, so that a test can tell whether it is alive and what its id was.
std::optional<FileLock> lock_while_alive(const std::string &folder) {
  return FileLock::try_acquire(path_from_utf8(folder) /
                               ("alive-" + std::to_string(current_process_id()) + ".lock"));
}

void start_in_own_group(const std::string &name, std::vector<std::string> args) {
  Child::start(child_command(name, std::move(args)));
}

// Lingers; above depth 0 it first starts one more of its kind below it.
RACE_CHILD_COMMAND(linger_in_chain) {
  const auto alive = lock_while_alive(args.at(0));
  const int depth = std::stoi(args.at(1));
  if (depth > 0) {
    start_in_own_group("linger_in_chain", {args.at(0), std::to_string(depth - 1)});
  }
  std::this_thread::sleep_for(1h);
  return 0;
}

RACE_CHILD_COMMAND(exit_soon) {
  const auto alive = lock_while_alive(args.at(0));
  std::this_thread::sleep_for(100ms);
  return 0;
}

// Leaves a chain of three lingering processes and one that ends by itself,
// and exits at once: all of them are orphans from then on.
RACE_CHILD_COMMAND(leave_orphans) {
  start_in_own_group("linger_in_chain", {args.at(0), "2"});
  start_in_own_group("exit_soon", {args.at(0)});
  return 0;
}

struct Liveness {
  int processes = 0; // that ever held a lock
  int alive = 0;     // holding it now
  int unreaped = 0;  // whose id still names a process (zombies included)
};

Liveness liveness(const fs::path &folder) {
  Liveness seen;
  for (const auto &entry : fs::directory_iterator(folder)) {
    ++seen.processes;
    if (!FileLock::try_acquire(entry.path())) {
      ++seen.alive;
    }
    const std::string name = path_to_utf8(entry.path().stem());
    const auto id = static_cast<std::uint32_t>(std::stoul(name.substr(name.find('-') + 1)));
    if (ProcessWatch::open(id)) {
      ++seen.unreaped;
    }
  }
  return seen;
}

std::string describe(const Liveness &seen) {
  return "processes: " + std::to_string(seen.processes) + ", alive: " + std::to_string(seen.alive) +
         ", unreaped: " + std::to_string(seen.unreaped) + "\n";
}

// Adopts the orphans that a child leaves, releases the reaper once they are
// all up, and says what became of them.
RACE_CHILD_COMMAND(adopt_and_end_orphans) {
  const fs::path folder = path_from_utf8(args.at(0));
  {
    const DescendantReaper reaper;
    Child leaver = Child::start(child_command("leave_orphans", {args.at(0)}));
    leaver.wait();
    // Up: the chain of three lingering, the fourth ended by itself.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (Liveness seen = liveness(folder);
         (seen.processes != 4 || seen.alive != 3) && std::chrono::steady_clock::now() < deadline;
         seen = liveness(folder)) {
      std::this_thread::sleep_for(10ms);
    }
    write_stdout("before: " + describe(liveness(folder)));
  }
  write_stdout("after: " + describe(liveness(folder)));
  return 0;
}

TEST(DescendantReaper, EndsAndReapsEveryOrphanButNothingElse) {
  if (platform_is_windows()) {
    GTEST_SKIP() << "nothing to adopt on Windows: a job holds what a tool command starts";
  }
  const race::testing::TempDir orphans;
  const race::testing::TempDir strangers;
  // Not a descendant of the program with the reaper.
  ReapOnExit stranger(
      Child::start(child_command("linger_in_chain", {path_to_utf8(strangers.path()), "0"})));

  Command command = child_command("adopt_and_end_orphans", {path_to_utf8(orphans.path())});
  command.set_stdio(Stdio::null, Stdio::pipe, Stdio::pipe);
  const Output result = run(command, 120s);

  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "before: processes: 4, alive: 3, unreaped: 4\n"
                        "after: processes: 4, alive: 0, unreaped: 0\n")
      << result.err;
  EXPECT_EQ(result.err, "") << "nothing should be reported as left behind";
  EXPECT_EQ(liveness(strangers.path()).alive, 1) << "a process outside the program was ended";
}

} // namespace
} // namespace race::testing
