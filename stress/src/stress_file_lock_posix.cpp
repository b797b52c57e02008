// The file lock on POSIX: flock on a descriptor of the file; the system lets
// it go when the descriptor closes, also when the holder is killed.
#include <race/stress/stress_file_lock.hpp>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace race::stress {
namespace {

bool same_file(int descriptor, const std::filesystem::path &file) {
  struct stat held {};
  struct stat named {};
  return ::fstat(descriptor, &held) == 0 && ::stat(file.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace

std::optional<FileLock> FileLock::try_take(const std::filesystem::path &file) {
  for (;;) {
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot open its lock file");
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(descriptor);
      if (error == EWOULDBLOCK || error == EINTR) {
        return std::nullopt;
      }
      throw std::system_error(error, std::generic_category(), "cannot lock its lock file");
    }
    // Its last holder may have removed the file between the open and the
    // lock: a lock on a file gone locks nothing, so take the new one.
    if (same_file(descriptor, file)) {
      return FileLock(file, descriptor);
    }
    ::close(descriptor);
  }
}

FileLock::~FileLock() {
  if (handle_ != no_handle) {
    ::close(static_cast<int>(handle_));
  }
}

void FileLock::remove_and_release() noexcept {
  if (handle_ == no_handle) {
    return;
  }
  // Removed while held: a process that opened it meanwhile finds, once it
  // has the lock, that the name is gone, and makes a new one.
  ::unlink(file_.c_str());
  ::close(static_cast<int>(std::exchange(handle_, no_handle)));
}

} // namespace race::stress
