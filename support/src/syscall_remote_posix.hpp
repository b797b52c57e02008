// What the system-call gate reads of a process it holds: its memory and
// what /proc shows of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace race::detail {

// Copies size bytes at the address in the thread's memory; false when they
// cannot all be read.
bool read_remote(pid_t thread, std::uint64_t address, void *into, std::size_t size);

// A NUL-terminated string in the thread's memory, up to PATH_MAX bytes.
std::optional<std::string> read_remote_string(pid_t thread, std::uint64_t address);

// Where a link in /proc (or any link) points; none when it cannot be read.
std::optional<std::filesystem::path> link_target(const std::filesystem::path &link);

// "/proc/N".
std::string proc_path(pid_t thread);

// The process a thread belongs to; none when it is gone.
std::optional<pid_t> process_of_thread(pid_t thread);

// The parent of a process; none when it is gone.
std::optional<pid_t> parent_of(pid_t process);

} // namespace race::detail
