// Linux-specific code only: the seccomp listeners polled together with a
// wake event, each call read and either queued or answered "continue".
#include "syscall_supervisor_posix.hpp"

#include "syscall_call_posix.hpp"

#include <cerrno>
#include <linux/seccomp.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

namespace race::detail {

namespace fs = std::filesystem;

namespace {

// Lets a call go on; the error of the answer, 0 when it went through
// (ENOENT: the caller is gone).
int answer_continue(int listener, std::uint64_t cookie) {
  seccomp_notif_resp response{};
  response.id = cookie;
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0 ? 0 : errno;
}

UniqueFd make_wake_event() {
  UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event) {
    throw_errno();
  }
  return event;
}

// Paths in the calls are compared by their text with the root as the
// kernel shows folders: absolute, with links resolved.
fs::path canonical_root(fs::path root) {
  root = fs::absolute(root);
  return fs::weakly_canonical(root).lexically_normal();
}

// How far up the tree a signal's receiver is traced to a command.
constexpr int ancestry_limit = 64;

} // namespace

GateSupervisor::GateSupervisor(fs::path root)
    : root_(canonical_root(std::move(root))), wake_event_(make_wake_event()) {}

void GateSupervisor::add_listener(UniqueFd listener, std::size_t command) {
  {
    const std::lock_guard lock(mutex_);
    commands_[listener.get()] = command;
    const int fd = listener.get();
    listeners_.emplace(fd, std::move(listener));
  }
  wake_supervisor();
}

void GateSupervisor::add_process(pid_t process, std::size_t command) {
  const std::lock_guard lock(mutex_);
  processes_[process] = command;
}

void GateSupervisor::wake_supervisor() const {
  const std::uint64_t one = 1;
  // Only a counter near its maximum refuses, and one unread wake suffices.
  [[maybe_unused]] const ssize_t written = ::write(wake_event_.get(), &one, sizeof one);
}

bool GateSupervisor::holds(std::size_t command) const {
  const auto found = gated_.find(command);
  return !wide_ && (found == gated_.end() || found->second);
}

// The command a process belongs to: its own, or the nearest ancestor's.
std::optional<std::size_t> GateSupervisor::command_of(pid_t receiver) {
  std::optional<pid_t> process = process_of_thread(receiver);
  for (int step = 0; process && *process > 1 && step < ancestry_limit; ++step) {
    {
      const std::lock_guard lock(mutex_);
      if (const auto found = processes_.find(*process); found != processes_.end()) {
        return found->second;
      }
    }
    process = parent_of(*process);
  }
  return std::nullopt;
}

void GateSupervisor::receive(int listener) {
  seccomp_notif notification{};
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0) {
    return; // the caller went (a fatal signal) before it could be taken
  }
  const auto thread = static_cast<pid_t>(notification.pid);
  std::size_t command = 0;
  {
    const std::lock_guard lock(mutex_);
    command = commands_.at(listener);
    if (!holds(command)) {
      answer_continue(listener, notification.id);
      return;
    }
  }
  // Most calls do not matter: the caller's process is looked up only for
  // those that do.
  std::optional<SeenCall> seen = see_call(notification, root_);
  const std::optional<pid_t> process = seen ? process_of_thread(thread) : std::nullopt;
  if (seen && seen->signalled) {
    const std::optional<std::size_t> receiver = command_of(*seen->signalled);
    if (!receiver || *receiver == command) {
      seen.reset(); // a signal within the command, or to a stranger
    }
  }
  const std::lock_guard lock(mutex_);
  // The thread that starts a command carries its filter for a moment.
  if (!seen || !process || *process == ::getpid() || !holds(command)) {
    answer_continue(listener, notification.id);
    return;
  }
  processes_[*process] = command;
  const std::uint64_t id = ++last_id_;
  held_[id] = HeldCall{listener, notification.id};
  waiting_.push_back(GatedCall{id, command, static_cast<std::uint32_t>(*process),
                               static_cast<std::uint32_t>(thread), std::move(seen->call),
                               std::move(seen->target), std::move(seen->detail)});
  arrived_.notify_all();
}

// A listener whose command has ended: its held calls went with it.
void GateSupervisor::forget(int listener) {
  const std::lock_guard lock(mutex_);
  std::erase_if(held_, [listener](const auto &entry) { return entry.second.listener == listener; });
  commands_.erase(listener);
  listeners_.erase(listener);
}

// The descriptors to wait on, the wake event first; none once the gate has
// gone and the last command has ended.
std::vector<pollfd> GateSupervisor::watched() {
  const std::lock_guard lock(mutex_);
  if (closing_ && listeners_.empty()) {
    return {};
  }
  std::vector<pollfd> fds{{wake_event_.get(), POLLIN, 0}};
  for (const auto &[fd, listener] : listeners_) {
    fds.push_back({fd, POLLIN, 0});
  }
  return fds;
}

void GateSupervisor::supervise() {
  for (std::vector<pollfd> fds = watched(); !fds.empty(); fds = watched()) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      continue; // interrupted: look again
    }
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t emptied = ::read(wake_event_.get(), &count, sizeof count);
    for (auto it = fds.begin() + 1; it != fds.end(); ++it) {
      if ((it->revents & POLLIN) != 0) {
        receive(it->fd);
      } else if ((it->revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        forget(it->fd);
      }
    }
  }
}

void GateSupervisor::close() {
  open_wide();
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_supervisor();
}

std::optional<GatedCall> GateSupervisor::next(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  arrived_.wait_until(lock, deadline, [this] { return woken_ || !waiting_.empty(); });
  if (woken_ || waiting_.empty()) {
    woken_ = false;
    return std::nullopt;
  }
  GatedCall call = std::move(waiting_.front());
  waiting_.pop_front();
  return call;
}

void GateSupervisor::wake() {
  const std::lock_guard lock(mutex_);
  woken_ = true;
  arrived_.notify_all();
}

std::string GateSupervisor::let_go(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  const auto found = held_.find(id);
  if (found == held_.end()) {
    return "failed: not held at the gate";
  }
  const HeldCall call = found->second;
  held_.erase(found);
  std::erase_if(waiting_, [id](const GatedCall &waiting) { return waiting.id == id; });
  if (answer_continue(call.listener, call.cookie) != 0) {
    return "failed: its thread is gone";
  }
  return "went on";
}

bool GateSupervisor::still_held(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  const auto found = held_.find(id);
  if (found == held_.end()) {
    return false;
  }
  std::uint64_t cookie = found->second.cookie;
  return ::ioctl(found->second.listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &cookie) == 0;
}

void GateSupervisor::hold(std::size_t command, bool gated) {
  const std::lock_guard lock(mutex_);
  gated_[command] = gated;
}

void GateSupervisor::open_wide() {
  const std::lock_guard lock(mutex_);
  wide_ = true;
  for (const auto &[id, call] : held_) {
    answer_continue(call.listener, call.cookie);
  }
  held_.clear();
  waiting_.clear();
  woken_ = true;
  arrived_.notify_all();
}

} // namespace race::detail
