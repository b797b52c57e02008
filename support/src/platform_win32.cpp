// The shared Win32 helpers (platform_win32.hpp).
#include "platform_win32.hpp"

#include <algorithm>
#include <array>

namespace race::detail {

// Win32 calls disagree on the value for no handle: CreateFileW returns INVALID_HANDLE_VALUE,
// CreateEventW returns null. Both count as empty here.
bool HandleTraits::holds(HANDLE handle) noexcept {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

void HandleTraits::close(HANDLE handle) noexcept { CloseHandle(handle); }

void HandleTraits::close_checked(HANDLE handle) {
  if (!CloseHandle(handle)) {
    throw_last_error();
  }
}

void throw_error(DWORD error) { throw system_error_from(static_cast<int>(error)); }

void throw_last_error() { throw_error(GetLastError()); }

UniqueHandle checked(HANDLE handle) {
  UniqueHandle owner(handle);
  if (!owner) {
    throw_last_error();
  }
  return owner;
}

bool try_lock_exclusive(HANDLE file) {
  // Windows locks are mandatory: the lock covers one byte far beyond the end
  // of the file, where it never stands in the way of reading the file.
  constexpr DWORD lock_offset_high = 0x7fffffff;
  OVERLAPPED region{};
  // The high half of a 64-bit offset, so the locked byte is at 0x7fffffff00000000. LockFileEx
  // accepts a range beyond the end of the file.
  region.OffsetHigh = lock_offset_high;
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &region)) {
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION) {
    return false;
  }
  throw_error(error);
}

void write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, and a plain cast of exactly 4 GiB would give 0 and never
    // advance. With the limit of 1 GiB, 2.5 GiB goes out in pieces of 1, 1 and 0.5 GiB if each
    // write is complete.
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      throw_last_error();
    }
    bytes.remove_prefix(written);
  }
}

std::string read_to_end(HANDLE handle) {
  std::string bytes;
  std::array<char, 65536> buffer{};
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) {
      throw_last_error();
    }
    // A successful read of no bytes is the end of a file.
    if (count == 0) {
      return bytes;
    }
    bytes.append(buffer.data(), count);
  }
}

} // namespace race::detail
