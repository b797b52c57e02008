// The program and its system on POSIX systems.
#include "os_internal.hpp"
#include "platform_posix.hpp"

#include <race/support/os.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

namespace race {

namespace fs = std::filesystem;
using detail::throw_errno;

std::size_t detail::fill_some_random(unsigned char *bytes, std::size_t size) {
  const ssize_t count = ::getrandom(bytes, size, 0);
  if (count < 0) {
    // No bytes were delivered; the 0 makes fill_random ask again instead of failing.
    if (errno == EINTR) {
      return 0;
    }
    throw_errno();
  }
  return static_cast<std::size_t>(count);
}

bool platform_is_windows() noexcept { return false; }

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::string> get_env(const std::string &name) {
  const char *value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  // Copied because a later change to the environment may invalidate the pointer. A variable set to
  // nothing gives an empty string, not nullopt.
  return std::string(value);
}

void unset_env(const std::string &name) {
  if (::unsetenv(name.c_str()) != 0) {
    throw_errno();
  }
}

fs::path current_executable_path() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      throw_errno();
    }
    // readlink cuts a long path without an error and adds no terminator. A length equal to the
    // buffer's may therefore be a cut path, and the loop retries with twice the room.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> utf8_arguments(int argc, char **argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::chrono::nanoseconds own_cpu_time() noexcept {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) {
    return {};
  }
  const auto of = [](const timeval &time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
  };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

} // namespace race
