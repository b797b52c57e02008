// A file descriptor with one owner, for the POSIX files of the support
// library.
#pragma once

#include <race/process.hpp>

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace race::detail {

// Closes the descriptor when the owner goes.
class UniqueFd {
public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Closes now, reporting the error that close itself may find (a delayed
  // write error on some file systems).
  void close_checked() {
    if (::close(release()) != 0 && errno != EINTR) {
      throw system_error_from(errno);
    }
  }

private:
  int fd_;
};

} // namespace race::detail
