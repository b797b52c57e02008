// Watching a process that this program did not start, on Windows: a handle
// that may only wait for it.
#include "platform_win32.hpp"

#include <race/standin/process_watch.hpp>

#include <windows.h>

#include <algorithm>

namespace race {

using detail::throw_last_error;

std::optional<ProcessWatch> ProcessWatch::open(std::uint32_t process_id) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, process_id);
  if (process == nullptr) {
    if (GetLastError() == ERROR_INVALID_PARAMETER) {
      return std::nullopt; // no process has the id
    }
    throw_last_error();
  }
  return ProcessWatch(detail::UniqueHandle(process), process_id);
}

bool ProcessWatch::wait_for_exit(std::chrono::milliseconds limit) const {
  const auto wait_ms = static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
  const DWORD result = WaitForSingleObject(handle_.get(), wait_ms);
  if (result == WAIT_FAILED) {
    throw_last_error();
  }
  return result == WAIT_OBJECT_0;
}

} // namespace race
