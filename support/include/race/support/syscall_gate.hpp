// A gate at the system calls of the tool's processes. Every command started
// through the gate (and every process and thread it starts) stops at the
// calls by which the tool's actors meet: opening and creating files,
// renaming, linking and removing them, making and reading folders, writing to
// files and to the standard outputs, flushing to the disk, file locks, and
// signals to another process. Calls that touch nothing under the gate's root
// and none of the command's standard outputs go on at once. A scheduler takes
// each held call from next() and decides when it goes on with let_go().
//
// Linux only (seccomp user notification); elsewhere unavailable() says why
// and nothing may be started through it.
//
// Nothing stays held for ever. Destroying the gate lets every held call go,
// and the gate's own thread goes on answering the commands' calls at once
// until the last of them has ended. When the program itself ends (a SIGKILL
// included), the kernel fails each held and every later gated call of the
// commands with ENOSYS: they run on, but see those calls fail.
//
// Paths are compared by their text, joined with the caller's folder, with
// the root as the kernel names it (links resolved); links inside a caller's
// path are not followed. A write to fd 1 or 2 that leads to a pipe, a socket
// or a device is a write to "stdout" or "stderr".
#pragma once

#include <race/support/process.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace race {

// One call held at the gate.
struct GatedCall {
  std::uint64_t id = 0;    // the gate's own number for it, from 1
  std::size_t command = 0; // the number its command was started under
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  std::string call;   // the system call's name: "renameat2", "openat", "write", "kill"
  std::string target; // its path relative to the root, "stdout", "stderr", or "process N"
  std::string detail; // what else it says: "to claimed/M", "create exclusive", "signal 15"
};

class SyscallGate {
public:
  // Why the gate cannot work on this system, or none when it can. Decided
  // once per process.
  static std::optional<std::string> unavailable();

  // Calls on paths under root are gated. Throws std::system_error when the
  // gate cannot be set up.
  explicit SyscallGate(std::filesystem::path root);
  SyscallGate(const SyscallGate &) = delete;
  SyscallGate &operator=(const SyscallGate &) = delete;
  // Lets every held call go and stops watching; the commands run on freely.
  ~SyscallGate();

  // Starts the command with the gate on it; number names it in GatedCall.
  // Throws like Child::start, and std::system_error when the gate cannot be
  // put on it.
  Child start(const Command &command, std::size_t number);

  // The next call held at the gate that next() has not given yet, in the
  // order they came; none once the deadline has passed or wake() was called.
  std::optional<GatedCall> next(std::chrono::steady_clock::time_point deadline);
  // Makes a next() that waits now, or the next one, return at once.
  void wake();

  // Lets a held call go on. Its result as far as the gate knows it: "done",
  // "failed: <reason>", or "went on" where the kernel carries it out unseen.
  std::string let_go(std::uint64_t id);
  // Whether the call is still held (its thread may have been killed).
  bool still_held(std::uint64_t id) const;

  // Whether the command's calls are held (true, from its start) or go on at
  // once without being reported.
  void hold(std::size_t number, bool gated);
  // Lets every held call go and every later one go on at once: for stop, the
  // case's limits, a failure, an interrupt.
  void open_wide();

  // Whether the thread is blocked in the kernel at something other than the
  // gate (a sleep, a read, a wait): a scheduler need not wait for it.
  static bool waits_elsewhere(std::uint32_t process_id, std::uint32_t thread_id);

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace race
