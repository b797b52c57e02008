// Which listeners of a run are alive, and how stop asks them to exit.
//
// A listener registers by installing its doorbell "listeners/<id>.bell",
// creating "<id>.new" with its process id in it, locking it, and then
// renaming it to "<id>.lock"; it holds the lock for its whole life, and the
// system releases it however the listener ends. So every "<id>.lock" is
// locked by a live listener, or its listener has gone: there is no moment at
// which a registered listener looks gone.
//
// Whoever gives a listener something to do rings its doorbell: send after
// each message, a consumer that put a message back, stop after its request.
// The listener's pulse is the fallback: without a doorbell (where the system
// cannot make one) it looks every pulse. With one, nothing waits for the
// pulse, which is then a heartbeat, for what comes without a ring (a message
// put into the inbox by other means): at most ten looks a second, so that
// an idle listener costs next to nothing.
//
// Rings that bring nothing are coalesced, so that a flood of them (anyone
// who may write to the state folder can ring without pause) cannot make a
// listener spin: after a look that a ring caused and that found nothing to
// do, the listener hears the next ring no sooner than 20 ms after that look
// began. However many rings arrive, it looks for nothing at most 50 times a
// second. A ring after a quiet spell, or after a look that found work, is
// heard at once, so a message still arrives within milliseconds.
//
// stop looks once at the "listeners" folder. Every listener registered by
// then is asked to exit (stop creates "<id>.stop" and rings) and waited for,
// to its process's end; stop names each of them. A listener that registers
// after stop looked is not asked and runs on. A listener prints or puts back
// whatever it has claimed before it looks for a stop request, so no message
// is lost either way.
//
// A listener removes its files on the way out; stop removes those that a
// killed listener left behind.
#pragma once

#include "state.hpp"

#include <race/standin/folder.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace race::standin {

class ListenerRegistration {
public:
  using Report = std::function<void(const std::string &)>;

  // Registers a new listener of the run under a fresh id. Reports it when
  // the listener gets no doorbell.
  static ListenerRegistration register_in(const RunFolders &run, const Report &report);
  ListenerRegistration(const ListenerRegistration &) = delete;
  ListenerRegistration &operator=(const ListenerRegistration &) = delete;
  // Removes the listener's files; the system then releases its lock.
  ~ListenerRegistration();

  // What the listener's last look found.
  enum class Look { found_work, found_nothing };

  const std::string &id() const noexcept { return id_; }
  bool stop_requested() const;
  // Waits until the doorbell rings or the next look is due; a ring that
  // follows a look for nothing waits for the end of its gap (see above).
  void wait_for_work(std::chrono::milliseconds pulse, Look last);

private:
  ListenerRegistration(const Folder &listeners, std::string id, const Report &report);

  const Folder &listeners_;
  std::string id_;
  std::optional<Doorbell> doorbell_;
  std::optional<HeldLock> lock_;
  // When the last wait ended with a ring: the start of the look it caused.
  std::optional<std::chrono::steady_clock::time_point> rung_at_;
};

// Rings the doorbell of every listener of the run: there is work for them.
void wake_listeners(const RunFolders &run) noexcept;

struct StopOutcome {
  // The listeners that were asked to exit and have exited: their process
  // ids, where their registration names one.
  std::vector<std::optional<std::uint32_t>> stopped;
  int not_asked = 0;      // listeners that could not be asked to exit
  bool timed_out = false; // some did not exit within the limit
};

// Asks every listener of the run that is registered now to exit, and waits
// until all of them have exited, at most for the limit. Reports each one
// that it cannot ask (a stop request that is not a regular file, say) and
// does not wait for it.
StopOutcome stop_listeners(const RunFolders &run, std::chrono::milliseconds limit,
                           const std::function<void(const std::string &)> &report);

} // namespace race::standin
