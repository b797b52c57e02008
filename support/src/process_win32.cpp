// Child processes on Windows. Only Win32-specific code here.
//
// CreateProcessW runs the program directly (no shell, no search of PATH)
// with a command line quoted so that the child's CommandLineToArgvW (or C
// runtime) gives back the arguments unchanged. A child inherits exactly the
// handles meant for it (an explicit handle list) and, unless it is to stay
// in its parent's, starts inside a Job Object and a process group of its
// own, so that kill() also reaches what it started, and what it left in the
// job is ended once the child is done with. The program's pipe
// ends are overlapped named pipes: a read blocked on one can be woken from
// another thread, which anonymous pipes do not allow.
#include "platform_win32.hpp"
#include "process_internal.hpp"
#include "unicode_win32.hpp"
#include "windows_command_line.hpp"

#include <race/fs.hpp>
#include <race/os.hpp>
#include <race/process.hpp>

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cwchar>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace race {

namespace {

using detail::checked;
using detail::throw_last_error;
using detail::UniqueHandle;

std::error_code last_error_code() { return {static_cast<int>(GetLastError()), os_category()}; }

} // namespace

namespace detail {

struct PipeState {
  UniqueHandle handle; // the program's end, opened for overlapped I/O
  // Signalled when one of the program's reads or writes completes.
  UniqueHandle io_done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // Signalled by PipeCanceller::cancel to wake a blocked reader.
  UniqueHandle cancel_requested{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<bool> cancelled{false};
};

// What the system knows of a child.
struct SystemChild {
  UniqueHandle process;
  UniqueHandle job; // the child and everything it starts; none without a group
  std::uint32_t id = 0;
  // wait() saw the exit; kill() and interrupt() may look from another thread.
  std::atomic<bool> reaped{false};
  // The threads that a PauseControl suspended, each once; empty while the
  // child is not paused.
  std::mutex pause_mutex;
  std::vector<UniqueHandle> suspended;
};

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

// ---------------------------------------------------------------- pipes

namespace {

detail::PipeState &open_state(const std::shared_ptr<detail::PipeState> &state) {
  if (!state || !state->handle) {
    throw system_error_from(ERROR_INVALID_HANDLE);
  }
  return *state;
}

DWORD clamped_size(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
}

// How an overlapped operation ended: its byte count, or its error.
struct Completion {
  DWORD bytes = 0;
  DWORD error = ERROR_SUCCESS;
};

// Waits for an overlapped operation that was started, after cancelling it
// if asked.
Completion finish(HANDLE handle, OVERLAPPED &request, bool cancel) {
  if (cancel) {
    // Fails with ERROR_NOT_FOUND when the operation has completed already;
    // then its result stands.
    CancelIoEx(handle, &request);
  }
  Completion completion;
  if (!GetOverlappedResult(handle, &request, &completion.bytes, TRUE)) {
    completion.error = GetLastError();
  }
  return completion;
}

// One overlapped read, woken early by the pipe's canceller. Cancelling
// wins only over a read that has not delivered bytes yet: what arrived is
// returned, and the next read is cancelled.
Completion read_once(detail::PipeState &state, std::span<char> buffer) {
  OVERLAPPED request{};
  request.hEvent = state.io_done.get();
  if (ReadFile(state.handle.get(), buffer.data(), clamped_size(buffer.size()), nullptr, &request)) {
    return finish(state.handle.get(), request, false);
  }
  if (GetLastError() != ERROR_IO_PENDING) {
    return {0, GetLastError()};
  }
  const std::array<HANDLE, 2> events{state.io_done.get(), state.cancel_requested.get()};
  const DWORD woken = WaitForMultipleObjects(2, events.data(), FALSE, INFINITE);
  if (woken == WAIT_FAILED) {
    const DWORD error = GetLastError();
    finish(state.handle.get(), request, true);
    return {0, error};
  }
  return finish(state.handle.get(), request, woken != WAIT_OBJECT_0);
}

} // namespace

void PipeCanceller::cancel() noexcept {
  if (!state_) {
    return;
  }
  state_->cancelled.store(true, std::memory_order_release);
  SetEvent(state_->cancel_requested.get());
}

Pipe::~Pipe() { close(); }

void Pipe::close() noexcept {
  if (state_) {
    state_->handle.reset();
    state_.reset();
  }
}

std::size_t Pipe::read(std::span<char> buffer) {
  detail::PipeState &state = open_state(state_);
  if (buffer.empty()) {
    return 0;
  }
  for (;;) {
    if (state.cancelled.load(std::memory_order_acquire)) {
      throw ReadCancelled();
    }
    const Completion completion = read_once(state, buffer);
    switch (completion.error) {
    case ERROR_SUCCESS:
      // A writer's zero-length write completes a read with no bytes; only a
      // broken pipe is the end.
      if (completion.bytes > 0) {
        return completion.bytes;
      }
      break;
    case ERROR_BROKEN_PIPE: // every write end is closed
      return 0;
    case ERROR_OPERATION_ABORTED:
      throw ReadCancelled();
    default:
      throw system_error_from(static_cast<int>(completion.error));
    }
  }
}

void Pipe::write_all(std::string_view bytes) {
  detail::PipeState &state = open_state(state_);
  while (!bytes.empty()) {
    OVERLAPPED request{};
    request.hEvent = state.io_done.get();
    Completion completion;
    if (!WriteFile(state.handle.get(), bytes.data(), clamped_size(bytes.size()), nullptr,
                   &request) &&
        GetLastError() != ERROR_IO_PENDING) {
      completion.error = GetLastError();
    } else {
      completion = finish(state.handle.get(), request, false);
    }
    if (completion.error != ERROR_SUCCESS) {
      throw system_error_from(static_cast<int>(completion.error));
    }
    bytes.remove_prefix(completion.bytes);
  }
}

// ---------------------------------------------------------------- starting

namespace {

// The program's path is quoted without escapes, so it cannot hold a quote
// (no Windows file name does).
void validate(const Command &command) {
  if (!detail::command_is_valid(command)) {
    throw system_error_from(ERROR_INVALID_PARAMETER);
  }
  if (command.program.find('"') != std::string::npos) {
    throw system_error_from(ERROR_INVALID_NAME);
  }
}

// Variable names compare as the system compares them: ordinally, without
// regard to case.
int compare_names(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) -
         CSTR_EQUAL;
}

std::vector<std::wstring> inherited_environment() {
  wchar_t *block = GetEnvironmentStringsW();
  if (block == nullptr) {
    throw_last_error();
  }
  std::vector<std::wstring> entries;
  for (const wchar_t *entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    entries.emplace_back(entry);
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

// The program's environment with the command's settings applied in order,
// as a block for CREATE_UNICODE_ENVIRONMENT.
std::wstring environment_block(const Command &command) {
  std::vector<std::pair<std::wstring, std::wstring>> settings;
  for (const auto &[name, value] : command.env) {
    settings.emplace_back(detail::utf16_from_utf8(name), detail::utf16_from_utf8(value));
  }
  return detail::windows_environment_block(inherited_environment(), settings, compare_names);
}

std::wstring unique_pipe_name() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t random = 0;
  fill_random(&random, sizeof random);
  return L"\\\\.\\pipe\\race-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(random);
}

constexpr DWORD pipe_buffer_size = 64 * 1024;

struct PipeEnds {
  UniqueHandle ours;   // overlapped, not inheritable
  UniqueHandle theirs; // synchronous, inheritable
};

// A named pipe (anonymous pipes cannot do overlapped I/O): the program's
// end is the server, made first and only once under a fresh name; the
// child's end is the client.
PipeEnds make_pipe(bool child_reads) {
  const std::wstring name = unique_pipe_name();
  PipeEnds ends;
  ends.ours = checked(
      CreateNamedPipeW(name.c_str(),
                       (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                           FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, pipe_buffer_size, pipe_buffer_size, 0, nullptr));
  // The attribute rights let the child's runtime query and set its end's
  // mode, as some do at start-up.
  const DWORD access =
      child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ends.theirs =
      checked(CreateFileW(name.c_str(), access, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
  return ends;
}

std::shared_ptr<detail::PipeState> pipe_state(UniqueHandle handle) {
  auto state = std::make_shared<detail::PipeState>();
  if (!state->io_done || !state->cancel_requested) {
    throw_last_error();
  }
  state->handle = std::move(handle);
  return state;
}

// An inheritable copy of the program's own standard handle; none when the
// program has none or it is no longer valid.
UniqueHandle inheritable_copy_of_own(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own == nullptr || own == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return UniqueHandle(copy);
}

// The streams of a child about to start: the handles the child gets, and
// the program's ends of the pipes. The child's handles close when this
// goes, whether the start succeeded or not; a leaked write end would keep
// the program's reads from ever reaching the end.
class ChildStreams {
public:
  // Sets slot to the child's handle for the stream (or none); returns the
  // program's end of the new pipe, if the mode asks for one.
  std::shared_ptr<detail::PipeState> connect(Stdio mode, DWORD which, HANDLE &slot) {
    const bool child_reads = which == STD_INPUT_HANDLE;
    switch (mode) {
    case Stdio::inherit:
      slot = keep(inheritable_copy_of_own(which));
      return nullptr;
    case Stdio::null:
      slot = null_device();
      return nullptr;
    case Stdio::pipe:
      break;
    }
    PipeEnds ends = make_pipe(child_reads);
    slot = keep(std::move(ends.theirs));
    return pipe_state(std::move(ends.ours));
  }

  // Every handle the child inherits, each once.
  const std::vector<HANDLE> &inherited() const { return inherited_; }

private:
  HANDLE keep(UniqueHandle handle) {
    if (!handle) {
      return nullptr;
    }
    inherited_.push_back(handle.get());
    owned_.push_back(std::move(handle));
    return inherited_.back();
  }

  // One handle on the null device serves every stream that asks for it.
  HANDLE null_device() {
    if (!null_device_) {
      SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      null_device_ = keep(checked(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                              OPEN_EXISTING, 0, nullptr)));
    }
    return null_device_;
  }

  std::vector<UniqueHandle> owned_;
  std::vector<HANDLE> inherited_;
  HANDLE null_device_ = nullptr;
};

// Frees an initialized attribute list and its storage.
struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const noexcept {
    DeleteProcThreadAttributeList(list);
    delete[] reinterpret_cast<std::byte *>(list);
  }
};

// The attributes of the new process: the handles it may inherit and the job
// it starts in, if any. The list points at the values it was given, so it
// keeps them with it and cannot move.
class ProcessAttributes {
public:
  ProcessAttributes(const std::vector<HANDLE> &inherited, HANDLE job)
      : inherited_(inherited), job_(job) {
    const DWORD count = (inherited_.empty() ? 0U : 1U) + (job_ == nullptr ? 0U : 1U);
    if (count == 0) {
      return;
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    auto storage = std::make_unique<std::byte[]>(size);
    const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    if (!InitializeProcThreadAttributeList(list, count, 0, &size)) {
      throw_last_error();
    }
    list_.reset(list);
    storage.release();
    if (!inherited_.empty()) {
      set(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited_.data(), inherited_.size() * sizeof(HANDLE));
    }
    if (job_ != nullptr) {
      // In the job from its first instruction: a child put in after starting
      // could start a process of its own that escapes the job.
      set(PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_, sizeof(HANDLE));
    }
  }
  ProcessAttributes(const ProcessAttributes &) = delete;
  ProcessAttributes &operator=(const ProcessAttributes &) = delete;

  // None when there is nothing to set.
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_.get(); }

private:
  void set(DWORD_PTR attribute, void *value, std::size_t size) {
    if (!UpdateProcThreadAttribute(list(), 0, attribute, value, size, nullptr, nullptr)) {
      throw_last_error();
    }
  }

  std::vector<HANDLE> inherited_;
  HANDLE job_;
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter> list_;
};

} // namespace

Child Child::start(const Command &command) {
  validate(command);
  const std::wstring program = detail::utf16_from_utf8(command.program);
  std::wstring line =
      detail::utf16_from_utf8(detail::windows_command_line(command.program, command.args));
  std::optional<std::wstring> environment;
  if (!command.env.empty()) {
    environment = environment_block(command);
  }

  auto state = std::make_unique<detail::ChildState>();
  state->system = std::make_shared<detail::SystemChild>();
  if (command.new_process_group) {
    // Without JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: releasing the Child (and
    // so the job's handle) must leave a running process running.
    state->system->job = checked(CreateJobObjectW(nullptr, nullptr));
  }

  PROCESS_INFORMATION created{};
  {
    ChildStreams streams;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    state->adopt_pipes(
        streams.connect(command.stdin_mode, STD_INPUT_HANDLE, startup.StartupInfo.hStdInput),
        streams.connect(command.stdout_mode, STD_OUTPUT_HANDLE, startup.StartupInfo.hStdOutput),
        streams.connect(command.stderr_mode, STD_ERROR_HANDLE, startup.StartupInfo.hStdError));
    const ProcessAttributes attributes(streams.inherited(), state->system->job.get());
    startup.lpAttributeList = attributes.list();

    // The handle list limits what is inherited; inheriting must still be on
    // for the list to count.
    const BOOL inherit = streams.inherited().empty() ? FALSE : TRUE;
    // A process group of its own lets interrupt() address the child with a
    // console event, as the job lets kill() address it with what it started.
    const DWORD group = command.new_process_group ? CREATE_NEW_PROCESS_GROUP : 0;
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherit,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | group,
                        environment ? environment->data() : nullptr, nullptr, &startup.StartupInfo,
                        &created)) {
      throw_last_error();
    }
  }
  CloseHandle(created.hThread);
  state->system->process = UniqueHandle(created.hProcess);
  state->system->id = created.dwProcessId;
  state->id = created.dwProcessId;
  return Child(std::move(state));
}

// ---------------------------------------------------------------- the child

namespace {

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
    resume_threads(state_->system->suspended);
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
    child_->suspended = suspend_threads_of(processes_of(*child_));
  }
}

void PauseControl::resume() {
  const std::lock_guard lock(child_->pause_mutex);
  resume_threads(child_->suspended);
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

namespace {

// Reads the pipe until its end, or until it is cut off; keeps what came.
KeptOutput read_until_end_or_cut_off(Pipe pipe, KeptOutput bytes) {
  std::vector<char> chunk(read_chunk_size);
  try {
    while (const std::size_t count = pipe.read(chunk)) {
      bytes.append(chunk.data(), count);
    }
  } catch (const ReadCancelled &) {
    // Cut off after the grace period: what was read so far is the output.
  }
  return bytes;
}

// Reads one of the child's output pipes to its end on a thread of its own:
// a blocking read of one pipe cannot wait for the other as well.
class StreamCollector {
public:
  StreamCollector(std::optional<Pipe> pipe, std::optional<OutputCap> cap) {
    if (pipe) {
      canceller_ = pipe->canceller();
      reading_ = std::async(std::launch::async, read_until_end_or_cut_off, std::move(*pipe),
                            KeptOutput(cap));
    }
  }
  StreamCollector(const StreamCollector &) = delete;
  StreamCollector &operator=(const StreamCollector &) = delete;

  // The future's own destructor joins the thread; cutting the reader off
  // first makes sure that join cannot hang on a pipe that never ends.
  ~StreamCollector() { cut_off(); }

  // True when the pipe reached its end (or failed) before the deadline.
  bool finished_by(Deadline deadline) const {
    return !reading_.valid() || reading_.wait_until(deadline) == std::future_status::ready;
  }

  void cut_off() noexcept {
    if (canceller_) {
      canceller_->cancel();
    }
  }

  // The bytes read; call once, after the reader finished or was cut off.
  KeptOutput bytes() {
    if (!reading_.valid()) {
      return KeptOutput();
    }
    try {
      return reading_.get();
    } catch (const std::system_error &error) {
      throw Child::ReadFailed(error.what());
    }
  }

private:
  std::optional<PipeCanceller> canceller_;
  std::future<KeptOutput> reading_;
};

} // namespace

struct OutputDrain::State {
  StreamCollector out;
  StreamCollector err;
};

OutputDrain::OutputDrain(std::optional<Pipe> out, std::optional<Pipe> err,
                         std::optional<OutputCap> cap)
    : state_(
          new State{StreamCollector(std::move(out), cap), StreamCollector(std::move(err), cap)}) {}

OutputDrain::~OutputDrain() = default;

bool OutputDrain::read_until_exit(ChildState &child, std::optional<Deadline> deadline) {
  return wait_for_exit(child, deadline);
}

bool OutputDrain::read_until_end(Deadline deadline) {
  const bool out_finished = state_->out.finished_by(deadline);
  const bool err_finished = state_->err.finished_by(deadline);
  if (out_finished && err_finished) {
    return true;
  }
  state_->out.cut_off();
  state_->err.cut_off();
  return false;
}

KeptOutput OutputDrain::take_out() { return state_->out.bytes(); }
KeptOutput OutputDrain::take_err() { return state_->err.bytes(); }

} // namespace detail

std::chrono::nanoseconds own_cpu_time() noexcept {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    return {};
  }
  // FILETIME counts 100 ns steps.
  const auto of = [](const FILETIME &time) {
    const auto steps =
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32U) | time.dwLowDateTime;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(steps) * 100);
  };
  return of(kernel) + of(user);
}

} // namespace race
