// Private state folders on POSIX systems (Linux: renameat2). Only
// POSIX-specific code here; see folder.hpp.
#include "folder_internal.hpp"
#include "platform_posix.hpp"

#include <race/standin/folder.hpp>
#include <race/support/os.hpp>
#include <race/support/system_error.hpp>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <utility>

namespace race {
namespace {

constexpr mode_t private_folder_mode = 0700;
constexpr mode_t private_file_mode = 0600;

using detail::throw_errno;
using detail::UniqueFd;
using detail::write_all;

// openat, retried when interrupted; -1 with errno on failure.
int open_in(int dir_fd, std::string_view name, int flags, mode_t mode = 0) {
  const std::string terminated(name);
  int fd = -1;
  do {
    fd = ::openat(dir_fd, terminated.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::optional<EntryKind> kind_at(int dir_fd, const char *name) {
  struct stat status {};
  if (::fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    throw_errno();
  }
  if (S_ISREG(status.st_mode)) {
    return EntryKind::file;
  }
  if (S_ISDIR(status.st_mode)) {
    return EntryKind::folder;
  }
  return S_ISLNK(status.st_mode) ? EntryKind::link : EntryKind::other;
}

[[noreturn]] void throw_wrong_kind(std::string_view name, EntryKind found, const char *wanted) {
  std::string message = "'";
  message.append(name).append("' is ").append(describe(found)).append(", not ").append(wanted);
  throw WrongEntryKind(message);
}

// After an open of the name failed: the error to throw, telling a wrong kind
// of entry (a link, say, which O_NOFOLLOW refused) from the system's errors.
[[noreturn]] void throw_open_failure(int dir_fd, std::string_view name, EntryKind wanted) {
  const int error = errno;
  const auto found = kind_at(dir_fd, std::string(name).c_str());
  if (found && *found != wanted) {
    throw_wrong_kind(name, *found, describe(wanted));
  }
  throw system_error_from(error);
}

// A new private file, opened for writing: the mode is set explicitly, so
// that no umask can widen or narrow it.
UniqueFd create_private_file(int dir_fd, std::string_view name, int access) {
  UniqueFd file(open_in(dir_fd, name, access | O_CREAT | O_EXCL, private_file_mode));
  if (file.get() < 0) {
    throw_errno();
  }
  if (::fchmod(file.get(), private_file_mode) != 0) {
    throw_errno();
  }
  return file;
}

} // namespace

std::optional<Folder> Folder::open_private(const fs::path &given, bool create) {
  const fs::path path = detail::without_trailing_separator(given);
  bool created = false;
  if (create) {
    if (path.has_parent_path()) {
      fs::create_directories(path.parent_path());
    }
    created = ::mkdir(path.c_str(), private_folder_mode) == 0;
    if (!created && errno != EEXIST) {
      throw_errno();
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT && !create) {
      return std::nullopt;
    }
    if (S_ISLNK(status.st_mode)) {
      throw UnsafeFolder("unsafe state folder '" + path.native() + "': it is a symbolic link");
    }
    throw system_error_from(error);
  }
  Folder folder(path, UniqueFd(fd));
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    throw_errno();
  }
  if (status.st_uid != ::geteuid()) {
    throw UnsafeFolder("unsafe state folder '" + path.native() + "': it belongs to user " +
                       std::to_string(status.st_uid) + ", not to you (user " +
                       std::to_string(::geteuid()) + ")");
  }
  if (created) {
    if (::fchmod(fd, private_folder_mode) != 0) {
      throw_errno();
    }
  } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::array<char, 8> mode{};
    std::snprintf(mode.data(), mode.size(), "%04o", static_cast<unsigned>(status.st_mode & 07777));
    throw UnsafeFolder("unsafe state folder '" + path.native() +
                       "': its group or others may write to it (mode " + mode.data() +
                       "); chmod 700 makes it private");
  }
  return folder;
}

std::optional<Folder> Folder::open_folder(std::string_view name) const {
  detail::check_entry_name(name);
  const int fd = open_in(handle_.get(), name, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    throw_open_failure(handle_.get(), name, EntryKind::folder);
  }
  return Folder(path_ / path_from_utf8(name), UniqueFd(fd));
}

Folder Folder::open_or_create_folder(std::string_view name) const {
  detail::check_entry_name(name);
  const std::string terminated(name);
  const bool created = ::mkdirat(handle_.get(), terminated.c_str(), private_folder_mode) == 0;
  if (!created && errno != EEXIST) {
    throw_errno();
  }
  std::optional<Folder> folder = open_folder(name);
  if (!folder) {
    throw system_error_from(ENOENT); // removed at once by someone else
  }
  if (created && ::fchmod(folder->handle_.get(), private_folder_mode) != 0) {
    throw_errno();
  }
  return std::move(*folder);
}

std::vector<FolderEntry> Folder::entries() const {
  // The listing reads through a descriptor of its own, so that listings on
  // several threads never share a position. getdents64 directly: a listener
  // lists its inbox at every pulse, and each system call counts there.
  const UniqueFd listing(open_in(handle_.get(), ".", O_RDONLY | O_DIRECTORY));
  if (listing.get() < 0) {
    throw_errno();
  }
  std::vector<FolderEntry> entries;
  alignas(dirent64) std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t size = ::getdents64(listing.get(), buffer.data(), buffer.size());
    if (size < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_errno();
    }
    if (size == 0) {
      return entries;
    }
    for (ssize_t offset = 0; offset < size;) {
      // getdents64 fills the buffer with records of this layout.
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
      const auto *entry = reinterpret_cast<const dirent64 *>(buffer.data() + offset);
      offset += entry->d_reclen;
      const auto *const entry_name = static_cast<const char *>(entry->d_name);
      const std::string_view name = entry_name;
      if (name == "." || name == "..") {
        continue;
      }
      std::optional<EntryKind> kind;
      switch (entry->d_type) {
      case DT_REG:
        kind = EntryKind::file;
        break;
      case DT_DIR:
        kind = EntryKind::folder;
        break;
      case DT_LNK:
        kind = EntryKind::link;
        break;
      case DT_UNKNOWN:
        kind = kind_at(handle_.get(), entry_name); // gone meanwhile: skipped
        break;
      default:
        kind = EntryKind::other;
      }
      if (kind) {
        entries.push_back({std::string(name), *kind});
      }
    }
  }
}

std::optional<EntryKind> Folder::kind_of(std::string_view name) const {
  detail::check_entry_name(name);
  return kind_at(handle_.get(), std::string(name).c_str());
}

std::optional<std::string> Folder::read_file(std::string_view name) const {
  detail::check_entry_name(name);
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  UniqueFd file(open_in(handle_.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    throw_open_failure(handle_.get(), name, EntryKind::file);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    throw_errno();
  }
  if (!S_ISREG(status.st_mode)) {
    throw_wrong_kind(name, S_ISDIR(status.st_mode) ? EntryKind::folder : EntryKind::other,
                     describe(EntryKind::file));
  }
  return detail::read_to_end(file.get());
}

void Folder::write_new_file(std::string_view name, std::string_view bytes) const {
  detail::check_entry_name(name);
  UniqueFd file = create_private_file(handle_.get(), name, O_WRONLY);
  write_all(file.get(), bytes);
  file.close_checked();
}

void Folder::write_new_file_durably(std::string_view name, std::string_view bytes) const {
  detail::check_entry_name(name);
  UniqueFd file = create_private_file(handle_.get(), name, O_WRONLY);
  write_all(file.get(), bytes);
  if (::fsync(file.get()) != 0) {
    throw_errno();
  }
  file.close_checked();
}

void Folder::write_file_atomic(std::string_view name, std::string_view bytes) const {
  detail::check_entry_name(name);
  const std::string target(name);
  const std::string temporary = "." + target + ".tmp-" + random_hex(8);
  try {
    write_new_file(temporary, bytes);
    if (::renameat(handle_.get(), temporary.c_str(), handle_.get(), target.c_str()) != 0) {
      throw_errno();
    }
  } catch (...) {
    ::unlinkat(handle_.get(), temporary.c_str(), 0);
    throw;
  }
}

void Folder::touch(std::string_view name) const {
  detail::check_entry_name(name);
  try {
    create_private_file(handle_.get(), name, O_WRONLY);
    return;
  } catch (const std::system_error &error) {
    if (error.code().value() != EEXIST) {
      throw;
    }
  }
  const auto kind = kind_of(name);
  if (kind && *kind != EntryKind::file) {
    throw_wrong_kind(name, *kind, describe(EntryKind::file));
  }
}

bool Folder::remove_file(std::string_view name) const noexcept {
  return ::unlinkat(handle_.get(), std::string(name).c_str(), 0) == 0;
}

bool Folder::move(std::string_view name, const Folder &to, std::string_view to_name) const {
  detail::check_entry_name(name);
  detail::check_entry_name(to_name);
  const std::string from_text(name);
  const std::string to_text(to_name);
  return detail::move_without_replacing(handle_.get(), from_text.c_str(), to.handle_.get(),
                                        to_text.c_str());
}

HeldLock Folder::create_locked(std::string_view name, std::string_view bytes) const {
  detail::check_entry_name(name);
  UniqueFd file = create_private_file(handle_.get(), name, O_RDWR);
  if (!detail::try_lock_exclusive(file.get())) {
    throw system_error_from(EWOULDBLOCK);
  }
  write_all(file.get(), bytes);
  return HeldLock(std::move(file));
}

bool Folder::remove_if_unlocked(std::string_view name) const {
  detail::check_entry_name(name);
  const UniqueFd file(open_in(handle_.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    if (errno == ENOENT) {
      return true;
    }
    throw_open_failure(handle_.get(), name, EntryKind::file);
  }
  if (!detail::try_lock_exclusive(file.get())) {
    return false;
  }
  // Nobody holds it, and nobody takes it again: a lock is only ever taken
  // on a new file.
  remove_file(name);
  return true;
}

Doorbell::Doorbell(const Folder &folder, std::string_view name) : folder_(folder), name_(name) {
  detail::check_entry_name(name);
  const int dir_fd = folder.handle_.get();
  if (::mkfifoat(dir_fd, name_.c_str(), private_file_mode) != 0) {
    throw_errno();
  }
  try {
    // Made private first (the umask may have left the owner without write
    // access), then opened for reading and writing: the FIFO then never
    // reads as ended while no ringer has it open.
    const UniqueFd reader(open_in(dir_fd, name_, O_RDONLY | O_NONBLOCK));
    struct stat made {};
    if (reader.get() < 0 || ::fstat(reader.get(), &made) != 0 ||
        ::fchmod(reader.get(), private_file_mode) != 0) {
      throw_errno();
    }
    UniqueFd bell(open_in(dir_fd, name_, O_RDWR | O_NONBLOCK));
    struct stat opened {};
    if (bell.get() < 0 || ::fstat(bell.get(), &opened) != 0) {
      throw_errno();
    }
    if (!S_ISFIFO(made.st_mode) || opened.st_ino != made.st_ino || opened.st_dev != made.st_dev) {
      throw system_error_from(EEXIST); // replaced meanwhile
    }
    handle_ = std::move(bell);
  } catch (...) {
    ::unlinkat(dir_fd, name_.c_str(), 0);
    throw;
  }
}

Doorbell::~Doorbell() { ::unlinkat(folder_.handle_.get(), name_.c_str(), 0); }

// Not const: waiting takes the rings it hears.
// NOLINTNEXTLINE(readability-make-member-function-const)
bool Doorbell::wait(std::chrono::milliseconds limit) {
  if (!detail::poll_until_readable(handle_.get(), std::chrono::steady_clock::now() + limit)) {
    return false;
  }
  // The rings so far are taken (a ring is one byte; a read takes thousands),
  // so that the next wait waits for a new one. Only one read: a ringer that
  // never pauses (`yes > BELL`) would keep a drain to the end going for
  // ever. What such a ringer leaves ends the next wait at once.
  std::array<char, 4096> rings{};
  [[maybe_unused]] const ssize_t taken = ::read(handle_.get(), rings.data(), rings.size());
  return true;
}

bool Doorbell::ring(const Folder &folder, std::string_view name) noexcept {
  try {
    detail::check_entry_name(name);
    // Without a reader the open fails (ENXIO); a link is not followed, and
    // anything but a FIFO is left as it is (opening a file for writing
    // changes nothing).
    const UniqueFd bell(open_in(folder.handle_.get(), name, O_WRONLY | O_NONBLOCK));
    struct stat status {};
    if (bell.get() < 0 || ::fstat(bell.get(), &status) != 0 || !S_ISFIFO(status.st_mode)) {
      return false;
    }
    // A full FIFO has been rung often enough already.
    return ::write(bell.get(), "!", 1) == 1 || errno == EAGAIN;
  } catch (...) {
    return false;
  }
}

} // namespace race
