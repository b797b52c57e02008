// Files, folders and process facts on POSIX systems.
#include <race/fs.hpp>
#include <race/process.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace race {
namespace {

[[noreturn]] void throw_errno() { throw system_error_from(errno); }

// A file descriptor, closed when the owner goes.
class UniqueFd {
public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes now, reporting the error that close itself may find (a delayed
  // write error on some file systems).
  void close_checked() {
    if (::close(release()) != 0 && errno != EINTR) {
      throw_errno();
    }
  }

private:
  int fd_;
};

UniqueFd open_or_throw(const fs::path &path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw_errno();
  }
  return UniqueFd(fd);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_errno();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string random_suffix() {
  static constexpr char digits[] = "0123456789abcdef";
  std::array<unsigned char, 8> bytes{};
  fill_random(bytes.data(), bytes.size());
  std::string text;
  for (const unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
  }
  return text;
}

bool is_dot_or_dot_dot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The names in the folder open as dir_fd, without "." and "..". They are
// gathered before anything is removed: removing entries while reading a
// folder leaves it unspecified which of the rest are still returned.
std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> names;
  // The listing gets a descriptor of its own, which closedir closes.
  const int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) {
    return names;
  }
  const std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(listing_fd), ::closedir);
  if (!dir) {
    ::close(listing_fd);
    return names;
  }
  while (const dirent *entry = ::readdir(dir.get())) {
    if (!is_dot_or_dot_dot(entry->d_name)) {
      names.emplace_back(entry->d_name);
    }
  }
  return names;
}

// Removes what the folder open as dir_fd holds, descending only into real
// folders: each one is opened with O_NOFOLLOW relative to its parent, so a
// symbolic link (or one swapped in meanwhile) is never entered, only
// unlinked. Errors are skipped over.
void remove_contents(int dir_fd) {
  for (const std::string &name : names_in(dir_fd)) {
    struct stat status {};
    if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (!S_ISDIR(status.st_mode)) {
      ::unlinkat(dir_fd, name.c_str(), 0);
      continue;
    }
    const int child_fd =
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd >= 0) {
      const UniqueFd child(child_fd);
      remove_contents(child.get());
    }
    ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  }
}

// The fallback of rename_no_replace where the file system lacks
// RENAME_NOREPLACE: link() never replaces, and of several consumers that
// linked the same source, only the one whose unlink of the source succeeds
// has taken it.
bool link_then_unlink(const fs::path &from, const fs::path &to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return false;
  }
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    errno = error;
    return false;
  }
  return true;
}

bool source_exists(const fs::path &path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

} // namespace

fs::path path_from_utf8(std::string_view text) {
  // POSIX paths are bytes, and the project's text is UTF-8: nothing to convert.
  return fs::path(std::string(text));
}

std::string path_to_utf8(const fs::path &path) { return path.native(); }

fs::path create_private_temp_dir() {
  std::string templ = (fs::temp_directory_path() / ".tmpXXXXXX").native();
  // mkdtemp draws the name again when it is taken, and creates with mode 0700.
  if (::mkdtemp(templ.data()) == nullptr) {
    throw_errno();
  }
  return fs::path(templ);
}

void remove_tree(const fs::path &path) noexcept {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return;
  }
  if (!S_ISDIR(status.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    const UniqueFd folder(fd);
    try {
      remove_contents(folder.get());
    } catch (const std::bad_alloc &) {
      // Best effort: what is left stays behind.
    }
  }
  ::rmdir(path.c_str());
}

void write_file(const fs::path &path, std::string_view bytes) {
  UniqueFd fd = open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  write_all(fd.get(), bytes);
  fd.close_checked();
}

void write_file_atomic(const fs::path &path, std::string_view bytes) {
  const fs::path temporary =
      path.parent_path() / ("." + path.filename().native() + ".tmp-" + random_suffix());
  try {
    UniqueFd fd = open_or_throw(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
    write_all(fd.get(), bytes);
    fd.close_checked();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      throw_errno();
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

std::string read_file(const fs::path &path) {
  UniqueFd fd = open_or_throw(path, O_RDONLY);
  std::string bytes;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_errno();
    }
    if (count == 0) {
      return bytes;
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

bool rename_no_replace(const fs::path &from, const fs::path &to) {
  bool renamed = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
  if (!renamed && (errno == EINVAL || errno == ENOSYS)) {
    renamed = link_then_unlink(from, to);
  }
  if (renamed) {
    return true;
  }
  // ENOENT also stands for a missing target folder, which is a real failure:
  // only a source that is gone means another process took it.
  if (errno == ENOENT && !source_exists(from)) {
    return false;
  }
  throw_errno();
}

void fill_random(void *buffer, std::size_t size) {
  auto *bytes = static_cast<unsigned char *>(buffer);
  while (size > 0) {
    const ssize_t count = ::getrandom(bytes, size, 0);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_errno();
    }
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
}

bool platform_is_windows() noexcept { return false; }

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::string> get_env(const std::string &name) {
  const char *value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

fs::path current_executable_path() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      throw_errno();
    }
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

std::optional<FileLock> FileLock::try_acquire(const fs::path &path) {
  UniqueFd fd = open_or_throw(path, O_RDWR | O_CREAT, 0666);
  int result = -1;
  do {
    result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == EWOULDBLOCK) {
      return std::nullopt;
    }
    throw_errno();
  }
  return FileLock(fd.release());
}

FileLock::FileLock(FileLock &&other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock &FileLock::operator=(FileLock &&other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

FileLock::~FileLock() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
  }
}

} // namespace race
