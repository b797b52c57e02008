// What the POSIX files of the process module (pipe_posix.cpp,
// process_start_posix.cpp, process_wait_posix.cpp, output_drain_posix.cpp)
// share: the system's part of a pipe end and of a child, how a pipe is made,
// and the exit check that does not reap.
#pragma once

#include "platform_posix.hpp"
#include "process_internal.hpp"

#include <race/support/process.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace race::detail {

struct PipeState {
  UniqueFd fd;
  // Signalled by PipeCanceller::cancel to wake a reader blocked in poll();
  // only read ends have one.
  UniqueFd wake;
  std::atomic<bool> cancelled{false};
};

// What the system knows of a child.
struct SystemChild {
  pid_t pid = -1;
  bool leads_group = false; // of a process group of its own
  // Becomes readable when the child exits; empty where the kernel has none.
  UniqueFd exit_watch;
  // Held while the child is signalled and while it is reaped: kill() and
  // interrupt() may come from another thread than the one that waits, and no
  // signal may reach a process that took the id over after the reap.
  std::mutex reap_mutex;
  bool reaped = false; // written under reap_mutex
  bool paused = false; // by a PauseControl; written under reap_mutex
  int exit_code = -1;  // once reaped
  int signal = 0;      // once reaped: the signal that ended it, if one did
};

// Both ends of a new pipe, close-on-exec and off the standard streams.
struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};
PipeEnds make_pipe();

// The program's end of a pipe that it writes to a child.
std::shared_ptr<PipeState> program_write_end(UniqueFd fd);
// The program's end of a pipe that it reads from a child: non-blocking, with
// a wake for its canceller.
std::shared_ptr<PipeState> program_read_end(UniqueFd fd);

// Has the child exited? Leaves an exited child unreaped (a zombie), so that
// its id stays reserved.
ExitCheck check_exit(const SystemChild &child) noexcept;

// Tell the pause guardian (pause_guardian_posix.cpp) that a target, a
// process or a group (by its negative id), is paused from now on or no
// longer; what is still paused when the program ends, it resumes. The first
// pause starts the guardian, and throws std::system_error when it cannot.
void note_paused(pid_t target);
void note_resumed(pid_t target) noexcept;

} // namespace race::detail
