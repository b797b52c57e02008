// The helpers that every POSIX file of the support library (and of the
// stand-in's library and the race case's) shares: the one descriptor owner,
// the error helpers, the I/O loops that retry what a signal interrupted, and
// the waits on a descriptor.
#pragma once

#include <race/support/system_handle.hpp>

#include <race/support/system_error.hpp>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace race::detail {

// Throws the error in errno as std::system_error.
[[noreturn]] void throw_errno();

// Writes every byte, retrying interrupted and partial writes.
void write_all(int fd, std::string_view bytes);

// Reads to end of file, retrying interrupted reads.
std::string read_to_end(int fd);

using Deadline = std::chrono::steady_clock::time_point;

// ppoll's timeout for the time left until the deadline (zero once it has
// passed); without a deadline, none: forever.
std::optional<timespec> time_left(std::optional<Deadline> deadline);

// Blocks until the descriptor is readable (true) or the deadline, if any,
// passes (false); retries what a signal interrupted.
bool poll_until_readable(int fd, std::optional<Deadline> deadline);

// A pidfd for the process (close-on-exec, as every pidfd is): it names that
// one process for good and becomes readable when it ends. Empty, with errno
// set, when the process is gone (ESRCH) or the kernel has none. Called
// through syscall() because the C++ declaration of the wrapper in glibc 2.36
// lacks C linkage.
UniqueFd pidfd_open(pid_t process);

// Keeps a descriptor off 0, 1 and 2 (free when the program was started with
// its standard streams closed), where it would take a stream's place: what
// the program then printed, or a child's dup2 onto them, would reach it.
UniqueFd above_standard_streams(UniqueFd fd);

// Takes an exclusive lock on the file without waiting, retrying what a
// signal interrupted; false when another holds it.
bool try_lock_exclusive(int fd);

// How a move without replacing goes about it: first the system's rename that
// refuses to replace, falling back where the file system lacks it; or only
// the fallback, so that tests reach it on any file system.
enum class NoReplaceWay { rename_first, link_only };

// Moves the entry `from` in the folder `from_dir` to `to` in the folder
// `to_dir` (either may be AT_FDCWD), never replacing what is there. True when
// moved; false when the source was gone at the moment of the move: another
// process took it (it may be back by now, put back by the one that took it,
// which is no failure either). Throws for every other failure, a target
// folder that was removed among them. The fallback links the source to the
// target (a link never replaces) and unlinks the source: of several movers
// that linked the same source, only the one whose unlink succeeds moved it.
bool move_without_replacing(int from_dir, const char *from, int to_dir, const char *to,
                            NoReplaceWay way = NoReplaceWay::rename_first);

} // namespace race::detail
