// The supervisor of the system-call gate: it receives the calls of every
// command's listener on a thread of its own, answers at once those that do
// not matter, and keeps the rest for a scheduler.
#pragma once

#include "platform_posix.hpp"

#include <race/support/syscall_gate.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace race::detail {

class GateSupervisor {
public:
  explicit GateSupervisor(std::filesystem::path root);

  // Receives the command's calls from now on.
  void add_listener(UniqueFd listener, std::size_t command);
  // The process the command was started as, for signals sent to it.
  void add_process(pid_t process, std::size_t command);

  // Runs until close() was called and the last listener has closed.
  void supervise();
  void close();

  std::optional<GatedCall> next(std::chrono::steady_clock::time_point deadline);
  void wake();
  std::string let_go(std::uint64_t id);
  bool still_held(std::uint64_t id);
  void hold(std::size_t command, bool gated);
  void open_wide();

private:
  // A call given a number: the listener it came through and the kernel's id.
  struct HeldCall {
    int listener = -1;
    std::uint64_t cookie = 0;
  };

  void wake_supervisor() const;
  bool holds(std::size_t command) const;
  std::optional<std::size_t> command_of(pid_t receiver);
  void receive(int listener);
  void forget(int listener);
  std::vector<pollfd> watched();

  const std::filesystem::path root_;
  const UniqueFd wake_event_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  // Everything below is guarded by mutex_.
  std::map<int, UniqueFd> listeners_;      // by descriptor
  std::map<int, std::size_t> commands_;    // each listener's command
  std::map<std::size_t, bool> gated_;      // commands told otherwise than held
  std::map<pid_t, std::size_t> processes_; // started or seen calling
  std::deque<GatedCall> waiting_;          // not given by next() yet
  std::map<std::uint64_t, HeldCall> held_; // by the gate's number
  std::uint64_t last_id_ = 0;
  bool wide_ = false;
  bool woken_ = false;
  bool closing_ = false;
};

} // namespace race::detail
