// Watching a process that this program did not start
// (process_watch_posix.cpp, process_watch_win32.cpp).
#pragma once

#include <race/support/system_handle.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace race {

// Watches a process that this program did not start until it ends. Open it
// while something proves that the id still names the intended process (a
// lock that the process holds, say): ids are reused once a process is gone.
class ProcessWatch {
public:
  // An empty optional when no process has the id.
  static std::optional<ProcessWatch> open(std::uint32_t process_id);

  // True once the process has ended (a parent that has not reaped it yet
  // already sees it as exited); false when the limit passed first.
  bool wait_for_exit(std::chrono::milliseconds limit) const;

private:
  ProcessWatch(detail::UniqueSystemHandle handle, std::uint32_t process_id)
      : handle_(std::move(handle)), process_id_(process_id) {}
  // POSIX: a pidfd, or none where the kernel has none.
  detail::UniqueSystemHandle handle_;
  std::uint32_t process_id_;
};

} // namespace race
