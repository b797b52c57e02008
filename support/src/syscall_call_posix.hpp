// What a call stopped at the system-call gate says: its name, its target as
// the gate reports it, and the rest of its arguments in words, read from the
// calling process.
#pragma once

#include <linux/seccomp.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace race::detail {

struct SeenCall {
  std::string call;   // "renameat2"
  std::string target; // relative to the root, "stdout", "stderr" or "process N"
  std::string detail; // "to claimed/M"
  // For a signal: the process or thread it is sent to (a process group's
  // leader for a group), so that the gate can tell whose it is.
  std::optional<pid_t> signalled;
};

// The call, when it may matter to the root's users: a path under the root
// (given or behind a descriptor), a write to standard output or error, or a
// signal to another process. None for every other call, and when the caller
// cannot be read (it is gone, or the path is unreadable).
std::optional<SeenCall> see_call(const seccomp_notif &notification,
                                 const std::filesystem::path &root);

// The process a thread belongs to; none when it is gone.
std::optional<pid_t> process_of_thread(pid_t thread);

// The parent of a process; none when it is gone.
std::optional<pid_t> parent_of(pid_t process);

} // namespace race::detail
