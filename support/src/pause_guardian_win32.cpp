// Win32-specific code only. What guards a pause on Windows is the child's
// job itself: for as long as a pause holds the job's processes, the job ends
// them when its last handle closes. A program that dies during a pause,
// however it dies, has its handles closed by the system, and the suspended
// processes end with the job instead of staying suspended for ever.
#include "platform_win32.hpp"
#include "process_win32.hpp"

#include <windows.h>

namespace race::detail {

void end_job_on_close(HANDLE job, bool end) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (!QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                 nullptr)) {
    throw_last_error();
  }
  if (end) {
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  } else {
    limits.BasicLimitInformation.LimitFlags &=
        ~static_cast<DWORD>(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
  }
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    throw_last_error();
  }
}

} // namespace race::detail
