// The sound vesk: no fault, and no fault code.
#include "seeded_fault.hpp"

namespace race::standin::faults {

std::string description() { return "This build has no seeded fault."; }

std::size_t take_pending(Consumer &consumer, const RunFolders & /*run*/,
                         const Consumer::Print &print) {
  return consumer.claim_pending(print);
}

Consumer::Print listener_print(Consumer::Print print,
                               const ListenerRegistration & /*registration*/) {
  return print;
}

void listener_stopping(const Consumer::Print & /*print*/) {}

void post_message(const RunFolders &run, std::string_view body) { post(run, body); }

void hook_check_taking_claimed(const RunFolders & /*run*/, const Consumer::Print & /*print*/) {}

bool hook_check_peeked(const RunFolders & /*run*/, const Consumer::Print & /*print*/) {
  return false;
}

} // namespace race::standin::faults
