// The helpers that every Win32 file of the support library shares: the one
// handle owner, the error helpers and the I/O loops.
#pragma once

#include <race/unique_resource.hpp>

#include <race/system_error.hpp>

#include <windows.h>

#include <string>
#include <string_view>

namespace race::detail {

// A kernel object handle. Both null and INVALID_HANDLE_VALUE mean none, as
// the system's functions return either; an owner given up is null.
struct HandleTraits {
  using Value = HANDLE;
  static constexpr HANDLE none = nullptr;
  static bool holds(HANDLE handle) noexcept {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
  }
  static void close(HANDLE handle) noexcept { CloseHandle(handle); }
  static void close_checked(HANDLE handle);
};
using UniqueHandle = UniqueResource<HandleTraits>;

// Throws the error as std::system_error.
[[noreturn]] void throw_error(DWORD error);
[[noreturn]] void throw_last_error();

// Owns the handle; throws the last error when there is none.
UniqueHandle checked(HANDLE handle);

// Writes every byte to a synchronous handle, in as many writes as it takes.
void write_all(HANDLE handle, std::string_view bytes);

// Reads a synchronous handle to its end.
std::string read_to_end(HANDLE handle);

} // namespace race::detail
