// What the Win32 files of the process module (pipe_win32.cpp,
// process_start_win32.cpp, process_wait_win32.cpp, output_drain_win32.cpp)
// share: the system's part of a pipe end and of a child, and how a pipe is
// made.
#pragma once

#include "platform_win32.hpp"
#include "process_internal.hpp"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace race::detail {

struct PipeState {
  UniqueHandle handle; // the program's end, opened for overlapped I/O
  // Signalled when one of the program's reads or writes completes.
  UniqueHandle io_done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // Signalled by PipeCanceller::cancel to wake a blocked reader.
  UniqueHandle cancel_requested{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<bool> cancelled{false};
};

// What the system knows of a child.
struct SystemChild {
  UniqueHandle process;
  UniqueHandle job; // the child and everything it starts; none without a group
  std::uint32_t id = 0;
  // wait() saw the exit; kill() and interrupt() may look from another thread.
  std::atomic<bool> reaped{false};
  // The threads that a PauseControl suspended, each once; empty while the
  // child is not paused.
  std::mutex pause_mutex;
  std::vector<UniqueHandle> suspended;
  // Set while a pause holds the job (see end_job_on_close); under pause_mutex.
  bool job_ends_on_close = false;
};

// Both ends of a new pipe.
struct PipeEnds {
  UniqueHandle ours;   // overlapped, not inheritable
  UniqueHandle theirs; // synchronous, inheritable
};

// A named pipe (anonymous pipes cannot do overlapped I/O): the program's
// end is the server, made first and only once under a fresh name; the
// child's end is the client.
PipeEnds make_pipe(bool child_reads);

// The program's end of a pipe, with the events of its reads and writes.
std::shared_ptr<PipeState> program_end(UniqueHandle handle);

// Makes the job end its processes when its last handle closes, or no longer
// (pause_guardian_win32.cpp): a pause holds the job's processes suspended,
// and only their end frees them should the program die meanwhile. Throws
// std::system_error when the system refuses.
void end_job_on_close(HANDLE job, bool end);

} // namespace race::detail
