// Which listeners of a run are alive, and how stop asks them to exit.
//
// A listener holds an exclusive lock on "listeners/<id>.lock" in its run
// folder for its whole life and writes its process id to "<id>.pid". The
// system releases the lock however the listener ends, so a lock that can be
// taken means that its listener is ending; stop then waits on the process
// itself, so that it returns only once the listener has exited. To stop a
// listener, stop creates "listeners/<id>.stop", which the listener looks for
// every millisecond.
//
// Lock files stay behind when their listener has gone (they are empty):
// deleting one could race with a listener that has just created it and not
// yet locked it.
#pragma once

#include "state.hpp"

#include <chrono>
#include <string>

namespace race::standin {

class ListenerRegistration {
public:
  // Registers a new listener of the run under a fresh id.
  static ListenerRegistration register_in(const RunPaths &run);

  const std::string &id() const noexcept { return id_; }
  bool stop_requested() const;

private:
  ListenerRegistration(std::string id, fs::path stop_request, FileLock lock)
      : id_(std::move(id)), stop_request_(std::move(stop_request)), lock_(std::move(lock)) {}

  std::string id_;
  fs::path stop_request_;
  FileLock lock_;
};

// Asks every listener of the run that is alive now to exit and waits until
// all of them have exited. Returns false when some are still alive after
// the limit.
bool stop_listeners(const RunPaths &run, std::chrono::milliseconds limit);

} // namespace race::standin
