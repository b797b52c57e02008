// The helpers that every POSIX file of the support library shares: the one
// descriptor owner, the error helpers and the I/O loops that retry what a
// signal interrupted.
#pragma once

#include "unique_resource.hpp"

#include <race/system_error.hpp>

#include <string>
#include <string_view>

namespace race::detail {

// A file descriptor: -1 is none.
struct FdTraits {
  using Value = int;
  static constexpr int none = -1;
  static bool holds(int fd) noexcept { return fd >= 0; }
  static void close(int fd) noexcept;
  static void close_checked(int fd);
};
using UniqueFd = UniqueResource<FdTraits>;

// Throws the error in errno as std::system_error.
[[noreturn]] void throw_errno();

// Writes every byte, retrying interrupted and partial writes.
void write_all(int fd, std::string_view bytes);

// Reads to end of file, retrying interrupted reads.
std::string read_to_end(int fd);

} // namespace race::detail
