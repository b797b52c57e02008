// Child processes on POSIX: posix_spawn (no shell, no search of PATH), each
// child normally the leader of a process group of its own, pipes made
// close-on-exec so that a child inherits only the ends meant for it.
#include "platform_posix.hpp"
#include "process_internal.hpp"

#include <race/process.hpp>
#include <race/stdio.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace race {

using detail::throw_errno;
using detail::UniqueFd;

namespace detail {

struct PipeState {
  UniqueFd fd;
  // Signalled by PipeCanceller::cancel to wake a reader blocked in poll();
  // only read ends have one.
  UniqueFd wake;
  std::atomic<bool> cancelled{false};
};

// What the system knows of a child.
struct SystemChild {
  pid_t pid = -1;
  bool leads_group = false; // of a process group of its own
  // Becomes readable when the child exits; empty where the kernel has none.
  UniqueFd exit_watch;
  // Held while the child is signalled and while it is reaped: kill() and
  // interrupt() may come from another thread than the one that waits, and no
  // signal may reach a process that took the id over after the reap.
  std::mutex reap_mutex;
  bool reaped = false; // written under reap_mutex
  bool paused = false; // by a PauseControl; written under reap_mutex
  int exit_code = -1;  // once reaped
  int signal = 0;      // once reaped: the signal that ended it, if one did
};

ChildState::~ChildState() = default;

} // namespace detail

// ---------------------------------------------------------------- pipes

namespace {

detail::PipeState &open_state(const std::shared_ptr<detail::PipeState> &state) {
  if (!state || !state->fd) {
    throw system_error_from(EBADF);
  }
  return *state;
}

// Blocks until the pipe has data, has ended, or its canceller was used.
void wait_until_readable(const detail::PipeState &state) {
  std::array<pollfd, 2> watched{{{state.fd.get(), POLLIN, 0}, {state.wake.get(), POLLIN, 0}}};
  while (::poll(watched.data(), watched.size(), -1) < 0) {
    if (errno != EINTR) {
      throw_errno();
    }
  }
}

} // namespace

void PipeCanceller::cancel() noexcept {
  if (!state_) {
    return;
  }
  state_->cancelled.store(true, std::memory_order_release);
  if (state_->wake) {
    const std::uint64_t one = 1;
    while (::write(state_->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

Pipe::~Pipe() { close(); }

void Pipe::close() noexcept {
  if (state_) {
    state_->fd.reset();
    state_.reset();
  }
}

std::size_t Pipe::read(std::span<char> buffer) {
  detail::PipeState &state = open_state(state_);
  for (;;) {
    if (state.cancelled.load(std::memory_order_acquire)) {
      throw ReadCancelled();
    }
    // A busy pipe is read straight away; poll() only when it is empty.
    const ssize_t count = ::read(state.fd.get(), buffer.data(), buffer.size());
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_until_readable(state);
    } else if (errno != EINTR) {
      throw_errno();
    }
  }
}

void Pipe::write_all(std::string_view bytes) {
  detail::write_all(open_state(state_).fd.get(), bytes);
}

// ---------------------------------------------------------------- starting

namespace {

// Writing to a child that has gone must fail with EPIPE rather than kill
// the program. Children get the default disposition back (see
// SpawnAttributes).
void ignore_sigpipe_once() {
  static const bool ignored = [] {
    ignore_broken_pipe_signal();
    return true;
  }();
  (void)ignored;
}

void check_spawn_call(int result) {
  if (result != 0) {
    throw system_error_from(result);
  }
}

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The program's environment with the command's settings applied in order.
std::vector<std::string> child_environment(const Command &command) {
  std::vector<std::string> entries;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  for (const auto &setting : command.env) {
    std::erase_if(entries, [&setting](const std::string &entry) {
      return variable_name(entry) == setting.first;
    });
    entries.push_back(setting.first + "=" + setting.second);
  }
  return entries;
}

// A NULL-terminated array of pointers into the strings, as exec wants it.
std::vector<char *> c_string_array(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto &text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

PipeEnds make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    throw_errno();
  }
  PipeEnds ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  ends.read = above_standard_streams(std::move(ends.read));
  ends.write = above_standard_streams(std::move(ends.write));
  return ends;
}

void set_non_blocking(const UniqueFd &fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    throw_errno();
  }
}

class SpawnFileActions {
public:
  SpawnFileActions() { check_spawn_call(::posix_spawn_file_actions_init(&actions_)); }
  SpawnFileActions(const SpawnFileActions &) = delete;
  SpawnFileActions &operator=(const SpawnFileActions &) = delete;
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }

  void dup_onto(int fd, int target) {
    check_spawn_call(::posix_spawn_file_actions_adddup2(&actions_, fd, target));
  }
  void open_null_device(int target, int flags) {
    check_spawn_call(::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0));
  }
  const posix_spawn_file_actions_t *get() const { return &actions_; }

private:
  posix_spawn_file_actions_t actions_{};
};

