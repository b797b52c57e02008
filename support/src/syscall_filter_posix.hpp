// The seccomp filter of the system-call gate: which calls it stops, on which
// machines, and how a thread puts it on itself.
#pragma once

#include "platform_posix.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace race::detail {

// The calls the filter hands to the gate, whatever their number on the
// machine.
enum class GatedSyscall {
  open,
  openat,
  openat2,
  creat,
  rename,
  renameat,
  renameat2,
  link,
  linkat,
  symlink,
  symlinkat,
  unlink,
  unlinkat,
  rmdir,
  mkdir,
  mkdirat,
  getdents64,
  write,
  writev,
  pwrite64,
  fsync,
  fdatasync,
  flock,
  fcntl,
  kill,
  tkill,
  tgkill,
};

// The gated call of that number on that machine (an AUDIT_ARCH_* value), if
// the number names one.
std::optional<GatedSyscall> gated_syscall(std::uint32_t arch, int number);

// The call's name as the system knows it: "renameat2".
const char *syscall_name(GatedSyscall call);

// Puts the filter on the calling thread (after PR_SET_NO_NEW_PRIVS, which it
// sets) and returns the listener that receives its calls. Every thread and
// process that the thread starts afterwards inherits the filter; the thread
// itself should end soon after, as its own gated calls wait for the
// listener too. Throws std::system_error when the kernel refuses.
UniqueFd install_notifying_filter();

// Why no filter with a listener can be installed here, or none; tried once
// on a throwaway thread.
std::optional<std::string> notifying_filter_unavailable();

} // namespace race::detail
