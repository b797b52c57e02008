// Linux-specific code only: the system-call gate on seccomp user
// notification. Each command gets a filter of its own, put on a throwaway
// thread that then starts the command and ends, so that only the command
// (and whatever it starts) carries it. One supervisor thread receives the
// calls of every command's listener (see syscall_supervisor_posix.cpp).
//
// When a listener closes because the program ended (a SIGKILL included),
// the kernel fails the held and every later gated call of that command with
// ENOSYS: nothing stays held for ever, though the command sees those calls
// fail. While the program lives, a gate that goes leaves its supervisor
// answering "continue" on its own until the last command has ended, so that
// the commands run on unharmed.
#include "syscall_filter_posix.hpp"
#include "syscall_gate_build.hpp"
#include "syscall_supervisor_posix.hpp"

#include <race/support/syscall_gate.hpp>

#include <exception>
#include <fstream>
#include <future>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace race {

struct SyscallGate::State {
  std::shared_ptr<detail::GateSupervisor> supervisor;
  std::thread supervising;
};

namespace {

void check_available() {
  if (const auto reason = SyscallGate::unavailable()) {
    throw std::system_error(std::make_error_code(std::errc::function_not_supported), *reason);
  }
}

} // namespace

std::optional<std::string> SyscallGate::unavailable() {
  if (!detail::syscall_gate_withheld().empty()) {
    return std::string(detail::syscall_gate_withheld());
  }
  return detail::notifying_filter_unavailable();
}

SyscallGate::SyscallGate(std::filesystem::path root) : state_(std::make_unique<State>()) {
  check_available();
  state_->supervisor = std::make_shared<detail::GateSupervisor>(std::move(root));
  state_->supervising = std::thread([supervisor = state_->supervisor] { supervisor->supervise(); });
}

SyscallGate::~SyscallGate() {
  state_->supervisor->close();
  state_->supervising.detach();
}

// The starting thread puts the filter on itself, hands the listener over,
// and starts the command only once the supervisor watches the listener:
// until then its own gated calls would wait unanswered.
Child SyscallGate::start(const Command &command, std::size_t number) {
  std::promise<detail::UniqueFd> listener;
  std::promise<void> watched;
  std::promise<Child> started;
  std::thread starter([&] {
    try {
      listener.set_value(detail::install_notifying_filter());
    } catch (...) {
      listener.set_exception(std::current_exception());
      return;
    }
    watched.get_future().wait();
    try {
      started.set_value(Child::start(command));
    } catch (...) {
      started.set_exception(std::current_exception());
    }
  });
  detail::UniqueFd listening;
  try {
    listening = listener.get_future().get();
  } catch (...) {
    starter.join();
    throw;
  }
  state_->supervisor->add_listener(std::move(listening), number);
  watched.set_value();
  std::future<Child> child = started.get_future();
  starter.join();
  Child result = child.get();
  state_->supervisor->add_process(static_cast<pid_t>(result.id()), number);
  return result;
}

std::optional<GatedCall> SyscallGate::next(std::chrono::steady_clock::time_point deadline) {
  return state_->supervisor->next(deadline);
}

void SyscallGate::wake() { state_->supervisor->wake(); }

std::string SyscallGate::let_go(std::uint64_t id) { return state_->supervisor->let_go(id); }

bool SyscallGate::still_held(std::uint64_t id) const { return state_->supervisor->still_held(id); }

void SyscallGate::hold(std::size_t number, bool gated) { state_->supervisor->hold(number, gated); }

void SyscallGate::open_wide() { state_->supervisor->open_wide(); }

// The thread's state in /proc: sleeping (S), in an uninterruptible wait (D),
// stopped (T, t) or gone (Z, X, or no entry) counts as waiting elsewhere;
// running (R) does not. A call held by the gate shows as a wait too, and
// the scheduler, which knows what it holds, tells the two apart.
bool SyscallGate::waits_elsewhere(std::uint32_t process_id, std::uint32_t thread_id) {
  std::ifstream stat("/proc/" + std::to_string(process_id) + "/task/" + std::to_string(thread_id) +
                     "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return true;
  }
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) {
    return true;
  }
  return std::string_view("SDTtZX").find(line[name_end + 2]) != std::string_view::npos;
}

} // namespace race
