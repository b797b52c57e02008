// The helpers that every Win32 file of the support library shares: the one
// handle owner, the error helpers and the I/O loops.
#pragma once

#include <race/support/system_handle.hpp>

#include <race/support/system_error.hpp>

#include <windows.h>

#include <string>
#include <string_view>

namespace race::detail {

// Throws the error as std::system_error.
[[noreturn]] void throw_error(DWORD error);
[[noreturn]] void throw_last_error();

// Owns the handle; throws the last error when there is none.
UniqueHandle checked(HANDLE handle);

// Takes an exclusive lock on the file without waiting: false when another
// holder has it. The system drops it when the handle closes, also when the
// holder dies.
bool try_lock_exclusive(HANDLE file);

// Writes every byte to a synchronous handle, in as many writes as it takes.
void write_all(HANDLE handle, std::string_view bytes);

// Reads a synchronous handle to its end.
std::string read_to_end(HANDLE handle);

} // namespace race::detail
