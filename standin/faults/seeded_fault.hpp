// Seeded faults: a vesk that breaks its promise on purpose, to show which
// broken tools the race case catches and how often. A fault is built only
// on request (the CMake option STANDIN_FAULT); the default vesk links
// no_fault.cpp, whose hooks leave the stand-in as it is, and a fault build
// links seeded_fault.cpp. Some faults strike at random, once in
// STANDIN_FAULT_RATE times; others whenever an interleaving of processes
// occurs, and never otherwise, in a window that STANDIN_FAULT_WINDOW_MS
// widens.
#pragma once

#include "listeners.hpp"
#include "mailbox.hpp"
#include "state.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace race::standin::faults {

// For the end of --help: the fault that this build has and when it strikes,
// or that it has none.
std::string description();

// How a consumer (a listener or a hook check) takes the messages pending in
// the run: consumer.claim_pending(print), unless the fault is in every
// consumer's delivery. Returns the number printed; throws PrintFailed as
// claim_pending does.
std::size_t take_pending(Consumer &consumer, const RunFolders &run, const Consumer::Print &print);

// What a listener prints its messages with: print itself, unless the fault
// is in the listener's delivery. The registration is the listener's own.
Consumer::Print listener_print(Consumer::Print print, const ListenerRegistration &registration);

// The listener stops, after its last look: print is what it printed with.
void listener_stopping(const Consumer::Print &print);

// How send puts its message into the run's inbox: post(), unless the fault
// is in send.
void post_message(const RunFolders &run, std::string_view body);

// Before a hook check claims the run's pending messages, once it has not
// peeked: nothing, unless the fault has the hook check take what other
// consumers have claimed.
void hook_check_taking_claimed(const RunFolders &run, const Consumer::Print &print);

// Before a hook check claims the run's pending messages. True when the fault
// has printed them without claiming them; the hook check is then done.
bool hook_check_peeked(const RunFolders &run, const Consumer::Print &print);

} // namespace race::standin::faults
