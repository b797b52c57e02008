// The program's ends of the pipes to and from a child on Windows:
// overlapped named pipes, so that a read blocked on one can be woken from
// another thread, which anonymous pipes do not allow.
#include "platform_win32.hpp"
#include "process_internal.hpp"
#include "process_win32.hpp"

#include <race/support/os.hpp>
#include <race/support/process.hpp>

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace race {

namespace {

std::wstring unique_pipe_name() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t random = 0;
  fill_random(&random, sizeof random);
  return L"\\\\.\\pipe\\race-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(random);
}

constexpr DWORD pipe_buffer_size = 64 * 1024;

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

namespace detail {

bool end_is_open(const PipeState &state) noexcept { return static_cast<bool>(state.handle); }
void close_end(PipeState &state) noexcept { state.handle.reset(); }
int closed_end_error() noexcept { return ERROR_INVALID_HANDLE; }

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

std::shared_ptr<PipeState> program_end(UniqueHandle handle) {
  auto state = std::make_shared<PipeState>();
  if (!state->io_done || !state->cancel_requested) {
    throw_last_error();
  }
  state->handle = std::move(handle);
  return state;
}

} // namespace detail

void PipeCanceller::cancel() noexcept {
  if (!state_) {
    return;
  }
  state_->cancelled.store(true, std::memory_order_release);
  SetEvent(state_->cancel_requested.get());
}

std::size_t Pipe::read(std::span<char> buffer) {
  detail::PipeState &state = detail::open_state(state_);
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
  detail::PipeState &state = detail::open_state(state_);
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

} // namespace race
