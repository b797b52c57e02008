// The helpers that every POSIX file of the support library shares: the one
// descriptor owner, the error helpers and the I/O loops that retry what a
// signal interrupted.
#pragma once

#include <race/system_error.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace race::detail {

// A file descriptor with one owner, closed when the owner goes. -1 is
// empty. Moving leaves the source empty; assigning closes what the target
// held first.
class UniqueFd {
public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;

  // Closes now, reporting the error that close itself may find (a delayed
  // write error on some file systems).
  void close_checked();

private:
  int fd_ = -1;
};

// Throws the error in errno as std::system_error.
[[noreturn]] void throw_errno();

// Writes every byte, retrying interrupted and partial writes.
void write_all(int fd, std::string_view bytes);

// Reads to end of file, retrying interrupted reads.
std::string read_to_end(int fd);

} // namespace race::detail
