// The neutral part of the process watch: its moves.
#include "process_watch_internal.hpp"

#include <race/process_watch.hpp>

#include <utility>

namespace race {

// The source is left with no_watch, so only the new object closes the handle.
ProcessWatch::ProcessWatch(ProcessWatch &&other) noexcept
    : handle_(std::exchange(other.handle_, detail::no_watch)), process_id_(other.process_id_) {}

ProcessWatch &ProcessWatch::operator=(ProcessWatch &&other) noexcept {
  if (this != &other) {
    // Holding 5 and taking 7: other becomes -1, this one 7, and then 5 is closed.
    detail::close_watch(std::exchange(handle_, std::exchange(other.handle_, detail::no_watch)));
    process_id_ = other.process_id_;
  }
  return *this;
}

// After a move this passes no_watch, which closes nothing.
ProcessWatch::~ProcessWatch() { detail::close_watch(handle_); }

} // namespace race
