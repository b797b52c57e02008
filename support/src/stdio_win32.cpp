// The program's standard streams on Windows. Win32-specific code only.
#include "platform_win32.hpp"

#include <race/support/stdio.hpp>
#include <race/support/system_error.hpp>

#include <windows.h>

#include <algorithm>
#include <limits>

namespace race {
namespace {

void write_all_to(DWORD which, std::string_view bytes) {
  const HANDLE handle = GetStdHandle(which);
  // GetStdHandle gives null when the process has no such stream and INVALID_HANDLE_VALUE when it
  // fails; a write reports both as an error, while read_stdin_some takes them as empty input.
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    throw system_error_from(ERROR_INVALID_HANDLE);
  }
  detail::write_all(handle, bytes);
}

} // namespace

void write_stdout(std::string_view bytes) { write_all_to(STD_OUTPUT_HANDLE, bytes); }
void write_stderr(std::string_view bytes) { write_all_to(STD_ERROR_HANDLE, bytes); }

std::size_t read_stdin_some(std::span<char> buffer) {
  const HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    return 0;
  }
  // ReadFile counts in 32 bits: without the clamp a buffer of exactly 4 GiB would ask for 0 bytes.
  const auto wanted =
      static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
  DWORD got = 0;
  if (!ReadFile(handle, buffer.data(), wanted, &got, nullptr)) {
    const DWORD error = GetLastError();
    // A pipe whose writer has closed its end fails the read with ERROR_BROKEN_PIPE, which is the
    // normal end of piped input.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
      return 0;
    }
    throw system_error_from(static_cast<int>(error));
  }
  return got;
}

void occupy_closed_standard_streams() {}

bool stdout_is_terminal() noexcept {
  DWORD mode = 0;
  // The mode can be read only from a console handle, so output redirected to a file or pipe gives
  // false.
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void ignore_broken_pipe_signal() noexcept {}

} // namespace race
