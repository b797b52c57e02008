// Win32-specific code only. Each tool command's Job Object holds whatever the
// command starts, and the job is ended with the command: nothing is orphaned
// outside a job, so there is nothing to adopt, spare or end here.
#include "descendants_internal.hpp"

#include <race/case/descendants.hpp>

namespace race::detail {

class GivenProcesses {};

std::shared_ptr<GivenProcesses> adopt_orphaned_descendants() {
  return std::make_shared<GivenProcesses>();
}

std::vector<UnendedProcess> end_descendants(GivenProcesses & /*given*/, bool /*reap*/,
                                            std::chrono::milliseconds /*limit*/) {
  return {};
}

} // namespace race::detail
