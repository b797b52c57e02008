// Linux-specific code only: the arguments of a held call, read from the
// caller's memory (process_vm_readv) and descriptors (/proc/PID/fd, cwd).
// Paths are joined with the caller's folder and normalised by their text;
// links inside them are not followed.
#include "syscall_call_posix.hpp"

#include "syscall_filter_posix.hpp"
#include "syscall_remote_posix.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace race::detail {

namespace fs = std::filesystem;

namespace {

// What /proc shows for a pipe or socket ("pipe:[N]") or a device, as
// against a file.
bool leads_to_a_stream(const fs::path &target) {
  const std::string text = target.string();
  return !text.starts_with("/") || text.starts_with("/dev/");
}

// The folder a relative path of the caller starts from.
std::optional<fs::path> start_folder(pid_t thread, int folder) {
  if (folder == AT_FDCWD) {
    return link_target(proc_path(thread) + "/cwd");
  }
  return link_target(proc_path(thread) + "/fd/" + std::to_string(folder));
}

int as_int(std::uint64_t argument) {
  return static_cast<int>(static_cast<std::int32_t>(argument & 0xffffffffU));
}

// What the caller names: a path, absolute once joined with where it starts.
std::optional<fs::path> named_path(pid_t thread, std::uint64_t folder, std::uint64_t text) {
  const std::optional<std::string> path = read_remote_string(thread, text);
  if (!path) {
    return std::nullopt;
  }
  if (!path->empty() && path->front() == '/') {
    return fs::path(*path).lexically_normal();
  }
  const std::optional<fs::path> start = start_folder(thread, as_int(folder));
  if (!start) {
    return std::nullopt;
  }
  return (*start / *path).lexically_normal();
}

std::optional<std::string> under_root(const std::optional<fs::path> &path, const fs::path &root) {
  if (!path) {
    return std::nullopt;
  }
  const fs::path relative = path->lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") {
    return std::nullopt;
  }
  return relative.generic_string();
}

// How the gate names a path: relative when under the root, else as it is.
std::string shown(const std::optional<fs::path> &path, const fs::path &root) {
  if (!path) {
    return "?";
  }
  return under_root(path, root).value_or(path->string());
}

std::string open_detail(std::uint64_t flags) {
  if ((flags & O_CREAT) != 0) {
    return (flags & O_EXCL) != 0 ? "create exclusive" : "create";
  }
  return (flags & O_ACCMODE) == O_RDONLY ? "read" : "write";
}

class CallReader {
public:
  CallReader(const seccomp_notif &notification, const fs::path &root)
      : thread_(static_cast<pid_t>(notification.pid)), args_(std::to_array(notification.data.args)),
        root_(root) {}

  std::optional<SeenCall> path_call(std::string name, std::size_t folder, std::size_t path,
                                    std::string detail) const {
    const auto target = under_root(named_path(thread_, arg_or_cwd(folder), args_[path]), root_);
    if (!target) {
      return std::nullopt;
    }
    return SeenCall{std::move(name), *target, std::move(detail), std::nullopt};
  }

  // rename and link: either end under the root makes the call matter.
  std::optional<SeenCall> two_path_call(std::string name, std::size_t from_folder, std::size_t from,
                                        std::size_t to_folder, std::size_t to,
                                        const std::string &suffix) const {
    const auto source = named_path(thread_, arg_or_cwd(from_folder), args_[from]);
    const auto destination = named_path(thread_, arg_or_cwd(to_folder), args_[to]);
    if (!under_root(source, root_) && !under_root(destination, root_)) {
      return std::nullopt;
    }
    return SeenCall{std::move(name), shown(source, root_),
                    "to " + shown(destination, root_) + suffix, std::nullopt};
  }

