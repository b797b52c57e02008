// Starting a child on Windows. CreateProcessW runs the program directly (no
// shell, no search of PATH) with a command line quoted so that the child's
// CommandLineToArgvW (or C runtime) gives back the arguments unchanged. A
// child inherits exactly the handles meant for it (an explicit handle list)
// and, unless it is to stay in its parent's, starts inside a Job Object and
// a process group of its own, so that kill() also reaches what it started.
#include "platform_win32.hpp"
#include "process_internal.hpp"
#include "process_win32.hpp"
#include "unicode_win32.hpp"
#include "windows_command_line.hpp"

#include <race/support/process.hpp>

#include <windows.h>

#include <cstddef>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace race {

using detail::checked;
using detail::throw_last_error;
using detail::UniqueHandle;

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
    detail::PipeEnds ends = detail::make_pipe(child_reads);
    slot = keep(std::move(ends.theirs));
    return detail::program_end(std::move(ends.ours));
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

} // namespace race
