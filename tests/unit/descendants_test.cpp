// Ending what the tool commands leave behind: orphans are adopted, frozen,
// killed and reaped, a fork bomb included, and nothing outside the program
// is touched, nor what the program had already been given when the reaper
// was made. The adoption belongs to the whole process, so it is tried in a
// child process of this test program, never in the test program itself.
#include "child_commands.hpp"
#include "temp_dir.hpp"

#include <race/case/descendants.hpp>
#include <race/case/tool.hpp>
#include <race/standin/process_watch.hpp>
#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>
#include <race/support/stdio.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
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

// Waits for the end of its input; above depth 0 it first starts one more of
// its kind below it, which reads the same input.
RACE_CHILD_COMMAND(linger_until_input_ends) {
  const auto alive = lock_while_alive(args.at(0));
  const int depth = std::stoi(args.at(1));
  if (depth > 0) {
    start_in_own_group("linger_until_input_ends", {args.at(0), std::to_string(depth - 1)});
  }
  read_stdin();
  return 0;
}

// Processes that the program had before the reaper was made are its own
// business: the reaper ends the orphans that the tool commands leave, and
// neither these nor what they started. The program is started as a shell
// that starts a chain of two, then turns into the program.
TEST(DescendantReaper, SparesTheChildrenThatTheProgramWasGiven) {
  if (platform_is_windows()) {
    GTEST_SKIP() << "nothing to adopt on Windows: a job holds what a tool command starts";
  }
  const race::testing::TempDir given;
  const race::testing::TempDir orphans;
  const Command program = child_command("adopt_and_end_orphans");
  Command command("/bin/sh");
  // The shell gives a command in the background the null device for input
  // unless it reads a copy of the shell's own.
  const std::string script =
      "exec 3<&0\n"
      "RACE_TEST_CHILD=linger_until_input_ends \"$0\" \"$1\" 1 <&3 3<&- >/dev/null 2>&1 &\n"
      "exec \"$0\" \"$2\" 3<&-";
  command.args = {"-c", script, program.program, path_to_utf8(given.path()),
                  path_to_utf8(orphans.path())};
  command.env = program.env;
  Child child = Child::start(piped(command));
  // Held until the program has ended: the given chain lingers until then.
  std::optional<Pipe> input = child.take_stdin();
  const Output result = child.wait_with_output(120s);

  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "before: processes: 4, alive: 3, unreaped: 4\n"
                        "after: processes: 4, alive: 0, unreaped: 0\n")
      << result.err;
  EXPECT_EQ(result.err, "") << "nothing should be reported as left behind";
  const Liveness chain = liveness(given.path());
  EXPECT_EQ(chain.processes, 2);
  EXPECT_EQ(chain.alive, 2) << "a process that the program was given was ended";

  input.reset();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (liveness(given.path()).alive != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
}

// How many processes a fork bomb of the tests may have at once.
constexpr int bomb_bound = 150;
// Where even a bomb that the system does not bound stops starting more.
constexpr int bomb_safety_stop = 1000;

// One process of a fork bomb: it starts more of its kind as fast as the
// system lets it, and once refused, tries again a millisecond later:
// whenever one of the bomb's processes ends, another takes its place. It
// gives up once its lock file has gone with the test's folder, so that a
// bomb that outlives a failed test ends all the same.
RACE_CHILD_COMMAND(bomb_member) {
  const auto alive = lock_while_alive(args.at(0));
  const fs::path folder = path_from_utf8(args.at(0));
  const fs::path own = folder / ("alive-" + std::to_string(current_process_id()) + ".lock");
  bool starting = true;
  while (fs::exists(own)) {
    try {
      if (starting) {
        start_in_own_group("bomb_member", {args.at(0)});
        starting = std::distance(fs::directory_iterator(folder), fs::directory_iterator()) <
                   bomb_safety_stop;
        continue;
      }
    } catch (const std::system_error &) {
      // Refused: the bound is reached.
    }
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}

// The bomb as a tool command: its first process, run by an unprivileged
// user with a bound on its number of processes (a bound that would not bind
// the administrator).
Command fork_bomb(const std::string &folder) {
  const Command member = child_command("bomb_member", {folder});
  Command command("/usr/bin/prlimit");
  command.args = {"--nproc=" + std::to_string(bomb_bound),
                  "/usr/bin/setpriv",
                  "--reuid=65534",
                  "--regid=65534",
                  "--clear-groups",
                  member.program};
  command.args.insert(command.args.end(), member.args.begin(), member.args.end());
  command.env = member.env;
  command.set_stdio(Stdio::null, Stdio::null, Stdio::null);
  return command;
}

// Lets a fork bomb grow to its bound, ends the tool command as the case
// ends the listener, then releases the reaper.
RACE_CHILD_COMMAND(reap_fork_bomb) {
  const fs::path folder = path_from_utf8(args.at(0));
  {
    const DescendantReaper reaper;
    Child bomb = Child::start(fork_bomb(args.at(0)));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (liveness(folder).alive < bomb_bound - 10 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    write_stdout(std::to_string(liveness(folder).alive));
    bomb.kill();
    bomb.wait();
  }
  return 0;
}

// A fork bomb refills every place that a killed process frees, faster than
// processes can be killed one at a time: the reaper freezes it first.
TEST(DescendantReaper, EndsAForkBombThatRefillsWhatIsKilled) {
  if (platform_is_windows()) {
    GTEST_SKIP() << "nothing to adopt on Windows: a job holds what a tool command starts";
  }
  if (run(Command("/usr/bin/id").arg("-u").set_stdio(Stdio::null, Stdio::pipe, Stdio::null), 20s)
              .out != "0\n" ||
      !fs::exists("/usr/bin/prlimit") || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "bounding the bomb needs the administrator, prlimit and setpriv";
  }
  const race::testing::TempDir bomb;
  // The bomb's user makes its lock files there.
  fs::permissions(bomb.path(), fs::perms::all);

  Command command = child_command("reap_fork_bomb", {path_to_utf8(bomb.path())});
  command.set_stdio(Stdio::null, Stdio::pipe, Stdio::pipe);
  const Output result = run(command, 120s);

  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Under a sanitizer on a loaded machine the bomb grows slowly: half its
  // bound is still a bomb that refills what is killed.
  EXPECT_GE(std::stoi(result.out), bomb_bound / 2) << "the bomb did not grow";
  // A killed process may take a moment more to end (many at once, under a
  // sanitizer, on a loaded machine); a bomb that was not frozen refills.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  Liveness seen = liveness(bomb.path());
  while (seen.alive != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    seen = liveness(bomb.path());
  }
  EXPECT_EQ(seen.alive, 0) << describe(seen);
  // What is named is the bomb's, killed but slow to end (none on a quick
  // machine; one just forked may not have made its lock file yet).
  std::istringstream report(result.err);
  int named = 0;
  for (std::string line; std::getline(report, line); ++named) {
    const std::string prefix = "left behind: process ";
    ASSERT_TRUE(line.starts_with(prefix) && line.find(':', prefix.size()) != std::string::npos)
        << line;
  }
  EXPECT_LE(named, bomb_bound) << result.err;
}

} // namespace
} // namespace race::testing