// Every signal at its default disposition (ignoring SIGPIPE is the
// program's business, not the child's), none blocked, and usually a process
// group of its own.
class SpawnAttributes {
public:
  explicit SpawnAttributes(bool new_process_group) {
    check_spawn_call(::posix_spawnattr_init(&attributes_));
    sigset_t all_signals;
    sigset_t no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    check_spawn_call(::posix_spawnattr_setpgroup(&attributes_, 0));
    check_spawn_call(::posix_spawnattr_setsigdefault(&attributes_, &all_signals));
    check_spawn_call(::posix_spawnattr_setsigmask(&attributes_, &no_signals));
    const int group_flag = new_process_group ? POSIX_SPAWN_SETPGROUP : 0;
    // posix_spawnattr_setflags takes a short; every POSIX_SPAWN_* flag fits.
    const auto flags =
        static_cast<short>(group_flag | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    check_spawn_call(::posix_spawnattr_setflags(&attributes_, flags));
  }
  SpawnAttributes(const SpawnAttributes &) = delete;
  SpawnAttributes &operator=(const SpawnAttributes &) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }

  const posix_spawnattr_t *get() const { return &attributes_; }

private:
  posix_spawnattr_t attributes_{};
};

// The streams of a child about to start: what the child gets, and the
// program's ends of the pipes. The child's pipe ends close when this goes,
// whether the start succeeded or not.
class StreamPlan {
public:
  // The program's end of the new pipe, if the mode asks for one.
  std::shared_ptr<detail::PipeState> connect(Stdio mode, int target, SpawnFileActions &actions) {
    const bool child_reads = target == STDIN_FILENO;
    switch (mode) {
    case Stdio::inherit:
      return nullptr;
    case Stdio::null:
      actions.open_null_device(target, child_reads ? O_RDONLY : O_WRONLY);
      return nullptr;
    case Stdio::pipe:
      break;
    }
    PipeEnds ends = make_pipe();
    UniqueFd &child_end = child_reads ? ends.read : ends.write;
    actions.dup_onto(child_end.get(), target);
    child_ends_.push_back(std::move(child_end));
    return child_reads ? write_end(std::move(ends.write)) : read_end(std::move(ends.read));
  }

private:
  static std::shared_ptr<detail::PipeState> write_end(UniqueFd fd) {
    auto state = std::make_shared<detail::PipeState>();
    state->fd = std::move(fd);
    return state;
  }

  static std::shared_ptr<detail::PipeState> read_end(UniqueFd fd) {
    set_non_blocking(fd);
    auto state = std::make_shared<detail::PipeState>();
    state->fd = std::move(fd);
    state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->wake) {
      throw_errno();
    }
    return state;
  }

  std::vector<UniqueFd> child_ends_;
};

