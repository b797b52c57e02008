// The shared POSIX helpers (platform_posix.hpp) and the system's error texts.
#include "platform_posix.hpp"
#include "system_error_internal.hpp"

#include <array>
#include <cerrno>
#include <unistd.h>

namespace race {

std::string describe_system_error(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

namespace detail {

std::error_condition os_error_condition(int code) noexcept {
  return std::system_category().default_error_condition(code);
}

void FdTraits::close(int fd) noexcept { ::close(fd); }

void FdTraits::close_checked(int fd) {
  if (::close(fd) != 0 && errno != EINTR) {
    throw_errno();
  }
}

void throw_errno() { throw system_error_from(errno); }

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno != EINTR) {
      throw_errno();
    }
  }
}

std::string read_to_end(int fd) {
  std::string bytes;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count > 0) {
      bytes.append(buffer.data(), static_cast<std::size_t>(count));
    } else if (count == 0) {
      return bytes;
    } else if (errno != EINTR) {
      throw_errno();
    }
  }
}

} // namespace detail
} // namespace race
