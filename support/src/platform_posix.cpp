// The shared POSIX helpers (platform_posix.hpp) and the system's error texts.
#include "platform_posix.hpp"
#include "system_error_internal.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace race {

// Appends the number to the system's text, so on Linux code 2 reads "No such file or directory (os
// error 2)".
std::string describe_system_error(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

namespace detail {

std::error_condition os_error_condition(int code) noexcept {
  return std::system_category().default_error_condition(code);
}

void FdTraits::close(int fd) noexcept { ::close(fd); }

void FdTraits::close_checked(int fd) {
  // Linux has released the descriptor even when close reports EINTR, so this counts as closed. A
  // retry could close a descriptor that another thread has just been given.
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

std::optional<timespec> time_left(std::optional<Deadline> deadline) {
  if (!deadline) {
    return std::nullopt;
  }
  // A deadline that has passed gives zero, not a negative time, which ppoll would reject with
  // EINVAL. With 1.5 s left the result is 1 second and 500000000 nanoseconds.
  const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                             *deadline - std::chrono::steady_clock::now());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

bool poll_until_readable(int fd, std::optional<Deadline> deadline) {
  pollfd watched{fd, POLLIN, 0};
  for (;;) {
    // Worked out again on each round, so that signals cannot stretch the wait beyond the deadline.
    const std::optional<timespec> timeout = time_left(deadline);
    const int ready = ::ppoll(&watched, 1, timeout ? &*timeout : nullptr, nullptr);
    // A hang-up or an error on the descriptor also counts as ready; the read that follows then
    // meets the end or the error.
    if (ready > 0) {
      return true;
    }
    if (ready == 0) {
      return false;
    }
    if (errno != EINTR) {
      throw_errno();
    }
  }
}

UniqueFd pidfd_open(pid_t process) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, process, 0)));
}

UniqueFd above_standard_streams(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) {
    return fd;
  }
  // Takes the lowest free number from 3 up. The low descriptor closes when its owner, the
  // parameter, is destroyed.
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    throw_errno();
  }
  return UniqueFd(moved);
}

bool try_lock_exclusive(int fd) {
  int result = -1;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    return true;
  }
  if (errno == EWOULDBLOCK) {
    return false;
  }
  throw_errno();
}

namespace {

// Fails with EEXIST when the target name is taken, since linkat never replaces. On failure errno
// tells the caller why.
bool link_then_unlink(int from_dir, const char *from, int to_dir, const char *to) {
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) {
    return false;
  }
  if (::unlinkat(from_dir, from, 0) != 0) {
    // Undoing the link may overwrite errno, yet move_without_replacing decides by the error of the
    // first unlink: ENOENT there means that another mover took the source.
    const int error = errno;
    ::unlinkat(to_dir, to, 0);
    errno = error;
    return false;
  }
  return true;
}

// Whether the folder still has a name: a folder that was removed while it
// was open has none.
bool folder_is_there(int dir) {
  struct stat status {};
  // AT_FDCWD is no real descriptor, so fstat would fail on it; it counts as there.
  return dir == AT_FDCWD || (::fstat(dir, &status) == 0 && status.st_nlink > 0);
}

} // namespace

bool move_without_replacing(int from_dir, const char *from, int to_dir, const char *to,
                            NoReplaceWay way) {
  bool moved = false;
  if (way == NoReplaceWay::rename_first) {
    moved = ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0;
    // The file system or the kernel lacks the flag. Other errors, such as EEXIST for a taken
    // target, stay in errno and are thrown below.
    if (!moved && (errno == EINVAL || errno == ENOSYS)) {
      moved = link_then_unlink(from_dir, from, to_dir, to);
    }
  } else {
    moved = link_then_unlink(from_dir, from, to_dir, to);
  }
  if (moved) {
    return true;
  }
  // ENOENT stands for a source that is gone, and also for a target folder
  // that was removed, which is a real failure.
  if (errno == ENOENT && folder_is_there(to_dir)) {
    return false;
  }
  throw_errno();
}

} // namespace detail
} // namespace race