// The child's process group when it leads one, else the child alone; under
// the reap lock, so that neither id can name a stranger. A group that is
// gone already counts as signalled.
void signal_group(const detail::SystemChild &child, int signal_number) {
  const pid_t target = child.leads_group ? -child.pid : child.pid;
  if (::kill(target, signal_number) != 0 && errno != ESRCH) {
    throw_errno();
  }
}

// A target that is gone already counts as killed.
void send_kill(pid_t target) {
  if (::kill(target, SIGKILL) != 0 && errno != ESRCH) {
    throw_errno();
  }
}

int exit_code_of_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

ExitCheck check_exit(const detail::SystemChild &child) noexcept {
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

} // namespace

Child Child::start(const Command &command) {
  ignore_sigpipe_once();
  if (!detail::command_is_valid(command)) {
    throw system_error_from(EINVAL);
  }

  std::vector<std::string> argv_strings{command.program};
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_strings = child_environment(command);
  const std::vector<char *> argv = c_string_array(argv_strings);
  const std::vector<char *> envp = c_string_array(env_strings);

  auto state = std::make_unique<detail::ChildState>();
  state->system = std::make_shared<detail::SystemChild>();
  SpawnFileActions actions;
  SpawnAttributes attributes(command.new_process_group);
  state->system->leads_group = command.new_process_group;
  {
    StreamPlan streams;
    state->adopt_pipes(streams.connect(command.stdin_mode, STDIN_FILENO, actions),
                       streams.connect(command.stdout_mode, STDOUT_FILENO, actions),
                       streams.connect(command.stderr_mode, STDERR_FILENO, actions));
    check_spawn_call(::posix_spawn(&state->system->pid, command.program.c_str(), actions.get(),
                                   attributes.get(), argv.data(), envp.data()));
  }
  state->system->exit_watch = detail::pidfd_open(state->system->pid);
  state->id = static_cast<std::uint32_t>(state->system->pid);
  return Child(std::move(state));
}

// ---------------------------------------------------------------- the child

ExitCheck Child::try_wait() noexcept {
  if (!state_) {
    return {ExitCheck::Outcome::error, -1, std::error_code(EINVAL, os_category())};
  }
  return check_exit(*state_->system);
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
  // SIGKILL ends a stopped process too; the flag only says it is no longer
  // held.
  state_->system->paused = false;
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
    signal_group(*state_->system, SIGCONT);
    state_->system->paused = false;
  }
}

void PauseControl::pause() {
  const std::lock_guard lock(child_->reap_mutex);
  if (!child_->reaped && !child_->paused) {
    signal_group(*child_, SIGSTOP);
    child_->paused = true;
  }
}

