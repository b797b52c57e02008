// The owner of a system resource on Windows: a kernel object handle. Public
// headers hold a UniqueSystemHandle; the other system's twin lives in
// include_posix/, and the build puts only the matching folder on the include
// path. The handle is spelt void *, which is what HANDLE is, so that public
// headers need not include the system's headers.
#pragma once

#include <race/support/unique_resource.hpp>

namespace race::detail {

// Both null and INVALID_HANDLE_VALUE mean none, as the system's functions
// return either; an owner given up is null.
struct HandleTraits {
  using Value = void *;
  static constexpr Value none = nullptr;
  static bool holds(Value handle) noexcept;
  static void close(Value handle) noexcept;
  static void close_checked(Value handle);
};
using UniqueHandle = UniqueResource<HandleTraits>;
using UniqueSystemHandle = UniqueHandle;

} // namespace race::detail
