// Watching a process that this program did not start, on POSIX systems:
// through a pidfd where the kernel has them, else by its id alone.
#include "platform_posix.hpp"

#include <race/standin/process_watch.hpp>

#include <cerrno>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace race {

using detail::UniqueFd;

std::optional<ProcessWatch> ProcessWatch::open(std::uint32_t process_id) {
  const auto pid = static_cast<pid_t>(process_id);
  UniqueFd watch = detail::pidfd_open(pid);
  if (!watch) {
    if (errno == ESRCH) {
      return std::nullopt;
    }
    // No pidfd from this kernel: the id alone, probed with signal 0.
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      return std::nullopt;
    }
  }
  return ProcessWatch(std::move(watch), process_id);
}

bool ProcessWatch::wait_for_exit(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (handle_) {
    return detail::poll_until_readable(static_cast<int>(handle_.get()), deadline);
  }
  while (::kill(static_cast<pid_t>(process_id_), 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace race
