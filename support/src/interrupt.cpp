// The neutral part of the clean-up on interruption: the registry of actions
// and the start gate, which the platform's handler (interrupt_posix.cpp,
// interrupt_win32.cpp) closes and runs.
#include "interrupt_internal.hpp"

#include <race/support/interrupt.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

namespace race {
namespace {

// The registry and the gate are process-wide by nature: an interruption ends
// the whole program, whatever thread registered or started what.
struct Registry {
  struct Entry {
    std::function<void()> action;
    InterruptCleanup::Runs runs;
  };
  std::mutex mutex;
  std::map<unsigned long long, Entry> actions;
  unsigned long long next_id = 0;
};

struct StartGate {
  std::mutex mutex;
  std::condition_variable sections_ended;
  int open_sections = 0;
  bool closed = false;
};

Registry &registry() {
  static Registry instance;
  return instance;
}

StartGate &start_gate() {
  static StartGate instance;
  return instance;
}

void run_best_effort(const std::function<void()> &action) noexcept {
  try {
    action();
  } catch (...) {
    // Best effort: the next action still runs.
  }
}

} // namespace

InterruptCleanup::InterruptCleanup(std::function<void()> action, Runs runs) {
  Registry &cleanups = registry();
  const std::lock_guard lock(cleanups.mutex);
  id_ = cleanups.next_id++;
  cleanups.actions.emplace(id_, Registry::Entry{std::move(action), runs});
}

InterruptCleanup::~InterruptCleanup() {
  Registry &cleanups = registry();
  const std::lock_guard lock(cleanups.mutex);
  cleanups.actions.erase(id_);
}

StartSection::StartSection() {
  StartGate &gate = start_gate();
  const std::lock_guard lock(gate.mutex);
  if (gate.closed) {
    throw Interrupted();
  }
  ++gate.open_sections;
}

StartSection::~StartSection() {
  StartGate &gate = start_gate();
  const std::lock_guard lock(gate.mutex);
  --gate.open_sections;
  gate.sections_ended.notify_all();
}

namespace detail {

void run_interrupt_cleanups() noexcept {
  {
    StartGate &gate = start_gate();
    std::unique_lock lock(gate.mutex);
    gate.closed = true;
    gate.sections_ended.wait(lock, [&gate] { return gate.open_sections == 0; });
  }
  // Taken for good: the program is ending, and no owner may take its
  // clean-up down, or go on releasing what the clean-up now handles, until
  // it has ended.
  std::unique_lock lock(registry().mutex);
  const auto &actions = registry().actions;
  std::for_each(actions.rbegin(), actions.rend(),
                [](const auto &entry) { run_best_effort(entry.second.action); });
  std::for_each(actions.rbegin(), actions.rend(), [](const auto &entry) {
    if (entry.second.runs == InterruptCleanup::Runs::also_after_rest) {
      run_best_effort(entry.second.action);
    }
  });
  static_cast<void>(lock.release());
}

} // namespace detail
} // namespace race
