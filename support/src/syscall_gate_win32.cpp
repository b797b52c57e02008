// Win32-specific code only: Windows has no way to hold another process at
// its system calls that the gate could use, so it is never available here.
#include <race/support/syscall_gate.hpp>

#include <system_error>

namespace race {

struct SyscallGate::State {};

std::optional<std::string> SyscallGate::unavailable() { return "the system-call gate needs Linux"; }

SyscallGate::SyscallGate(std::filesystem::path /*root*/) {
  throw std::system_error(std::make_error_code(std::errc::function_not_supported), *unavailable());
}

SyscallGate::~SyscallGate() = default;

Child SyscallGate::start(const Command & /*command*/, std::size_t /*number*/) {
  throw std::system_error(std::make_error_code(std::errc::function_not_supported), *unavailable());
}

std::optional<GatedCall> SyscallGate::next(std::chrono::steady_clock::time_point /*deadline*/) {
  return std::nullopt;
}

void SyscallGate::wake() {}

std::string SyscallGate::let_go(std::uint64_t /*id*/) { return "failed: not held at the gate"; }

bool SyscallGate::still_held(std::uint64_t /*id*/) const { return false; }

void SyscallGate::hold(std::size_t /*number*/, bool /*gated*/) {}

void SyscallGate::open_wide() {}

bool SyscallGate::waits_elsewhere(std::uint32_t /*process_id*/, std::uint32_t /*thread_id*/) {
  return false;
}

} // namespace race
