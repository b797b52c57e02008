// A program killed while it holds a child paused: nothing of the child's
// group may stay stopped, even where the kernel would not resume the group
// (a group that is not orphaned).
#include "child_commands.hpp"

#include <race/case/tool.hpp>
#include <race/support/fs.hpp>
#include <race/support/process.hpp>
#include <race/support/stdio.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Keeps its own group from being orphaned, as a tool may: a helper in a
// group of its own puts a child of its into this group, so that the group
// has a member whose parent lives in another group of the session. Prints
// "<self> <helper> <member>" once the member has joined.
RACE_CHILD_COMMAND(hold_group_from_outside) {
  const pid_t group = ::getpgrp();
  std::array<int, 2> joined{};
  if (::pipe(joined.data()) != 0) {
    return 1;
  }
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {
      ::setpgid(0, group);
      const pid_t member = ::getpid();
      [[maybe_unused]] const auto written = ::write(joined[1], &member, sizeof member);
    }
    for (;;) {
      ::pause();
    }
  }
  pid_t member = 0;
  if (helper < 0 || ::read(joined[0], &member, sizeof member) != sizeof member) {
    return 1;
  }
  race::write_stdout(std::to_string(::getpid()) + " " + std::to_string(helper) + " " +
                     std::to_string(member) + "\n");
  std::this_thread::sleep_for(1h);
  return 0;
}

// Starts the command above, pauses it and passes its line on.
RACE_CHILD_COMMAND(pause_held_group) {
  race::Command command = race::testing::child_command("hold_group_from_outside");
  command.stdout_mode = race::Stdio::pipe;
  race::Child held = race::Child::start(command);
  race::Pipe output = *held.take_stdout();
  std::string line;
  std::array<char, 256> chunk{};
  while (line.find('\n') == std::string::npos) {
    const std::size_t count = output.read(chunk);
    if (count == 0) {
      return 1;
    }
    line.append(chunk.data(), count);
  }
  held.pause_control().pause();
  race::write_stdout(line);
  std::this_thread::sleep_for(1h);
  return 0;
}

// The state letter of a process in /proc ('T' when stopped), or '?' when
// it is gone.
char state_of(pid_t process) {
  std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(") ");
  return name_end == std::string::npos ? '?' : text.at(name_end + 2);
}

bool any_stopped(const std::array<pid_t, 2> &processes) {
  return state_of(processes[0]) == 'T' || state_of(processes[1]) == 'T';
}

bool all_stopped(const std::array<pid_t, 2> &processes) {
  return state_of(processes[0]) == 'T' && state_of(processes[1]) == 'T';
}

// Waits up to a few seconds for the processes to be stopped, or to run.
bool comes_to_be(bool stopped, const std::array<pid_t, 2> &processes) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((stopped ? !all_stopped(processes) : any_stopped(processes)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return stopped ? all_stopped(processes) : !any_stopped(processes);
}

// Ends the groups that the held command left: its own and its helper's.
class KillGroupsOnExit {
public:
  KillGroupsOnExit() = default;
  KillGroupsOnExit(const KillGroupsOnExit &) = delete;
  KillGroupsOnExit &operator=(const KillGroupsOnExit &) = delete;
  ~KillGroupsOnExit() {
    for (const pid_t group : groups_) {
      if (group > 0) {
        ::kill(-group, SIGKILL);
      }
    }
  }
  void add(pid_t group) { groups_.at(count_++) = group; }

private:
  std::array<pid_t, 2> groups_{};
  std::size_t count_ = 0;
};

std::string first_line_of(race::Pipe &pipe) {
  std::string line;
  std::array<char, 256> chunk{};
  while (line.find('\n') == std::string::npos) {
    const std::size_t count = pipe.read(chunk);
    if (count == 0) {
      break;
    }
    line.append(chunk.data(), count);
  }
  return line;
}

TEST(PauseGuardian, AProgramKilledDuringAPauseLeavesNothingStopped) {
  race::Command command = race::testing::child_command("pause_held_group");
  command.set_stdio(race::Stdio::null, race::Stdio::pipe, race::Stdio::null);
  race::ReapOnExit program(race::Child::start(command));
  race::Pipe output = *program.child().take_stdout();
  std::istringstream said(first_line_of(output));
  pid_t held = 0;
  pid_t helper = 0;
  pid_t member = 0;
  ASSERT_TRUE(said >> held >> helper >> member) << "the held group was never paused";
  KillGroupsOnExit leftovers;
  leftovers.add(held);
  leftovers.add(helper);
  const std::array<pid_t, 2> paused{held, member};
  ASSERT_TRUE(comes_to_be(true, paused)) << "the pause did not stop the group";

  program.child().kill();
  program.child().wait();

  EXPECT_TRUE(comes_to_be(false, paused)) << "left stopped: the command " << state_of(held)
                                          << ", its group's member " << state_of(member);
}

} // namespace
