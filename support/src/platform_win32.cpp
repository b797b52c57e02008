// The shared Win32 helpers (platform_win32.hpp).
#include "platform_win32.hpp"

#include <algorithm>
#include <array>

namespace race::detail {

// A handle as a whole number: both null and INVALID_HANDLE_VALUE (-1) are
// none, as for HandleTraits.
bool SystemHandleTraits::holds(std::intptr_t value) noexcept {
  return HandleTraits::holds(reinterpret_cast<HANDLE>(value));
}
void SystemHandleTraits::close(std::intptr_t value) noexcept {
  CloseHandle(reinterpret_cast<HANDLE>(value));
}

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

void write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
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
    if (count == 0) {
      return bytes;
    }
    bytes.append(buffer.data(), count);
  }
}

} // namespace race::detail
