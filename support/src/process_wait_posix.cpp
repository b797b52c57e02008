// Waiting for a child on POSIX, and ending or pausing it: signals reach the
// child's process group only while the child is unreaped, so that its id
// cannot name a stranger; an exit is seen through the child's pidfd where
// the kernel has one.
#include "platform_posix.hpp"
#include "process_internal.hpp"
#include "process_posix.hpp"

#include <race/support/process.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <sys/wait.h>
#include <thread>

namespace race {

using detail::throw_errno;

namespace detail {

ChildState::~ChildState() = default;

ExitCheck check_exit(const SystemChild &child) noexcept {
  if (child.reaped) {
    return {ExitCheck::Outcome::exited, child.exit_code, {}};
  }
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie: its pid and group stay reserved, so a
  // later kill() cannot reach an unrelated process that reused them.
  while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) {
      return {ExitCheck::Outcome::error, -1, std::error_code(errno, os_category())};
    }
  }
  if (info.si_pid == 0) {
    return {ExitCheck::Outcome::running, -1, {}};
  }
  return {ExitCheck::Outcome::exited, info.si_code == CLD_EXITED ? info.si_status : -1, {}};
}

} // namespace detail

namespace {

// The child's process group when it leads one, else the child alone.
pid_t group_of(const detail::SystemChild &child) {
  return child.leads_group ? -child.pid : child.pid;
}

// The child is no longer held: it runs again, or it ended.
void forget_pause(detail::SystemChild &child) noexcept {
  if (child.paused) {
    detail::note_resumed(group_of(child));
    child.paused = false;
  }
}

// Under the reap lock, so that neither id can name a stranger. A group that
// is gone already counts as signalled.
void signal_group(const detail::SystemChild &child, int signal_number) {
  if (::kill(group_of(child), signal_number) != 0 && errno != ESRCH) {
    throw_errno();
  }
}

// The guardian hears of a pause before it is made and of its end after:
// the program may die between the two steps of either.
void pause_group(detail::SystemChild &child) {
  detail::note_paused(group_of(child));
  try {
    signal_group(child, SIGSTOP);
  } catch (...) {
    detail::note_resumed(group_of(child));
    throw;
  }
  child.paused = true;
}

void resume_group(detail::SystemChild &child) {
  signal_group(child, SIGCONT);
  forget_pause(child);
}

// A target that is gone already counts as killed.
void send_kill(pid_t target) {
  if (::kill(target, SIGKILL) != 0 && errno != ESRCH) {
    throw_errno();
  }
}

int exit_code_of_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

} // namespace

ExitCheck Child::try_wait() noexcept {
  if (!state_) {
    return {ExitCheck::Outcome::error, -1, std::error_code(EINVAL, os_category())};
  }
  return detail::check_exit(*state_->system);
}

int Child::wait() {
  if (!state_) {
    throw system_error_from(EINVAL);
  }
  if (!state_->system->reaped) {
    // Waits without reaping, so that the lock is held only for the reap.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(state_->system->pid), &info, WEXITED | WNOWAIT) < 0) {
      if (errno != EINTR) {
        throw_errno();
      }
    }
    const std::lock_guard lock(state_->system->reap_mutex);
    int status = 0;
    while (::waitpid(state_->system->pid, &status, 0) < 0) {
      if (errno != EINTR) {
        throw_errno();
      }
    }
    // Killed by another hand while paused: its ids are free for others now.
    forget_pause(*state_->system);
    state_->system->reaped = true;
    state_->system->exit_code = exit_code_of_status(status);
    state_->system->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    state_->system->exit_watch.reset();
  }
  return state_->system->exit_code;
}

int Child::termination_signal() const noexcept { return state_ ? state_->system->signal : 0; }

void Child::kill() {
  if (!state_) {
    throw system_error_from(EINVAL);
  }
  const std::lock_guard lock(state_->system->reap_mutex);
  if (state_->system->reaped) {
    return;
  }
  // The group first, then the child itself in case it left the group. An
  // unreaped child keeps its id reserved, as process id and as group id, so
  // neither signal can reach a stranger that reused it.
  if (state_->system->leads_group) {
    send_kill(-state_->system->pid);
  }
  send_kill(state_->system->pid);
  // SIGKILL ends a stopped process too; it is no longer held.
  forget_pause(*state_->system);
}

void Child::interrupt() {
  if (!state_) {
    throw system_error_from(EINVAL);
  }
  const std::lock_guard lock(state_->system->reap_mutex);
  if (state_->system->reaped) {
    return;
  }
  if (::kill(state_->system->pid, SIGTERM) != 0 && errno != ESRCH) {
    throw_errno();
  }
  // A stopped process takes SIGTERM only once it runs again.
  if (state_->system->paused) {
    resume_group(*state_->system);
  }
}

void PauseControl::pause() {
  const std::lock_guard lock(child_->reap_mutex);
  if (!child_->reaped && !child_->paused) {
    pause_group(*child_);
  }
}

void PauseControl::resume() {
  const std::lock_guard lock(child_->reap_mutex);
  if (!child_->reaped && child_->paused) {
    resume_group(*child_);
  }
}

namespace detail {

namespace {

using std::chrono::steady_clock;

bool wait_for_exit_event(const SystemChild &child, std::optional<Deadline> deadline) {
  return poll_until_readable(child.exit_watch.get(), deadline);
}

// Without an exit descriptor: check often at first, then back off to a
// millisecond, so a quick exit is seen at once and a long wait costs little.
bool poll_for_exit(const SystemChild &child, std::optional<Deadline> deadline) {
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    const ExitCheck check = check_exit(child);
    if (check.outcome == ExitCheck::Outcome::exited) {
      return true;
    }
    if (check.outcome == ExitCheck::Outcome::error) {
      throw std::system_error(check.error);
    }
    if (deadline && steady_clock::now() >= *deadline) {
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(1));
  }
}

} // namespace

bool wait_for_exit(ChildState &child, std::optional<Deadline> deadline) {
  const SystemChild &system = *child.system;
  if (system.reaped) {
    return true;
  }
  return system.exit_watch ? wait_for_exit_event(system, deadline)
                           : poll_for_exit(system, deadline);
}

} // namespace detail

} // namespace race
