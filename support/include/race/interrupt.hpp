// Clean-up when the program is interrupted: Ctrl-C, SIGTERM or SIGHUP on
// POSIX; Ctrl-C, Ctrl-Break or the console closing on Windows. The actions
// registered at that moment run, newest first (so the tool processes are
// killed before the sandbox home they write in is removed), and the program
// then ends as the interruption would have ended it.
#pragma once

#include <functional>

namespace race {

// Installs the handling once; later calls do nothing.
void install_interrupt_cleanup();

// For a program that ends on its own terms after an interruption (the stress
// runner): instead of the clean-up above, every interruption runs the action
// on another thread, and the program carries on. A program installs one of
// the two, once; later calls do nothing.
void install_interrupt_notice(std::function<void()> action);

// Registers an action for as long as the object lives. The action runs on
// another thread; the object's release waits for an action that is running.
class InterruptCleanup {
public:
  explicit InterruptCleanup(std::function<void()> action);
  InterruptCleanup(const InterruptCleanup &) = delete;
  InterruptCleanup &operator=(const InterruptCleanup &) = delete;
  ~InterruptCleanup();

private:
  unsigned long long id_;
};

} // namespace race
