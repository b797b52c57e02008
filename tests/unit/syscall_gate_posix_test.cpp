// The system-call gate: calls under its root wait until let go, in the order
// they came; everything else goes on at once; nothing stays held once the
// gate goes, opens wide, or its program is killed.
#include "child_commands.hpp"
#include "platform_posix.hpp"
#include "temp_dir.hpp"

#include <race/support/fs.hpp>
#include <race/support/syscall_gate.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using race::Child;
using race::Command;
using race::GatedCall;
using race::Stdio;
using race::SyscallGate;

// Starts real child processes under a gate and checks which of their system calls are held, how
// these are reported and what releases them. A command is started with a number, next() hands out
// a held call or nothing once its deadline passes, and let_go() releases that call by its id. A
// test therefore has to let calls go, open the gate wide or destroy it before it waits for a held
// child to finish, or the wait runs into this limit. Checks that something does not happen use
// short fixed waits instead.
constexpr auto generous = 10s;

// Turns a wait into the absolute deadline that next() takes; the steady clock keeps it unaffected
// by changes to the system time.
std::chrono::steady_clock::time_point in(std::chrono::milliseconds wait) {
  return std::chrono::steady_clock::now() + wait;
}

// Output and errors go to pipes so that wait_with_output() can return them, and standard input is
// null so that no script waits for the terminal.
Command shell(const std::string &script) {
  Command command("/bin/sh");
  command.arg("-c").arg(script).set_stdio(Stdio::null, Stdio::pipe, Stdio::pipe);
  return command;
}

// Single quotes keep spaces and dollar signs literal in the shell; the path itself must not
// contain a single quote.
std::string quoted(const fs::path &path) { return "'" + path.string() + "'"; }

bool running(Child &child) { return child.try_wait().outcome == race::ExitCheck::Outcome::running; }

// Lets every call go as it comes until the child has exited; the calls seen.
std::vector<GatedCall> let_all_go_until_exit(SyscallGate &gate, Child &child) {
  std::vector<GatedCall> calls;
  const auto deadline = in(generous);
  while (std::chrono::steady_clock::now() < deadline) {
    // The exit is checked only after 50 ms without a call, so calls already waiting are taken
    // first.
    if (auto call = gate.next(in(50ms))) {
      gate.let_go(call->id);
      calls.push_back(std::move(*call));
    } else if (!running(child)) {
      return calls;
    }
  }
  // This doesn't end the test: the caller still gets the calls seen so far.
  ADD_FAILURE() << "the child did not exit";
  return calls;
}

class SyscallGateTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so the tests need no check of their own where
    // the gate can't work.
    if (const auto reason = SyscallGate::unavailable()) {
      GTEST_SKIP() << *reason;
    }
    fs::create_directory(root_);
  }

  // Returns an empty call on a timeout, since the fatal assertions of Googletest can't be used in
  // a function that returns a value.
  static GatedCall next_call(SyscallGate &gate) {
    std::optional<GatedCall> call = gate.next(in(generous));
    if (!call) {
      ADD_FAILURE() << "no call came";
      return {};
    }
    return *call;
  }

  fs::path at(const std::string &name) const { return root_ / name; }

  race::testing::TempDir dir_;
  // Built from dir_, which must stay declared above it because members are initialized in that
  // order. Being a subdirectory, it leaves room in the same temporary directory for paths outside
  // the root.
  fs::path root_ = dir_.path() / "root";
};

// Which of the two calls the mkdir tool ends up making depends on the architecture and the C
// library.
const std::set<std::string> mkdir_calls{"mkdir", "mkdirat"};

