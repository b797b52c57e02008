// Clean-up when the program is interrupted: by any signal whose default action
// ends it on POSIX (see interrupt_posix.cpp), by any console event on Windows.
//
// An interruption is final. From the moment it arrives the program starts
// nothing new (see StartSection); then the actions registered at that moment
// run, newest first (so the tool processes are killed before the sandbox
// home they write in is removed), then once more those that asked to run
// last as well (the kill pass, for whatever was started meanwhile); and the
// program ends as the interruption would have ended it. No owner can take
// its clean-up down or return from its release after that: the program is
// ending, and what it holds is the clean-up's.
#pragma once

#include <functional>
#include <stdexcept>

namespace race {

// Installs the handling once; later calls do nothing.
void install_interrupt_cleanup();

// For a program that ends on its own terms after an interruption (the stress
// runner): instead of the clean-up above, every interruption runs the action
// on another thread, and the program carries on. A program installs one of
// the two, once; later calls do nothing.
void install_interrupt_notice(std::function<void()> action);

// Registers an action for as long as the object lives. The action runs on
// another thread; the object's release waits for an action that is running,
// and after an interruption's clean-up it waits for the program's end.
class InterruptCleanup {
public:
  enum class Runs {
    once,            // in its turn, newest first
    also_after_rest, // and once more when every other action has run
  };
  explicit InterruptCleanup(std::function<void()> action, Runs runs = Runs::once);
  InterruptCleanup(const InterruptCleanup &) = delete;
  InterruptCleanup &operator=(const InterruptCleanup &) = delete;
  ~InterruptCleanup();

private:
  unsigned long long id_;
};

// What a StartSection throws once the program is being interrupted.
class Interrupted : public std::runtime_error {
public:
  Interrupted() : std::runtime_error("the program is being interrupted") {}
};

// A stretch of work that an interruption's clean-up must not cut in two:
// starting something and registering its clean-up, or making the sandbox and
// filling it. While a section lives, an arriving interruption waits for its
// end before any clean-up runs; a section begun after an interruption has
// arrived throws Interrupted, so that from then on nothing new is started.
// Sections may nest.
class StartSection {
public:
  StartSection();
  StartSection(const StartSection &) = delete;
  StartSection &operator=(const StartSection &) = delete;
  ~StartSection();
};

} // namespace race