void PauseControl::resume() {
  const std::lock_guard lock(child_->reap_mutex);
  if (!child_->reaped && child_->paused) {
    signal_group(*child_, SIGCONT);
    child_->paused = false;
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

// One thread reads both pipes and watches for the exit in one poll() loop:
// no reader threads to start, wake and join for every command.
struct OutputDrain::State {
  struct Stream {
    std::optional<Pipe> pipe;
    KeptOutput bytes;
    std::optional<std::system_error> error;
  };
  std::array<Stream, 2> streams;
  std::vector<char> chunk = std::vector<char>(read_chunk_size);

  // Reads once from a pipe that poll() reported; closes it at its end or on
  // a failed read.
  void read_from(Stream &stream) {
    const ssize_t count = ::read(stream.pipe->state_->fd.get(), chunk.data(), chunk.size());
    if (count > 0) {
      stream.bytes.append(chunk.data(), static_cast<std::size_t>(count));
    } else if (count == 0) {
      stream.pipe.reset();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      stream.error = system_error_from(errno);
      stream.pipe.reset();
    }
  }

  // What one ppoll() watches: the pipes still open, then the child's exit
  // descriptor when there is a child and it has one.
  struct WatchSet {
    std::array<pollfd, 3> fds{};
    std::array<Stream *, 2> streams{};
    nfds_t pipes = 0;
    nfds_t count = 0;
    bool exit_event = false;
  };

  WatchSet watch_set(const SystemChild *child) {
    WatchSet set;
    for (Stream &stream : streams) {
      if (stream.pipe) {
        set.streams.at(set.pipes) = &stream;
        set.fds.at(set.pipes++) = {stream.pipe->state_->fd.get(), POLLIN, 0};
      }
    }
    set.count = set.pipes;
    set.exit_event = child != nullptr && child->exit_watch;
    if (set.exit_event) {
      set.fds.at(set.count++) = {child->exit_watch.get(), POLLIN, 0};
    }
    return set;
  }

  // One step: waits until something in the set is ready or the deadline
  // passes (retrying a wait that a signal interrupted), then reads once from
  // each pipe that is ready. True when the child has exited.
  bool poll_step(WatchSet &set, const SystemChild *child, std::optional<Deadline> deadline) {
    for (;;) {
      std::optional<timespec> timeout = time_left(deadline);
      if (child != nullptr && !set.exit_event) {
        // No exit descriptor: look for the exit every millisecond.
        constexpr timespec millisecond{0, 1'000'000};
        if (!timeout || timeout->tv_sec > 0 || timeout->tv_nsec > millisecond.tv_nsec) {
          timeout = millisecond;
        }
      }
      if (::ppoll(set.fds.data(), set.count, timeout ? &*timeout : nullptr, nullptr) >= 0) {
        break;
      }
      if (errno != EINTR) {
        throw_errno();
      }
    }
    for (nfds_t index = 0; index < set.pipes; ++index) {
      if (set.fds.at(index).revents != 0) {
        read_from(*set.streams.at(index));
      }
    }
    if (child == nullptr) {
      return false;
    }
    return set.exit_event ? set.fds.at(set.pipes).revents != 0 : has_exited(*child);
  }

  // Reads whatever comes until the child has exited (with child) or both
  // pipes have ended (without); false when the deadline passes first.
  bool pump(const SystemChild *child, std::optional<Deadline> deadline) {
    for (;;) {
      if (child != nullptr && child->reaped) {
        return true;
      }
      WatchSet set = watch_set(child);
      if (child == nullptr && set.pipes == 0) {
        return true;
      }
      if (poll_step(set, child, deadline)) {
        return true;
      }
      if (deadline && steady_clock::now() >= *deadline) {
        return false;
      }
    }
  }

  static bool has_exited(const SystemChild &child) {
    const ExitCheck check = check_exit(child);
    if (check.outcome == ExitCheck::Outcome::error) {
      throw std::system_error(check.error);
    }
    return check.outcome == ExitCheck::Outcome::exited;
  }

  static KeptOutput take(Stream &stream) {
    if (stream.error) {
      throw Child::ReadFailed(stream.error->what());
    }
    return std::move(stream.bytes);
  }
};

OutputDrain::OutputDrain(std::optional<Pipe> out, std::optional<Pipe> err,
                         std::optional<OutputCap> cap)
    : state_(std::make_unique<State>()) {
  for (State::Stream &stream : state_->streams) {
    stream.bytes = KeptOutput(cap);
  }
  state_->streams[0].pipe = std::move(out);
  state_->streams[1].pipe = std::move(err);
}

OutputDrain::~OutputDrain() = default;

bool OutputDrain::read_until_exit(ChildState &child, std::optional<Deadline> deadline) {
  return state_->pump(child.system.get(), deadline);
}

bool OutputDrain::read_until_end(Deadline deadline) {
  if (state_->pump(nullptr, deadline)) {
    return true;
  }
  for (State::Stream &stream : state_->streams) {
    stream.pipe.reset();
  }
  return false;
}

KeptOutput OutputDrain::take_out() { return state_->take(state_->streams[0]); }
KeptOutput OutputDrain::take_err() { return state_->take(state_->streams[1]); }

} // namespace detail

std::chrono::nanoseconds own_cpu_time() noexcept {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) {
    return {};
  }
  const auto of = [](const timeval &time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
  };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

} // namespace race
