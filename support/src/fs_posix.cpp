// Files, folders and process facts on POSIX systems.
#include "fs_internal.hpp"
#include "platform_posix.hpp"

#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/system_error.hpp>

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
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace race {
namespace {

using detail::throw_errno;
using detail::UniqueFd;
using detail::write_all;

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

bool is_dot_or_dot_dot(std::string_view name) { return name == "." || name == ".."; }

// The names in the folder open as folder, without "." and "..". They are
// gathered before anything is removed: removing entries while reading a
// folder leaves it unspecified which of the rest are still returned.
std::vector<std::string> names_in(int folder) {
  // The listing gets a descriptor of its own, which closedir closes.
  UniqueFd listing(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!listing) {
    throw_errno();
  }
  const std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(listing.get()), ::closedir);
  if (!dir) {
    throw_errno();
  }
  listing.release();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent *entry = ::readdir(dir.get())) {
    const std::string_view name = static_cast<const char *>(entry->d_name);
    if (!is_dot_or_dot_dot(name)) {
      names.emplace_back(name);
    }
  }
  if (errno != 0) {
    throw_errno();
  }
  return names;
}

// What the removal needs to know of an entry, without following a link.
struct EntryStatus {
  mode_t mode = 0;
  uid_t owner = 0;
  // Which file system, and which mount of it: a bind mount of a folder of
  // the same file system has the same device, but a mount of its own (where
  // the kernel tells mounts apart).
  unsigned device_major = 0;
  unsigned device_minor = 0;
  std::optional<std::uint64_t> mount;
  ino_t inode = 0;

  bool is_folder() const { return S_ISDIR(mode); }
  bool same_file(const EntryStatus &other) const {
    return same_mount(other) && inode == other.inode;
  }
  bool same_mount(const EntryStatus &other) const {
    return device_major == other.device_major && device_minor == other.device_minor &&
           (!mount || !other.mount || *mount == other.mount);
  }
};

// The status of name in folder, or of folder itself for an empty name.
EntryStatus status_of(int folder, const char *name) {
  struct statx status {};
  const int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(folder, name, flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID,
              &status) != 0) {
    throw_errno();
  }
  EntryStatus entry;
  entry.mode = status.stx_mode;
  entry.owner = status.stx_uid;
  entry.device_major = status.stx_dev_major;
  entry.device_minor = status.stx_dev_minor;
  if ((status.stx_mask & STATX_MNT_ID) != 0) {
    entry.mount = status.stx_mnt_id;
  }
  entry.inode = status.stx_ino;
  return entry;
}

constexpr mode_t owner_all = S_IRWXU;

// Opens the folder name in parent, whose status was just seen, never through
// a link. A folder of the user's that the user may not read or enter (0000,
// 0300) cannot be opened as it is: the owner's rights are added by name
// first, without following a link either.
UniqueFd open_folder(int parent, const char *name, const EntryStatus &seen) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd folder(::openat(parent, name, flags));
  if (!folder && errno == EACCES && seen.owner == ::geteuid()) {
    if (::fchmodat(parent, name, seen.mode | owner_all, AT_SYMLINK_NOFOLLOW) != 0) {
      throw_errno();
    }
    folder = UniqueFd(::openat(parent, name, flags));
  }
  if (!folder) {
    throw_errno();
  }
  return folder;
}

// Removes a tree one folder at a time. It holds the folder that it is
// emptying and, for a moment, one more; the way back up goes through "..",
// checked against the folder it came from. The folders on the way down are
// kept on a list in memory, never on the stack.
class TreeRemoval {
public:
  TreeRemoval(fs::path root, RemovalReport &report)
      : root_path_(std::move(root)), report_(report) {}

  void run() {
    struct stat status {};
    if (::lstat(root_path_.c_str(), &status) != 0) {
      if (errno != ENOENT) {
        report_errno(root_path_);
      }
      return;
    }
    if (!S_ISDIR(status.st_mode)) {
      if (::unlink(root_path_.c_str()) != 0) {
        report_errno(root_path_);
      }
      return;
    }
    if (!enter(AT_FDCWD, root_path_.c_str())) {
      return;
    }
    while (!way_down_.empty()) {
      Folder &folder = way_down_.back();
      if (!folder.subfolders.empty()) {
        const std::string name = std::move(folder.subfolders.back());
        folder.subfolders.pop_back();
        enter(current_.get(), name.c_str());
      } else if (!leave_and_remove_current()) {
        return;
      }
    }
  }

private:
  struct Folder {
    std::string name; // in its parent; empty for the root
    EntryStatus status;
    std::vector<std::string> subfolders; // still to empty
    bool left_something = false;
  };

  fs::path path_of(const std::string &name) const {
    fs::path path = root_path_;
    for (std::size_t level = 1; level < way_down_.size(); ++level) {
      path /= way_down_[level].name;
    }
    return name.empty() ? path : path / name;
  }

  void report_errno(const fs::path &path) {
    const int error = errno;
    report_.add(path, describe_system_error(error));
  }

  void leave(const std::string &name, std::string reason) {
    report_.add(path_of(name), std::move(reason));
    if (!way_down_.empty()) {
      way_down_.back().left_something = true;
    }
  }

