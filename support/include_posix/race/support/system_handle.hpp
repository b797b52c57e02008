// The owner of a system resource on POSIX: a file descriptor. Public headers
// hold a UniqueSystemHandle; the other system's twin lives in include_win32/,
// and the build puts only the matching folder on the include path.
#pragma once

#include <race/support/unique_resource.hpp>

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
using UniqueSystemHandle = UniqueFd;

} // namespace race::detail
