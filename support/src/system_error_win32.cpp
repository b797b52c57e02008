// The system's error texts and what its error codes stand for, on Win32.
#include "system_error_internal.hpp"
#include "unicode_win32.hpp"

#include <race/support/system_error.hpp>

#include <windows.h>

#include <string>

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

} // namespace detail
} // namespace race
