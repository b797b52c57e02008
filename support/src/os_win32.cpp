// The program and its system on Windows.
#include "os_internal.hpp"
#include "platform_win32.hpp"
#include "unicode_win32.hpp"

#include <race/support/os.hpp>

#include <windows.h>

#include <bcrypt.h>
#include <shellapi.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace race {

namespace fs = std::filesystem;
using detail::throw_last_error;

std::size_t detail::fill_some_random(unsigned char *bytes, std::size_t size) {
  const auto chunk = static_cast<ULONG>(std::min<std::size_t>(size, ULONG_MAX));
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    // The system's generator fails only on invalid arguments (its status
    // codes are not Win32 error codes).
    throw system_error_from(ERROR_INVALID_PARAMETER);
  }
  return chunk;
}

bool platform_is_windows() noexcept { return true; }

std::uint32_t current_process_id() noexcept {
  return static_cast<std::uint32_t>(GetCurrentProcessId());
}

std::optional<std::string> get_env(const std::string &name) {
  const std::wstring wide_name = detail::utf16_from_utf8(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      return std::nullopt;
    }
    if (length == 0 && GetLastError() != ERROR_SUCCESS) {
      throw_last_error();
    }
    // Too small a buffer gives the size needed, terminator included.
    if (length < value.size()) {
      value.resize(length);
      return detail::utf8_from_utf16(value);
    }
    value.resize(length);
  }
}

void unset_env(const std::string &name) {
  if (SetEnvironmentVariableW(detail::utf16_from_utf8(name).c_str(), nullptr) == 0 &&
      GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    throw_last_error();
  }
}

fs::path current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      throw_last_error();
    }
    // A path that fills the buffer may have been cut short.
    if (length < buffer.size()) {
      buffer.resize(length);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> utf8_arguments(int /*argc*/, char ** /*argv*/) {
  // The narrow argv holds the arguments in the ANSI code page, which loses
  // what it cannot represent: parse the UTF-16 command line instead.
  int count = 0;
  wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) {
    throw_last_error();
  }
  std::vector<std::string> result;
  result.reserve(static_cast<std::size_t>(count));
  try {
    for (int index = 0; index < count; ++index) {
      result.push_back(detail::utf8_from_utf16(arguments[index]));
    }
  } catch (...) {
    LocalFree(arguments);
    throw;
  }
  LocalFree(arguments);
  return result;
}

std::chrono::nanoseconds own_cpu_time() noexcept {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    return {};
  }
  // FILETIME counts 100 ns steps.
  const auto of = [](const FILETIME &time) {
    const auto steps =
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32U) | time.dwLowDateTime;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(steps) * 100);
  };
  return of(kernel) + of(user);
}

} // namespace race
