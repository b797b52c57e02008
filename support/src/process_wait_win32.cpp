// Waiting for a child on Windows, and ending or pausing it: the child's Job
// Object ends with it whatever it started, and what it left in the job is
// ended once the child is done with.
#include "platform_win32.hpp"
#include "process_internal.hpp"
#include "process_win32.hpp"

#include <race/support/process.hpp>

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace race {

using detail::checked;
using detail::throw_last_error;
using detail::UniqueHandle;

namespace detail {

namespace {

// Ends what the child left running in its job, once the child itself has
// exited: nothing it started outlives it. A child still running keeps its
// job running, as releasing a Child must leave it. False when the system
// refused.
bool end_leftovers_of_exited(const SystemChild &child) noexcept {
  if (!child.job || !child.process ||
      WaitForSingleObject(child.process.get(), 0) != WAIT_OBJECT_0) {
    return true;
  }
  // The exit code of a forced end (see Child::kill).
  constexpr UINT killed_exit_code = 1;
  return TerminateJobObject(child.job.get(), killed_exit_code) != FALSE;
}

} // namespace

ChildState::~ChildState() {
  if (system) {
    // Nothing to report to from a release; a refusal leaves the job be.
    end_leftovers_of_exited(*system);
  }
}

} // namespace detail

namespace {

std::error_code last_error_code() { return {static_cast<int>(GetLastError()), os_category()}; }

// The exit code as the program returned it (a negative int included).
int exit_code_of(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) {
    throw_last_error();
  }
  return static_cast<std::int32_t>(code);
}

bool has_exited(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// The processes in the child's job, or the child alone without one.
std::vector<DWORD> processes_of(const detail::SystemChild &child) {
  if (!child.job) {
    return {child.id};
  }
  // The list's header, then as many ids as fit; grown while the job has
  // more than fit.
  std::vector<ULONG_PTR> buffer(64);
  for (;;) {
    auto *list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST *>(buffer.data());
    const auto bytes = static_cast<DWORD>(buffer.size() * sizeof(ULONG_PTR));
    if (QueryInformationJobObject(child.job.get(), JobObjectBasicProcessIdList, list, bytes,
                                  nullptr)) {
      std::vector<DWORD> ids;
      for (DWORD index = 0; index < list->NumberOfProcessIdsInList; ++index) {
        ids.push_back(static_cast<DWORD>(list->ProcessIdList[index]));
      }
      return ids;
    }
    if (GetLastError() != ERROR_MORE_DATA) {
      throw_last_error();
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Suspends every thread of the processes, once each, and keeps their
// handles for the resume. A thread that ends meanwhile is passed over.
std::vector<UniqueHandle> suspend_threads_of(const std::vector<DWORD> &processes) {
  const UniqueHandle snapshot = checked(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  std::vector<UniqueHandle> suspended;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    if (std::find(processes.begin(), processes.end(), entry.th32OwnerProcessID) ==
        processes.end()) {
      continue;
    }
    UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    if (thread && SuspendThread(thread.get()) != static_cast<DWORD>(-1)) {
      suspended.push_back(std::move(thread));
    }
  }
  return suspended;
}

void resume_threads(std::vector<UniqueHandle> &suspended) {
  for (UniqueHandle &thread : suspended) {
    ResumeThread(thread.get());
  }
  suspended.clear();
}

// Runs the child's threads again; its job's processes then outlive a
// released Child again, as they did before the pause. Under pause_mutex.
void end_pause(detail::SystemChild &child) {
  resume_threads(child.suspended);
  if (child.job_ends_on_close) {
    detail::end_job_on_close(child.job.get(), false);
    child.job_ends_on_close = false;
  }
}

} // namespace

ExitCheck Child::try_wait() noexcept {
  if (!state_) {
    return {ExitCheck::Outcome::error, -1, {ERROR_INVALID_HANDLE, os_category()}};
  }
  switch (WaitForSingleObject(state_->system->process.get(), 0)) {
  case WAIT_TIMEOUT:
    return {ExitCheck::Outcome::running, -1, {}};
  case WAIT_OBJECT_0:
    if (DWORD code = 0; GetExitCodeProcess(state_->system->process.get(), &code)) {
      return {ExitCheck::Outcome::exited, static_cast<std::int32_t>(code), {}};
    }
    break;
  default:
    break;
  }
  return {ExitCheck::Outcome::error, -1, last_error_code()};
}

int Child::wait() {
  if (!state_) {
    throw system_error_from(ERROR_INVALID_HANDLE);
  }
  detail::wait_for_exit(*state_, std::nullopt);
  state_->system->reaped = true;
  const int exit_code = exit_code_of(state_->system->process.get());
  if (!detail::end_leftovers_of_exited(*state_->system)) {
    throw_last_error();
  }
  return exit_code;
}

int Child::termination_signal() const noexcept { return 0; }

void Child::kill() {
  if (!state_) {
    throw system_error_from(ERROR_INVALID_HANDLE);
  }
  if (state_->system->reaped) {
    return;
  }
  // A forced end has no exit code of its own on Windows: 1 stands for it.
  constexpr UINT killed_exit_code = 1;
  {
    // Suspended threads end with their process; their handles go.
    const std::lock_guard lock(state_->system->pause_mutex);
    state_->system->suspended.clear();
  }
  if (state_->system->job) {
    // Ends every process in the job; a job whose processes have all exited
    // is ended all the same.
    if (!TerminateJobObject(state_->system->job.get(), killed_exit_code)) {
      throw_last_error();
    }
    return;
  }
  // Refused (access denied) for a process that has exited already.
  if (!TerminateProcess(state_->system->process.get(), killed_exit_code)) {
    const DWORD error = GetLastError();
    if (!has_exited(state_->system->process.get())) {
      throw system_error_from(static_cast<int>(error));
    }
  }
}

void Child::interrupt() {
  if (!state_) {
    throw system_error_from(ERROR_INVALID_HANDLE);
  }
  if (state_->system->reaped) {
    return;
  }
  {
    // A paused child could not take the event in: it runs again first.
    const std::lock_guard lock(state_->system->pause_mutex);
    end_pause(*state_->system);
  }
  // The child's process group has the child's id. The event needs a console
  // that the program shares with the child.
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, state_->id)) {
    const DWORD error = GetLastError();
    if (!has_exited(state_->system->process.get())) {
      throw system_error_from(static_cast<int>(error));
    }
  }
}

void PauseControl::pause() {
  const std::lock_guard lock(child_->pause_mutex);
  if (!child_->reaped && child_->suspended.empty()) {
    if (child_->job) {
      detail::end_job_on_close(child_->job.get(), true);
      child_->job_ends_on_close = true;
    }
    try {
      child_->suspended = suspend_threads_of(processes_of(*child_));
    } catch (...) {
      end_pause(*child_);
      throw;
    }
  }
}

void PauseControl::resume() {
  const std::lock_guard lock(child_->pause_mutex);
  end_pause(*child_);
}

namespace detail {

bool wait_for_exit(ChildState &child, std::optional<Deadline> deadline) {
  using std::chrono::steady_clock;
  for (;;) {
    DWORD timeout = INFINITE;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          std::max(steady_clock::duration::zero(), *deadline - steady_clock::now()));
      timeout = static_cast<DWORD>(std::min<std::int64_t>(left.count(), INFINITE - 1));
    }
    switch (WaitForSingleObject(child.system->process.get(), timeout)) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      // A wait longer than the longest timeout goes round again.
      if (deadline && steady_clock::now() >= *deadline) {
        return false;
      }
      break;
    default:
      throw_last_error();
    }
  }
}

} // namespace detail

} // namespace race
