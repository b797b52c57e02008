// Win32-specific code only. Each tool command's Job Object holds whatever the
// command starts, and killing the command ends its job: nothing is orphaned
// outside a job, so there is nothing to adopt or end here.
#include "descendants_internal.hpp"

#include <race/descendants.hpp>

namespace race::detail {

void adopt_orphaned_descendants() {}

std::vector<UnendedProcess> end_child_processes(bool /*reap*/,
                                                std::chrono::milliseconds /*limit*/) {
  return {};
}

} // namespace race::detail
