// The one owner of a system resource (a descriptor, a handle), the same on
// every system; each system says in its traits what "none" is, what counts
// as held, and how to close (race/system_handle.hpp). Every owner in the program is one of these,
// so that every owner moves alike: assigning releases what the target held at once.
#pragma once

#include <utility>

namespace race::detail {

// A resource with one owner, closed when the owner goes. Moving leaves the
// source empty; assigning closes what the target held first.
template <class Traits> class UniqueResource {
public:
  using Value = typename Traits::Value;

  UniqueResource() noexcept = default;
  explicit UniqueResource(Value value) noexcept : value_(value) {}
  UniqueResource(UniqueResource &&other) noexcept
      : value_(std::exchange(other.value_, Traits::none)) {}
  UniqueResource &operator=(UniqueResource &&other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.value_, Traits::none));
    }
    return *this;
  }
  UniqueResource(const UniqueResource &) = delete;
  UniqueResource &operator=(const UniqueResource &) = delete;
  ~UniqueResource() { reset(); }

  Value get() const noexcept { return value_; }
  Value release() noexcept { return std::exchange(value_, Traits::none); }
  explicit operator bool() const noexcept { return Traits::holds(value_); }
  void reset(Value value = Traits::none) noexcept {
    if (Traits::holds(value_)) {
      Traits::close(value_);
    }
    value_ = value;
  }

  // Closes now, reporting the error that closing itself may find (a delayed
  // write error on some file systems).
  void close_checked() { Traits::close_checked(release()); }

private:
  Value value_ = Traits::none;
};

} // namespace race::detail
