// The shared Win32 helpers (platform_win32.hpp) and the system's error texts.
#include "platform_win32.hpp"
#include "system_error_internal.hpp"
#include "unicode_win32.hpp"

#include <algorithm>
#include <array>

namespace race {

namespace {

std::string trimmed_right(std::string text) {
  const auto end = text.find_last_not_of(" \t\r\n");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

std::string system_message(DWORD code) {
  wchar_t *buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
  if (length == 0) {
    return "Unknown error";
  }
  const std::wstring message(buffer, length);
  LocalFree(buffer);
  return trimmed_right(detail::utf8_from_utf16(message));
}

} // namespace

std::string describe_system_error(int code) {
  return system_message(static_cast<DWORD>(code)) + " (os error " + std::to_string(code) + ")";
}

namespace detail {

// Win32 codes are no errno values: they stand only for themselves.
std::error_condition os_error_condition(int code) noexcept { return {code, os_category()}; }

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

} // namespace detail
} // namespace race
