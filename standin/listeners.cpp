#include "listeners.hpp"

#include <race/process.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace race::standin {
namespace {

const char *const lock_suffix = ".lock";
const char *const stop_suffix = ".stop";
const char *const pid_suffix = ".pid";
constexpr std::size_t listener_id_bytes = 16;
constexpr int registration_attempts = 8;
constexpr auto stop_poll_interval = std::chrono::milliseconds(1);

fs::path listener_file(const RunPaths &run, const std::string &id, const char *suffix) {
  return run.listeners / path_from_utf8(id + suffix);
}

bool has_exited(const RunPaths &run, const std::string &id) {
  return FileLock::try_acquire(listener_file(run, id, lock_suffix)).has_value();
}

// The ids of the listeners whose lock is held right now.
std::vector<std::string> live_listeners(const RunPaths &run) {
  std::vector<std::string> ids;
  std::error_code error;
  for (const auto &entry : fs::directory_iterator(run.listeners, error)) {
    const fs::path &path = entry.path();
    if (path.extension() == lock_suffix) {
      std::string id = path_to_utf8(path.stem());
      if (!has_exited(run, id)) {
        ids.push_back(std::move(id));
      }
    }
  }
  return ids;
}

// A watch on the listener's process, so that stop can return only once the
// process has ended, not merely dropped its lock on the way out. Opened while
// the lock is held, so the id in the pid file is still the listener's.
std::optional<ProcessWatch> watch_listener(const RunPaths &run, const std::string &id) {
  std::optional<ProcessWatch> watch;
  try {
    const std::string pid_text = read_file(listener_file(run, id, pid_suffix));
    std::uint32_t pid = 0;
    const auto parsed = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (parsed.ec == std::errc() && parsed.ptr == pid_text.data() + pid_text.size()) {
      watch = ProcessWatch::open(pid);
    }
  } catch (const std::exception &) {
    return std::nullopt; // no pid file yet: the lock alone tells
  }
  if (has_exited(run, id)) {
    return std::nullopt;
  }
  return watch;
}

} // namespace

ListenerRegistration ListenerRegistration::register_in(const RunPaths &run) {
  // A stop that probes the fresh lock file at the very moment it is created
  // holds its lock for an instant; a new id avoids waiting for it.
  for (int attempt = 0; attempt < registration_attempts; ++attempt) {
    std::string id = random_hex(listener_id_bytes);
    if (auto lock = FileLock::try_acquire(listener_file(run, id, lock_suffix))) {
      write_file_atomic(listener_file(run, id, pid_suffix), std::to_string(current_process_id()));
      fs::path stop_request = listener_file(run, id, stop_suffix);
      return ListenerRegistration(std::move(id), std::move(stop_request), std::move(*lock));
    }
  }
  throw std::runtime_error("cannot register the listener: its lock file is held elsewhere");
}

bool ListenerRegistration::stop_requested() const { return fs::exists(stop_request_); }

bool stop_listeners(const RunPaths &run, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> alive = live_listeners(run);
  std::vector<ProcessWatch> processes;
  for (const std::string &id : alive) {
    if (auto watch = watch_listener(run, id)) {
      processes.push_back(std::move(*watch));
    }
    write_file(listener_file(run, id, stop_suffix), "");
  }
  for (;;) {
    std::erase_if(alive, [&run](const std::string &id) {
      if (!has_exited(run, id)) {
        return false;
      }
      std::error_code ignored;
      fs::remove(listener_file(run, id, stop_suffix), ignored);
      return true;
    });
    if (alive.empty()) {
      return std::all_of(processes.begin(), processes.end(), [&deadline](ProcessWatch &process) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return process.wait_for_exit(std::max(left, std::chrono::milliseconds(0)));
      });
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(stop_poll_interval);
  }
}

} // namespace race::standin