TEST_F(SyscallGateTest, HeldCallsWaitUntilLetGoInTheOrderTheyCame) {
  SyscallGate gate(root_);
  Child child = gate.start(
      shell("mkdir " + quoted(at("a")) + " && echo x > " + quoted(at("a/f")) + " && echo done"), 7);

  const GatedCall first = next_call(gate);
  EXPECT_TRUE(mkdir_calls.contains(first.call)) << first.call;
  EXPECT_EQ(first.target, "a");
  EXPECT_EQ(first.command, 7U);
  EXPECT_EQ(first.id, 1U);
  // A mkdir that was not held would have made the directory within this time.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(at("a"))) << "the held mkdir went on";
  EXPECT_TRUE(running(child));
  EXPECT_TRUE(gate.still_held(first.id));
  // The shell is still waiting for mkdir, so its next step can't have begun.
  EXPECT_FALSE(gate.next(in(100ms))) << "a second call while the first is held";
  EXPECT_EQ(gate.let_go(first.id), "went on");

  struct Expected {
    std::string call, target, detail;
  };
  // The sizes include the line break: "x\n" is 2 bytes and "done\n" is 5. The shell does echo and
  // its redirection itself, so these calls carry the child's own process id. Standard output is
  // held too, although it is a pipe and not under the root.
  for (const Expected &expected :
       {Expected{"openat", "a/f", "create"}, Expected{"write", "a/f", "2 bytes"},
        Expected{"write", "stdout", "5 bytes"}}) {
    const GatedCall call = next_call(gate);
    EXPECT_EQ(call.call, expected.call);
    EXPECT_EQ(call.target, expected.target);
    EXPECT_EQ(call.detail, expected.detail);
    EXPECT_EQ(call.process_id, child.id());
    EXPECT_TRUE(fs::exists(at("a")));
    EXPECT_EQ(gate.let_go(call.id), "went on");
  }
  const race::Output output = child.wait_with_output(generous);
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out, "done\n");
  EXPECT_EQ(race::read_file(at("a/f")), "x\n");
}

TEST_F(SyscallGateTest, CallsOutsideTheRootAndOfUnheldCommandsGoOnUnreported) {
  const fs::path outside = dir_.path() / "outside";
  SyscallGate gate(root_);
  // Command 1 stays held but works outside the root; command 2 works under the root but is not
  // held. Each thus tests one of the two conditions alone.
  gate.hold(2, false);
  Child elsewhere = gate.start(shell("mkdir " + quoted(outside) + " && echo x > " +
                                     quoted(outside / "f") + " && rm " + quoted(outside / "f")),
                               1);
  Child unheld = gate.start(
      shell("mkdir " + quoted(at("c")) + " && echo y > " + quoted(at("c/f")) + " && echo done"), 2);

  EXPECT_EQ(elsewhere.wait_with_output(generous).exit_code, 0);
  const race::Output output = unheld.wait_with_output(generous);
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_EQ(output.out, "done\n");
  // Both commands have exited, so a call reported late would already be waiting here.
  EXPECT_FALSE(gate.next(in(200ms)));
  EXPECT_EQ(race::read_file(at("c/f")), "y\n");
}

struct ToolStep {
  std::string script; // with R for the root
  // Any one of these names will do, since tools and C libraries differ; an empty set means that no
  // call at all may be reported.
  std::set<std::string> calls;
  std::string target;
  std::string detail; // how it starts: mv may add that it does not replace
};

TEST_F(SyscallGateTest, EachKindOfStepIsReportedWithItsTargetAndDetail) {
  const std::vector<ToolStep> steps{
      {"mv R/inbox/M R/claimed/M", {"rename", "renameat", "renameat2"}, "inbox/M", "to claimed/M"},
      {"rm R/inbox/M", {"unlink", "unlinkat"}, "inbox/M", ""},
      {"ln R/inbox/M R/l", {"link", "linkat"}, "inbox/M", "to l"},
      {"ln -s x R/s", {"symlink", "symlinkat"}, "s", "pointing to x"},
      {"rmdir R/claimed", {"rmdir", "unlinkat"}, "claimed", ""},
      {"mkdir R/new", {"mkdir", "mkdirat"}, "new", ""},
      {"mkdir R/inbox 2>/dev/null; true", {"mkdir", "mkdirat"}, "inbox", "already there"},
      {"ls R/inbox", {"getdents64"}, "inbox", ""},
      {"cat R/inbox/M", {"openat"}, "inbox/M", "read"},
      {"set -C; echo > R/e", {"openat"}, "e", "create exclusive"},
      {"flock R/inbox/M true", {"flock"}, "inbox/M", "exclusive"},
      {"kill -0 $$", {}, "", ""}, // a signal within the command is its own business
  };
  for (const ToolStep &step : steps) {
    SCOPED_TRACE(step.script);
    // Steps move and remove files, so each one starts from a fresh tree and a gate of its own.
    race::remove_tree(root_);
    fs::create_directories(at("claimed"));
    fs::create_directories(at("inbox"));
    race::write_file(at("inbox/M"), "body");
    SyscallGate gate(root_);
    std::string script = step.script;
    // The search resumes after the inserted path, so a capital R within that path is not replaced
    // in turn. The scripts themselves can use R for nothing but the root.
    for (std::size_t found = script.find('R'); found != std::string::npos;
         found = script.find('R', found)) {
      script.replace(found, 1, quoted(root_));
      found += quoted(root_).size();
    }
    Child child = gate.start(shell(script), 1);
    const std::vector<GatedCall> calls = let_all_go_until_exit(gate, child);
    EXPECT_EQ(child.wait_with_output(generous).exit_code, 0);
    // One matching call is enough, because a tool may make others on the way; ls, for example,
    // opens the directory before it reads it.
    const bool seen = std::ranges::any_of(calls, [&step](const GatedCall &call) {
      return step.calls.contains(call.call) && call.target == step.target &&
             call.detail.starts_with(step.detail);
    });
    EXPECT_EQ(seen, !step.calls.empty());
    if (step.calls.empty()) {
      EXPECT_TRUE(calls.empty());
    }
  }
}