  // A folder that is there already makes mkdir change nothing, as a tool
  // that makes its folders each time a command starts does: the detail
  // says so, for the schedule and for the reader.
  std::optional<SeenCall> make_folder_call(std::string name, std::size_t folder,
                                           std::size_t path) const {
    const auto full = named_path(thread_, arg_or_cwd(folder), args_[path]);
    const auto target = under_root(full, root_);
    if (!target) {
      return std::nullopt;
    }
    std::error_code ignored;
    const bool there = fs::exists(fs::symlink_status(*full, ignored));
    return SeenCall{std::move(name), *target, there ? "already there" : "", std::nullopt};
  }

  std::optional<SeenCall> symlink_call(std::string name, std::size_t to_folder,
                                       std::size_t to) const {
    const auto content = read_remote_string(thread_, args_[0]);
    auto seen = path_call(std::move(name), to_folder, to, "");
    if (seen && content) {
      seen->detail = "pointing to " + *content;
    }
    return seen;
  }

  // A call on a descriptor: what it is open on, when under the root. A
  // write to fd 1 or 2 that leads to a pipe, a socket or a device is one to
  // the standard outputs; one that a redirection sent to a file elsewhere is
  // not.
  std::optional<SeenCall> descriptor_call(std::string name, std::string detail,
                                          bool writes = false) const {
    const int fd = as_int(args_[0]);
    const auto path = link_target(proc_path(thread_) + "/fd/" + std::to_string(fd));
    std::optional<std::string> target = under_root(path, root_);
    if (!target && writes && (fd == STDOUT_FILENO || fd == STDERR_FILENO) && path &&
        leads_to_a_stream(*path)) {
      target = fd == STDOUT_FILENO ? "stdout" : "stderr";
    }
    if (!target) {
      return std::nullopt;
    }
    return SeenCall{std::move(name), *target, std::move(detail), std::nullopt};
  }

  std::optional<SeenCall> signal_call(std::string name, std::size_t to, std::size_t signal) const {
    const int receiver = as_int(args_[to]);
    // 0 and -1 reach the caller's own group and everyone: neither is a
    // signal to one other command.
    if (receiver == 0 || receiver == -1) {
      return std::nullopt;
    }
    const pid_t named = receiver < 0 ? -receiver : receiver;
    return SeenCall{std::move(name), "process " + std::to_string(receiver),
                    "signal " + std::to_string(as_int(args_[signal])), named};
  }

  std::uint64_t arg(std::size_t index) const { return args_[index]; }
  pid_t thread() const { return thread_; }

  static constexpr std::size_t cwd = 6; // "relative to the working folder"

private:
  std::uint64_t arg_or_cwd(std::size_t index) const {
    return index == cwd ? static_cast<std::uint64_t>(static_cast<std::uint32_t>(AT_FDCWD))
                        : args_[index];
  }

  pid_t thread_;
  std::array<__u64, 6> args_;
  const fs::path &root_;
};

std::string lock_detail(int operation) {
  std::string detail = (operation & LOCK_UN) != 0   ? "unlock"
                       : (operation & LOCK_EX) != 0 ? "exclusive"
                                                    : "shared";
  return (operation & LOCK_NB) != 0 ? detail + ", without waiting" : detail;
}

std::optional<SeenCall> fcntl_lock_call(const CallReader &reader) {
  const int command = as_int(reader.arg(1));
  const bool waits = command == F_SETLKW || command == F_OFD_SETLKW;
  if (!waits && command != F_SETLK && command != F_OFD_SETLK) {
    return std::nullopt;
  }
  struct flock lock {};
  if (!read_remote(reader.thread(), reader.arg(2), &lock, sizeof lock)) {
    return std::nullopt;
  }
  std::string detail = lock.l_type == F_UNLCK   ? "unlock"
                       : lock.l_type == F_WRLCK ? "write lock"
                                                : "read lock";
  return reader.descriptor_call("fcntl", waits ? detail + ", waiting" : detail);
}

std::string byte_count(std::uint64_t count) { return std::to_string(count) + " bytes"; }

