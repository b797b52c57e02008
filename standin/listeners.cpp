// A run's listeners: their registration, doorbells and stop requests.
#include "listeners.hpp"

#include <race/standin/process_watch.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace race::standin {
namespace {

const char *const lock_suffix = ".lock";
const char *const registering_suffix = ".new";
const char *const stop_suffix = ".stop";
const char *const doorbell_suffix = ".bell";
constexpr std::size_t listener_id_bytes = 16;
constexpr auto stop_poll_interval = std::chrono::milliseconds(1);
// How often a listener with a doorbell looks at the most when nothing rings.
constexpr auto heartbeat_floor = std::chrono::milliseconds(100);
// How soon after a look that a ring caused and that found nothing the next
// ring is heard: the bound on what a flood of rings costs (see the header).
constexpr auto idle_ring_gap = std::chrono::milliseconds(20);

// True once the listener has gone; what it left is removed then.
bool has_exited(const Folder &listeners, const std::string &id) {
  if (!listeners.remove_if_unlocked(id + lock_suffix)) {
    return false;
  }
  listeners.remove_file(id + stop_suffix);
  listeners.remove_file(id + doorbell_suffix);
  return true;
}

// The ids of the listeners registered now.
std::vector<std::string> registered_listeners(const Folder &listeners) {
  std::vector<std::string> ids;
  for (const FolderEntry &entry : listeners.entries()) {
    if (entry.kind != EntryKind::file || !entry.name.ends_with(lock_suffix)) {
      continue;
    }
    std::string id = entry.name.substr(0, entry.name.size() - std::string_view(lock_suffix).size());
    try {
      if (!has_exited(listeners, id)) {
        ids.push_back(std::move(id));
      }
    } catch (const std::exception &) {
      // Replaced by something that is no lock meanwhile: no listener.
    }
  }
  return ids;
}

// The process id that the listener's registration names, if any.
std::optional<std::uint32_t> process_id_of(const Folder &listeners, const std::string &id) {
  const std::optional<std::string> text = listeners.read_file(id + lock_suffix);
  std::uint32_t pid = 0;
  if (!text) {
    return std::nullopt;
  }
  const auto parsed = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (parsed.ec != std::errc() || parsed.ptr != text->data() + text->size()) {
    return std::nullopt;
  }
  return pid;
}

std::string listener_name(const std::optional<std::uint32_t> &pid, const std::string &id) {
  return pid ? "listener " + std::to_string(*pid) : "listener " + id;
}

// A listener that stop has asked to exit.
struct Asked {
  std::string id;
  std::optional<std::uint32_t> pid;
  // A watch on its process, so that stop returns only once the process has
  // ended, not merely dropped its lock on the way out.
  std::optional<ProcessWatch> process;
};

// Waits until the listener has exited: its process has ended (or, where
// its process is unknown, its lock is free). False when the deadline passed
// first.
bool wait_for_exit(const Folder &listeners, Asked &listener,
                   std::chrono::steady_clock::time_point deadline) {
  if (listener.process) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!listener.process->wait_for_exit(std::max(left, std::chrono::milliseconds(0)))) {
      return false;
    }
  }
  while (!has_exited(listeners, listener.id)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(stop_poll_interval);
  }
  return true;
}

} // namespace

ListenerRegistration ListenerRegistration::register_in(const RunFolders &run,
                                                       const Report &report) {
  return ListenerRegistration(run.listeners, random_hex(listener_id_bytes), report);
}

ListenerRegistration::ListenerRegistration(const Folder &listeners, std::string id,
                                           const Report &report)
    : listeners_(listeners), id_(std::move(id)) {
  // Installed before the listener is registered, so that whoever finds it
  // registered can ring it.
  try {
    doorbell_.emplace(listeners_, id_ + doorbell_suffix);
  } catch (const std::exception &error) {
    report(std::string("no doorbell (") + error.what() + "): it looks for work at every pulse");
  }
  // Registered in one step: the lock is taken, and the process id written,
  // before the lock file gets the name that stop looks for.
  const std::string registering = id_ + registering_suffix;
  lock_ = listeners_.create_locked(registering, std::to_string(current_process_id()));
  try {
    if (!listeners_.move(registering, listeners_, id_ + lock_suffix)) {
      throw std::runtime_error("the listener's lock file vanished while it registered");
    }
  } catch (...) {
    listeners_.remove_file(registering);
    throw;
  }
}

ListenerRegistration::~ListenerRegistration() {
  listeners_.remove_file(id_ + stop_suffix);
  listeners_.remove_file(id_ + lock_suffix);
}

bool ListenerRegistration::stop_requested() const {
  return listeners_.kind_of(id_ + stop_suffix).has_value();
}

void ListenerRegistration::wait_for_work(std::chrono::milliseconds pulse, Look last) {
  if (!doorbell_) {
    std::this_thread::sleep_for(pulse);
    return;
  }
  if (rung_at_ && last == Look::found_nothing) {
    // Rings that come meanwhile stay in the doorbell: heard together, once.
    std::this_thread::sleep_until(*rung_at_ + idle_ring_gap);
  }
  if (doorbell_->wait(std::max(pulse, heartbeat_floor))) {
    rung_at_ = std::chrono::steady_clock::now();
  } else {
    rung_at_.reset();
  }
}

void wake_listeners(const RunFolders &run) noexcept {
  try {
    for (const std::string &id : registered_listeners(run.listeners)) {
      Doorbell::ring(run.listeners, id + doorbell_suffix);
    }
  } catch (const std::exception &) {
    // They find the work at their next pulse.
  }
}

StopOutcome stop_listeners(const RunFolders &run, std::chrono::milliseconds limit,
                           const std::function<void(const std::string &)> &report) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const Folder &listeners = run.listeners;
  StopOutcome outcome;
  std::vector<Asked> asked;
  for (std::string &id : registered_listeners(listeners)) {
    const std::optional<std::uint32_t> pid = process_id_of(listeners, id);
    std::optional<ProcessWatch> process = pid ? ProcessWatch::open(*pid) : std::nullopt;
    // The process was watched while the lock was held: the id is still the
    // listener's, not one that the system has given to another process.
    if (has_exited(listeners, id)) {
      continue;
    }
    try {
      listeners.touch(id + stop_suffix);
    } catch (const std::exception &error) {
      report("cannot ask " + listener_name(pid, id) + " to exit: " + error.what());
      ++outcome.not_asked;
      continue;
    }
    Doorbell::ring(listeners, id + doorbell_suffix);
    asked.push_back({std::move(id), pid, std::move(process)});
  }

  for (Asked &listener : asked) {
    if (!wait_for_exit(listeners, listener, deadline)) {
      outcome.timed_out = true;
      break;
    }
    outcome.stopped.push_back(listener.pid);
  }
  return outcome;
}

} // namespace race::standin
