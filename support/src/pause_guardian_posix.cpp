// The pause guardian: a process of its own, forked at the program's first
// pause, that resumes whatever the program left paused when it ends, however
// it ends (SIGKILL included). The kernel resumes a stopped process group by
// itself only once the group is orphaned, and a group with a member whose
// parent lives in another group of the session never is.
//
// The program tells the guardian of each pause and resume through a pipe
// whose write end only the program holds; the guardian reads the notices
// until the pipe ends, which is the program's end, then sends SIGCONT to
// every target still paused and exits.
#include "platform_posix.hpp"
#include "process_posix.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

namespace race::detail {
namespace {

// One pause or resume: small enough that a write of it is never split.
struct Notice {
  std::int32_t target = 0;
  std::int32_t paused = 0;
};

// The targets still paused. Fixed in size: after fork() the guardian may
// only make calls that are safe in a signal handler, and allocating is none.
class PausedTargets {
public:
  void add(pid_t target) noexcept {
    if (!contains(target) && count_ < targets_.size()) {
      targets_.at(count_++) = target;
    }
  }
  void remove(pid_t target) noexcept {
    for (std::size_t index = 0; index < count_; ++index) {
      if (targets_.at(index) == target) {
        targets_.at(index) = targets_.at(--count_);
        return;
      }
    }
  }
  void resume_all() const noexcept {
    for (std::size_t index = 0; index < count_; ++index) {
      ::kill(targets_.at(index), SIGCONT);
    }
  }

private:
  bool contains(pid_t target) const noexcept {
    for (std::size_t index = 0; index < count_; ++index) {
      if (targets_.at(index) == target) {
        return true;
      }
    }
    return false;
  }
  std::array<pid_t, 4096> targets_{};
  std::size_t count_ = 0;
};

// Closes every descriptor but the one kept: the guardian must hold none of
// the program's pipes open, its own write end above all.
void close_all_but(int kept) noexcept {
  if (::close_range(0, static_cast<unsigned>(kept) - 1, 0) == 0 &&
      ::close_range(static_cast<unsigned>(kept) + 1, ~0U, 0) == 0) {
    return;
  }
  rlimit limit{};
  const int end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                      ? static_cast<int>(limit.rlim_cur)
                      : 65536;
  for (int fd = 0; fd < end; ++fd) {
    if (fd != kept) {
      ::close(fd);
    }
  }
}

// False at the end of the pipe (or when reading fails for good).
bool read_notice(int from, Notice &notice) noexcept {
  std::array<char, sizeof notice> bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t count = ::read(from, bytes.data() + have, bytes.size() - have);
    if (count > 0) {
      have += static_cast<std::size_t>(count);
    } else if (count == 0 || errno != EINTR) {
      return false;
    }
  }
  std::memcpy(&notice, bytes.data(), sizeof notice);
  return true;
}

[[noreturn]] void guard(int from_program) noexcept {
  // A group of its own: a kill of the program's group must spare it.
  ::setpgid(0, 0);
  close_all_but(from_program);
  // The program's handlers wrote to descriptors that are closed here: the
  // guardian takes signals as any plain process does.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::signal(signal_number, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  PausedTargets paused;
  Notice notice;
  while (read_notice(from_program, notice)) {
    if (notice.paused != 0) {
      paused.add(notice.target);
    } else {
      paused.remove(notice.target);
    }
  }
  paused.resume_all();
  ::_exit(0);
}

class PauseGuardian {
public:
  PauseGuardian() {
    PipeEnds ends = make_pipe();
    const pid_t guardian = ::fork();
    if (guardian < 0) {
      throw_errno();
    }
    if (guardian == 0) {
      guard(ends.read.get());
    }
    // Here as well as in the guardian: the program may be killed with its
    // group before the guardian has been scheduled to move out of it.
    ::setpgid(guardian, guardian);
    to_guardian_ = std::move(ends.write);
  }

  // A guardian that is gone cannot be helped: the notice is dropped.
  void tell(pid_t target, bool paused) const noexcept {
    const Notice notice{static_cast<std::int32_t>(target), paused ? 1 : 0};
    ssize_t written = -1;
    do {
      written = ::write(to_guardian_.get(), &notice, sizeof notice);
    } while (written < 0 && errno == EINTR);
  }

private:
  UniqueFd to_guardian_;
};

// Process-wide by nature: the guardian watches the program, not one child.
const PauseGuardian &guardian() {
  static const PauseGuardian instance;
  return instance;
}

} // namespace

void note_paused(pid_t target) { guardian().tell(target, true); }

void note_resumed(pid_t target) noexcept {
  try {
    guardian().tell(target, false);
  } catch (...) {
    // Only a pause starts the guardian: where none could be started, no
    // pause was made, and there is nothing to forget.
  }
}

} // namespace race::detail