std::uint64_t vector_bytes(const CallReader &reader) {
  const std::size_t count = std::min<std::uint64_t>(reader.arg(2), IOV_MAX);
  std::vector<iovec> buffers(count);
  if (!read_remote(reader.thread(), reader.arg(1), buffers.data(), count * sizeof(iovec))) {
    return 0;
  }
  std::uint64_t total = 0;
  for (const iovec &buffer : buffers) {
    total += buffer.iov_len;
  }
  return total;
}

std::string rename_suffix(std::uint64_t flags) {
  if ((flags & RENAME_NOREPLACE) != 0) {
    return ", not replacing";
  }
  return (flags & RENAME_EXCHANGE) != 0 ? ", exchanging" : "";
}

std::uint64_t openat2_flags(const CallReader &reader) {
  std::uint64_t flags = 0;
  read_remote(reader.thread(), reader.arg(2), &flags, sizeof flags);
  return flags;
}

std::optional<SeenCall> see_known_call(GatedSyscall call, const CallReader &reader) {
  const std::string name = syscall_name(call);
  constexpr std::size_t cwd = CallReader::cwd;
  switch (call) {
  case GatedSyscall::open:
    return reader.path_call(name, cwd, 0, open_detail(reader.arg(1)));
  case GatedSyscall::openat:
    return reader.path_call(name, 0, 1, open_detail(reader.arg(2)));
  case GatedSyscall::openat2:
    return reader.path_call(name, 0, 1, open_detail(openat2_flags(reader)));
  case GatedSyscall::creat:
    return reader.path_call(name, cwd, 0, "create");
  case GatedSyscall::rename:
  case GatedSyscall::link:
    return reader.two_path_call(name, cwd, 0, cwd, 1, "");
  case GatedSyscall::renameat:
  case GatedSyscall::linkat:
    return reader.two_path_call(name, 0, 1, 2, 3, "");
  case GatedSyscall::renameat2:
    return reader.two_path_call(name, 0, 1, 2, 3, rename_suffix(reader.arg(4)));
  case GatedSyscall::symlink:
    return reader.symlink_call(name, cwd, 1);
  case GatedSyscall::symlinkat:
    return reader.symlink_call(name, 1, 2);
  case GatedSyscall::unlink:
  case GatedSyscall::rmdir:
    return reader.path_call(name, cwd, 0, "");
  case GatedSyscall::mkdir:
    return reader.make_folder_call(name, cwd, 0);
  case GatedSyscall::unlinkat:
    return reader.path_call(name, 0, 1, (reader.arg(2) & AT_REMOVEDIR) != 0 ? "folder" : "");
  case GatedSyscall::mkdirat:
    return reader.make_folder_call(name, 0, 1);
  case GatedSyscall::getdents64:
  case GatedSyscall::fsync:
  case GatedSyscall::fdatasync:
    return reader.descriptor_call(name, "");
  case GatedSyscall::write:
  case GatedSyscall::pwrite64:
    return reader.descriptor_call(name, byte_count(reader.arg(2)), true);
  case GatedSyscall::writev:
    return reader.descriptor_call(name, byte_count(vector_bytes(reader)), true);
  case GatedSyscall::flock:
    return reader.descriptor_call(name, lock_detail(as_int(reader.arg(1))));
  case GatedSyscall::fcntl:
    return fcntl_lock_call(reader);
  case GatedSyscall::kill:
  case GatedSyscall::tkill:
    return reader.signal_call(name, 0, 1);
  case GatedSyscall::tgkill:
    return reader.signal_call(name, 0, 2);
  }
  return std::nullopt;
}

} // namespace

std::optional<SeenCall> see_call(const seccomp_notif &notification, const fs::path &root) {
  const auto call = gated_syscall(notification.data.arch, notification.data.nr);
  if (!call) {
    return std::nullopt;
  }
  return see_known_call(*call, CallReader(notification, root));
}

} // namespace race::detail
