#include "interrupt_internal.hpp"

#include <race/interrupt.hpp>

#include <algorithm>
#include <map>
#include <mutex>

namespace race {
namespace {

// The registry is process-wide by nature: an interruption ends the whole
// program, whatever thread registered what.
struct Registry {
  std::mutex mutex;
  std::map<unsigned long long, std::function<void()>> actions;
  unsigned long long next_id = 0;
};

Registry &registry() {
  static Registry instance;
  return instance;
}

} // namespace

InterruptCleanup::InterruptCleanup(std::function<void()> action) {
  Registry &cleanups = registry();
  const std::lock_guard lock(cleanups.mutex);
  id_ = cleanups.next_id++;
  cleanups.actions.emplace(id_, std::move(action));
}

InterruptCleanup::~InterruptCleanup() {
  Registry &cleanups = registry();
  const std::lock_guard lock(cleanups.mutex);
  cleanups.actions.erase(id_);
}

namespace detail {

void run_interrupt_cleanups() noexcept {
  Registry &cleanups = registry();
  const std::lock_guard lock(cleanups.mutex);
  std::for_each(cleanups.actions.rbegin(), cleanups.actions.rend(), [](const auto &entry) {
    try {
      entry.second();
    } catch (...) {
      // Best effort: the next action still runs.
    }
  });
  // Whatever registers later would run too late: the program is ending.
  cleanups.actions.clear();
}

} // namespace detail
} // namespace race
