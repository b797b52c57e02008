// The processes that the tool commands leave behind. A tool command may start
// processes that outlive it outside its process group (a daemon in a session
// of its own, say), where killing the group cannot reach them. On Linux the
// race program adopts them instead: as a child subreaper it becomes the
// parent of every orphaned descendant, and it ends them all when the case
// ends. On Windows each tool command's Job Object holds everything it starts,
// and the job is ended with the command (see Child): there is nothing to
// adopt and nothing to do.
#pragma once

#include <race/support/interrupt.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace race {

namespace detail {
class GivenProcesses;
} // namespace detail

// A process that could not be ended, and why.
struct UnendedProcess {
  std::uint32_t process_id;
  std::string reason;
};

// For as long as it lives, the program adopts the orphaned descendants of
// its children; when it is released, or the program is interrupted, every
// descendant of the program is ended: all that it can see are stopped
// first, so that none can start more while they are killed (a fork bomb
// refills every place that a kill frees), then killed, until none is left.
// What could not be ended is reported on standard error, by process id and
// reason.
//
// The children that the program already had when the reaper was made (given
// to it by whoever started it) are not the tool commands': they are never
// stopped or killed, nor is anything they start.
//
// The adoption is the program's for good (it is a property of the process),
// so only the race program itself creates one. Release it only once every
// Child that the program started has been reaped: it reaps whatever child is
// left then. On interruption it only kills and waits for the ends, and leaves
// the reaping to whoever reaps the program, since the case's own threads may
// still be waiting for their children.
class DescendantReaper {
public:
  // Throws std::system_error when the program cannot adopt orphans.
  DescendantReaper();
  DescendantReaper(const DescendantReaper &) = delete;
  DescendantReaper &operator=(const DescendantReaper &) = delete;
  ~DescendantReaper();

private:
  // Held by each ending pass, so that the release's and an interruption's
  // passes never overlap.
  std::shared_ptr<std::mutex> ending_;
  // The processes to spare; only an ending pass uses it, under ending_.
  std::shared_ptr<detail::GivenProcesses> given_;
  std::unique_ptr<InterruptCleanup> end_on_interrupt_;
};

} // namespace race