  // Opens the folder name in parent, makes it the current folder, removes
  // what is not a folder in it and notes its subfolders. False when it
  // stays as it is.
  bool enter(int parent, const char *name) {
    const bool is_root = way_down_.empty();
    const std::string entry_name = is_root ? std::string() : std::string(name);
    UniqueFd folder;
    EntryStatus status;
    try {
      const EntryStatus seen = status_of(parent, name);
      if (is_root) {
        root_mount_ = seen;
      } else if (!seen.same_mount(root_mount_)) {
        leave(entry_name, "another file system is mounted here; not entered");
        return false;
      }
      folder = open_folder(parent, name, seen);
      status = status_of(folder.get(), "");
      if (!status.same_file(seen)) {
        leave(entry_name, "replaced while it was being removed; not entered");
        return false;
      }
    } catch (const std::system_error &error) {
      leave(entry_name, error.what());
      return false;
    }
    if (status.owner == ::geteuid() && (status.mode & owner_all) != owner_all) {
      // A folder that its owner may not change (0555): the entries in it
      // could not be removed. Should this fail, they are reported.
      ::fchmod(folder.get(), status.mode | owner_all);
    }
    current_ = std::move(folder);
    way_down_.push_back({entry_name, status, {}, false});
    remove_files_in_current();
    return true;
  }

  void remove_files_in_current() {
    Folder &folder = way_down_.back();
    std::vector<std::string> names;
    try {
      names = names_in(current_.get());
    } catch (const std::system_error &error) {
      leave("", std::string("cannot be listed: ") + error.what());
      return;
    }
    for (std::string &name : names) {
      EntryStatus status;
      try {
        status = status_of(current_.get(), name.c_str());
      } catch (const std::system_error &error) {
        if (error.code() != std::errc::no_such_file_or_directory) {
          leave(name, error.what());
        }
        continue;
      }
      if (status.is_folder()) {
        folder.subfolders.push_back(std::move(name));
      } else if (::unlinkat(current_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        const int error = errno;
        leave(name, describe_system_error(error));
      }
    }
  }

  // The current folder has been emptied as far as it goes: goes up to its
  // parent and removes it there. False when the way up is lost.
  bool leave_and_remove_current() {
    const Folder folder = way_down_.back();
    if (way_down_.size() == 1) {
      current_ = UniqueFd();
      way_down_.pop_back();
      if (::rmdir(root_path_.c_str()) != 0) {
        report_unremoved(errno, root_path_, folder);
      }
      return true;
    }
    const Folder &parent = way_down_[way_down_.size() - 2];
    UniqueFd up(::openat(current_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool found_parent = static_cast<bool>(up);
    try {
      found_parent = found_parent && status_of(up.get(), "").same_file(parent.status);
    } catch (const std::system_error &) {
      found_parent = false;
    }
    if (!found_parent) {
      // Moved while it was being removed: what is left stays.
      report_.add(path_of(""), "moved away while it was being removed; the rest is left");
      return false;
    }
    current_ = std::move(up);
    way_down_.pop_back();
    if (::unlinkat(current_.get(), folder.name.c_str(), AT_REMOVEDIR) != 0) {
      const int error = errno;
      report_unremoved(error, path_of(folder.name), folder);
      way_down_.back().left_something = true;
    }
    return true;
  }

  // A folder that stays only because something in it stayed is already
  // accounted for.
  void report_unremoved(int error, const fs::path &path, const Folder &folder) {
    if (!(folder.left_something && (error == ENOTEMPTY || error == EEXIST))) {
      report_.add(path, describe_system_error(error));
    }
  }

  fs::path root_path_;
  EntryStatus root_mount_;
  UniqueFd current_;
  std::vector<Folder> way_down_;
  RemovalReport &report_;
};

} // namespace

fs::path path_from_utf8(std::string_view text) {
  // POSIX paths are bytes, and the project's text is UTF-8: nothing to convert.
  return fs::path(std::string(text));
}

std::string path_to_utf8(const fs::path &path) { return path.native(); }

fs::path create_private_temp_dir() {
  std::string templ = (fs::absolute(fs::temp_directory_path()) / ".tmpXXXXXX").native();
  // mkdtemp draws the name again when it is taken, and creates with mode 0700.
  if (::mkdtemp(templ.data()) == nullptr) {
    throw_errno();
  }
  return fs::path(templ);
}

namespace detail {

void remove_tree_into(const fs::path &path, RemovalReport &report) {
  TreeRemoval(path, report).run();
}

} // namespace detail

void write_file(const fs::path &path, std::string_view bytes) {
  write_file(path, std::span<const std::string_view>(&bytes, 1));
}

void write_file(const fs::path &path, std::span<const std::string_view> pieces) {
  UniqueFd fd = open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  for (const std::string_view piece : pieces) {
    write_all(fd.get(), piece);
  }
  fd.close_checked();
}

void write_file_atomic(const fs::path &path, std::string_view bytes) {
  const fs::path temporary =
      path.parent_path() / ("." + path.filename().native() + ".tmp-" + random_hex(8));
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
  const UniqueFd fd = open_or_throw(path, O_RDONLY);
  return detail::read_to_end(fd.get());
}

bool rename_no_replace(const fs::path &from, const fs::path &to) {
  // The target's folder held open, so that the rule of a folder removed
  // meanwhile is the same as for Folder::move.
  const fs::path folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
  const UniqueFd target_folder = open_or_throw(folder, O_PATH | O_DIRECTORY);
  return detail::move_without_replacing(AT_FDCWD, from.c_str(), target_folder.get(),
                                        to.filename().c_str());
}

std::optional<FileLock> FileLock::try_acquire(const fs::path &path) {
  UniqueFd fd = open_or_throw(path, O_RDWR | O_CREAT, 0666);
  if (!detail::try_lock_exclusive(fd.get())) {
    return std::nullopt;
  }
  return FileLock(std::move(fd));
}

} // namespace race
