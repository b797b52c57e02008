// The helpers that every Win32 file of the support library shares: the one
// handle owner, the error helpers and the I/O loops.
#pragma once

#include <race/system_error.hpp>

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace race::detail {

// A kernel object handle with one owner, closed when the owner goes. Both
// null and INVALID_HANDLE_VALUE mean none, as the system's functions return
// either. Moving leaves the source empty; assigning closes what the target
// held first.
class UniqueHandle {
public:
  UniqueHandle() noexcept = default;
  explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
  UniqueHandle(UniqueHandle &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle &operator=(UniqueHandle &&other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.handle_, nullptr));
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle &) = delete;
  UniqueHandle &operator=(const UniqueHandle &) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const noexcept { return handle_; }
  HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
  explicit operator bool() const noexcept {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }
  void reset(HANDLE handle = nullptr) noexcept {
    if (*this) {
      CloseHandle(handle_);
    }
    handle_ = handle;
  }

  // Closes now, reporting the error that closing itself may find (a delayed
  // write error on some file systems).
  void close_checked();

private:
  HANDLE handle_ = nullptr;
};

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
