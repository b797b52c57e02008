// Linux-specific code only: a classic BPF program that sends the gated calls
// of x86_64 and aarch64 processes to a listener and lets everything else
// (other machines' calls and x32 calls among them) through untouched.
#include "syscall_filter_posix.hpp"

#include <race/support/system_error.hpp>

#include <array>
#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace race::detail {

namespace {

constexpr int none = -1;

struct SyscallNumbers {
  GatedSyscall call;
  const char *name;
  int x86_64;
  int aarch64; // none: the machine has only the *at form
};

constexpr std::array<SyscallNumbers, 27> gated_syscalls{{
    {GatedSyscall::open, "open", 2, none},
    {GatedSyscall::openat, "openat", 257, 56},
    {GatedSyscall::openat2, "openat2", 437, 437},
    {GatedSyscall::creat, "creat", 85, none},
    {GatedSyscall::rename, "rename", 82, none},
    {GatedSyscall::renameat, "renameat", 264, none},
    {GatedSyscall::renameat2, "renameat2", 316, 276},
    {GatedSyscall::link, "link", 86, none},
    {GatedSyscall::linkat, "linkat", 265, 37},
    {GatedSyscall::symlink, "symlink", 88, none},
    {GatedSyscall::symlinkat, "symlinkat", 266, 36},
    {GatedSyscall::unlink, "unlink", 87, none},
    {GatedSyscall::unlinkat, "unlinkat", 263, 35},
    {GatedSyscall::rmdir, "rmdir", 84, none},
    {GatedSyscall::mkdir, "mkdir", 83, none},
    {GatedSyscall::mkdirat, "mkdirat", 258, 34},
    {GatedSyscall::getdents64, "getdents64", 217, 61},
    {GatedSyscall::write, "write", 1, 64},
    {GatedSyscall::writev, "writev", 20, 66},
    {GatedSyscall::pwrite64, "pwrite64", 18, 68},
    {GatedSyscall::fsync, "fsync", 74, 82},
    {GatedSyscall::fdatasync, "fdatasync", 75, 83},
    {GatedSyscall::flock, "flock", 73, 32},
    {GatedSyscall::fcntl, "fcntl", 72, 25},
    {GatedSyscall::kill, "kill", 62, 129},
    {GatedSyscall::tkill, "tkill", 200, 130},
    {GatedSyscall::tgkill, "tgkill", 234, 131},
}};

// x32 calls on x86_64 carry this bit; the gate does not follow them.
constexpr std::uint32_t x32_bit = 0x40000000U;

int number_on(std::uint32_t arch, const SyscallNumbers &numbers) {
  return arch == AUDIT_ARCH_X86_64 ? numbers.x86_64 : numbers.aarch64;
}

sock_filter statement(std::uint16_t code, std::uint32_t value) { return BPF_STMT(code, value); }

sock_filter jump(std::uint16_t code, std::uint32_t value, std::size_t if_true,
                 std::size_t if_false) {
  return BPF_JUMP(code, value, static_cast<std::uint8_t>(if_true),
                  static_cast<std::uint8_t>(if_false));
}

// With the call number loaded: the gated calls of one machine, each jumping
// to the notifying return, which follows the allowing one.
std::vector<sock_filter> machine_block(std::uint32_t arch) {
  std::vector<int> numbers;
  for (const auto &entry : gated_syscalls) {
    if (number_on(arch, entry) != none) {
      numbers.push_back(number_on(arch, entry));
    }
  }
  std::vector<sock_filter> block{statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  if (arch == AUDIT_ARCH_X86_64) {
    block.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, x32_bit, numbers.size(), 0));
  }
  for (std::size_t index = 0; index < numbers.size(); ++index) {
    const std::size_t to_notify = numbers.size() - index;
    block.push_back(
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(numbers[index]), to_notify, 0));
  }
  block.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  block.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  return block;
}

std::vector<sock_filter> gate_program() {
  std::vector<sock_filter> program{
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch))};
  for (const std::uint32_t arch : {AUDIT_ARCH_X86_64, AUDIT_ARCH_AARCH64}) {
    const std::vector<sock_filter> block = machine_block(arch);
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, block.size()));
    program.insert(program.end(), block.begin(), block.end());
  }
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

long install(std::vector<sock_filter> &program, unsigned long flags) {
  const sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &fprog);
}

} // namespace

std::optional<GatedSyscall> gated_syscall(std::uint32_t arch, int number) {
  if (arch != AUDIT_ARCH_X86_64 && arch != AUDIT_ARCH_AARCH64) {
    return std::nullopt;
  }
  for (const auto &entry : gated_syscalls) {
    if (number_on(arch, entry) == number && number != none) {
      return entry.call;
    }
  }
  return std::nullopt;
}

const char *syscall_name(GatedSyscall call) {
  for (const auto &entry : gated_syscalls) {
    if (entry.call == call) {
      return entry.name;
    }
  }
  throw std::logic_error("a gated call without a name");
}

UniqueFd install_notifying_filter() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    throw_errno();
  }
  std::vector<sock_filter> program = gate_program();
  // Kernels before 5.19 lack the flag that keeps ordinary signals from
  // interrupting a held call; the gate works without it, less strictly.
  long listener =
      install(program, SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV);
  if (listener < 0 && errno == EINVAL) {
    listener = install(program, SECCOMP_FILTER_FLAG_NEW_LISTENER);
  }
  if (listener < 0) {
    throw_errno();
  }
  return UniqueFd(static_cast<int>(listener));
}

std::optional<std::string> notifying_filter_unavailable() {
  static const std::optional<std::string> reason = [] {
    std::optional<std::string> found;
    // The filter dies with the throwaway thread; it starts nothing, so no
    // call ever waits for the listener.
    std::thread([&found] {
      try {
        install_notifying_filter();
      } catch (const std::system_error &error) {
        found = std::string("seccomp user notification is not available: ") + error.what();
      }
    }).join();
    return found;
  }();
  return reason;
}

} // namespace race::detail