RACE_CHILD_COMMAND(gate_mkdir_in_thread) {
  // Joining keeps the process alive until the held mkdir has been let go and has returned.
  std::thread([&args] { ::mkdir(args.at(0).c_str(), 0700); }).join();
  return 0;
}

TEST_F(SyscallGateTest, ThreadsAndGrandchildrenAreGated) {
  SyscallGate gate(root_);
  Child threaded = gate.start(race::testing::child_command("gate_mkdir_in_thread", {at("t")}), 1);
  const GatedCall from_thread = next_call(gate);
  EXPECT_EQ(from_thread.target, "t");
  EXPECT_EQ(from_thread.process_id, threaded.id());
  // A thread other than the main one has its own thread id within the same process.
  EXPECT_NE(from_thread.thread_id, from_thread.process_id);
  gate.let_go(from_thread.id);
  EXPECT_EQ(threaded.wait_with_output(generous).exit_code, 0);

  // The trailing "true" keeps the shell from replacing itself with mkdir, which would give the
  // call the shell's own process id.
  Child shell_child = gate.start(shell("mkdir " + quoted(at("g")) + "; true"), 2);
  const GatedCall from_grandchild = next_call(gate);
  EXPECT_EQ(from_grandchild.target, "g");
  EXPECT_NE(from_grandchild.process_id, shell_child.id());
  EXPECT_EQ(from_grandchild.thread_id, from_grandchild.process_id);
  gate.let_go(from_grandchild.id);
  EXPECT_EQ(shell_child.wait_with_output(generous).exit_code, 0);
  EXPECT_TRUE(fs::is_directory(at("t")));
  EXPECT_TRUE(fs::is_directory(at("g")));
}

TEST_F(SyscallGateTest, ASignalToAnotherCommandIsHeld) {
  SyscallGate gate(root_);
  // Sleeps longer than the waits of this test, so its end can come only from the signal.
  Child sleeper = gate.start(Command("/bin/sleep").arg("30"), 1);
  Child stopper = gate.start(shell("kill -TERM " + std::to_string(sleeper.id())), 2);

  const GatedCall call = next_call(gate);
  EXPECT_EQ(call.command, 2U);
  EXPECT_EQ(call.call, "kill");
  EXPECT_EQ(call.target, "process " + std::to_string(sleeper.id()));
  // 15 is SIGTERM.
  EXPECT_EQ(call.detail, "signal 15");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(running(sleeper));
  gate.let_go(call.id);
  EXPECT_EQ(sleeper.wait_with_output(generous).signal, SIGTERM);
  EXPECT_EQ(stopper.wait_with_output(generous).exit_code, 0);
}

// Opening wide releases the mkdir already held and lets the second one through without holding or
// reporting it.
TEST_F(SyscallGateTest, OpeningWideLetsEveryCallGo) {
  SyscallGate gate(root_);
  Child child = gate.start(shell("mkdir " + quoted(at("a")) + " && mkdir " + quoted(at("b"))), 1);
  const GatedCall held = next_call(gate);
  gate.open_wide();
  EXPECT_FALSE(gate.still_held(held.id));
  EXPECT_EQ(child.wait_with_output(generous).exit_code, 0);
  EXPECT_FALSE(gate.next(in(100ms)));
  EXPECT_TRUE(fs::is_directory(at("b")));
}

