// Seeded faults: a vesk that breaks its promise now and then, on purpose,
// to show which broken tools the race case catches and how often. A fault is
// built only on request (the CMake option STANDIN_FAULT); the default vesk
// links no_fault.cpp, whose hooks leave the stand-in as it is, and a fault
// build links seeded_fault.cpp, where the named fault strikes at random
// once in STANDIN_FAULT_RATE times.
#pragma once

#include "mailbox.hpp"
#include "state.hpp"

#include <string>

namespace race::standin::faults {

// For the end of --help: the fault that this build has and how often it
// strikes, or that it has none.
std::string description();

// What a listener prints its messages with: print itself, unless the fault
// is in the listener's delivery.
Consumer::Print listener_print(Consumer::Print print);

// The listener stops, after its last look: print is what it printed with.
void listener_stopping(const Consumer::Print &print);

// Before a hook check claims the run's pending messages. True when the fault
// has printed them without claiming them; the hook check is then done.
bool hook_check_peeked(const RunFolders &run, const Consumer::Print &print);

} // namespace race::standin::faults