TEST_F(SyscallGateTest, AGateThatGoesLetsItsCommandsRunOn) {
  // Held by pointer so that the gate can be destroyed while its child is still running.
  auto gate = std::make_unique<SyscallGate>(root_);
  Child child = gate->start(shell("mkdir " + quoted(at("a")) + " && mkdir " + quoted(at("b")) +
                                  " && echo x > " + quoted(at("b/f"))),
                            1);
  // Waits until the first mkdir is really held; otherwise the gate could go before there was
  // anything to release.
  next_call(*gate);
  gate.reset();
  EXPECT_EQ(child.wait_with_output(generous).exit_code, 0);
  EXPECT_EQ(race::read_file(at("b/f")), "x\n");
}

TEST_F(SyscallGateTest, AKilledCallerIsNoLongerHeld) {
  SyscallGate gate(root_);
  Child child = gate.start(shell("mkdir " + quoted(at("a"))), 1);
  const GatedCall held = next_call(gate);
  EXPECT_TRUE(gate.still_held(held.id));
  child.kill();
  child.wait();
  const auto deadline = in(generous);
  // The gate may notice the death a little after the child has been reaped, so this polls instead
  // of checking once.
  while (gate.still_held(held.id) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(gate.still_held(held.id));
  // Letting go of a call whose caller is gone reports the failure in its text and does not throw.
  EXPECT_TRUE(gate.let_go(held.id).starts_with("failed: "));
  EXPECT_FALSE(fs::exists(at("a")));
}

// Holds a command's first call under the root, prints the id of the process
// that made it, and waits to be killed.
RACE_CHILD_COMMAND(gate_supervisor) {
  const fs::path root = args.at(0);
  SyscallGate gate(root);
  Command command("/bin/sh");
  command.arg("-c").arg("mkdir " + quoted(root / "a") + "; mkdir " + quoted(root / "b"));
  // With null output the held command keeps no copy of the pipe on which the supervisor reports.
  command.set_stdio(Stdio::null, Stdio::null, Stdio::null);
  Child child = gate.start(command, 1);
  const std::optional<GatedCall> call = gate.next(in(generous));
  if (!call) {
    return 1;
  }
  // The flush is needed: output to a pipe is buffered, and the reader would get nothing during the
  // sleep that follows.
  std::cout << call->process_id << std::endl;
  std::this_thread::sleep_for(60s);
  return 2;
}

// Reads byte by byte up to the line break, since reading to the end would block while the
// supervisor sleeps. If the pipe ends early, what came so far is returned, possibly nothing.
std::string read_line(race::Pipe &pipe) {
  std::string line;
  char byte = 0;
  while (pipe.read(std::span(&byte, 1)) == 1 && byte != '\n') {
    line += byte;
  }
  return line;
}

TEST_F(SyscallGateTest, ACallHeldByAKilledProgramDoesNotStayHeld) {
  Child supervisor = Child::start(
      race::testing::piped(race::testing::child_command("gate_supervisor", {root_.string()})));
  race::Pipe out = *supervisor.take_stdout();
  const std::string line = read_line(out);
  ASSERT_FALSE(line.empty()) << "the supervisor held nothing";
  const auto held_process = static_cast<pid_t>(std::stoi(line));
  // A pidfd goes on naming this very process even if its number is used again, and it becomes
  // readable when the process exits.
  const race::detail::UniqueFd held = race::detail::pidfd_open(held_process);
  ASSERT_TRUE(held);
  // Readable already would mean that the process had exited and so was not held.
  EXPECT_FALSE(race::detail::poll_until_readable(held.get(), in(200ms))) << "not held";

  supervisor.kill();
  supervisor.wait();
  // Once the supervisor is gone the held process must run to its end, which shows as the pidfd
  // becoming readable.
  EXPECT_TRUE(race::detail::poll_until_readable(held.get(), in(generous)))
      << "the held process stayed held";
  ::waitpid(held_process, nullptr, WNOHANG); // in case this program adopted it
}

TEST_F(SyscallGateTest, ASleepingThreadWaitsElsewhereARunningOneDoesNot) {
  Child sleeper = Child::start(Command("/bin/sleep").arg("30"));
  const auto deadline = in(generous);
  // A new child is still running while it starts up, so this polls until it has gone to sleep. The
  // process id is passed twice because the main thread's id equals it.
  while (!SyscallGate::waits_elsewhere(sleeper.id(), sleeper.id()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(SyscallGate::waits_elsewhere(sleeper.id(), sleeper.id()));
  // The thread asking is running at this moment, so the answer for it must be no.
  EXPECT_FALSE(SyscallGate::waits_elsewhere(static_cast<std::uint32_t>(::getpid()),
                                            static_cast<std::uint32_t>(::gettid())));
  sleeper.kill();
  sleeper.wait();
}

} // namespace
