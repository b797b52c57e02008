// The system-call gate behind the interface the scheduler drives.
#include "syscall_gate_source.hpp"

#include <race/support/syscall_gate.hpp>

#include <utility>

namespace race {
namespace {

// Puts a SyscallGate behind the CommandGate interface: the overrides pass their arguments on
// unchanged and return what comes back, so the only state is the gate_ that the object owns. The
// wait query needs no particular gate and goes to a static function. The factory hands the object
// out as its interface, and the caller owns it.
class SyscallGateSource final : public CommandGate {
public:
  explicit SyscallGateSource(std::filesystem::path root) : gate_(std::move(root)) {}

  Child start(const Command &command, std::size_t number) override {
    return gate_.start(command, number);
  }
  std::optional<GatedCall> next(gate::Clock::time_point deadline) override {
    return gate_.next(deadline);
  }
  std::string let_go(std::uint64_t id) override { return gate_.let_go(id); }
  bool still_held(std::uint64_t id) const override { return gate_.still_held(id); }
  void wake() override { gate_.wake(); }
  void hold(std::size_t number, bool gated) override { gate_.hold(number, gated); }
  void open_wide() override { gate_.open_wide(); }
  bool waits_elsewhere(std::uint32_t process_id, std::uint32_t thread_id) const override {
    return SyscallGate::waits_elsewhere(process_id, thread_id);
  }

private:
  SyscallGate gate_;
};

} // namespace

// Asked of the class, so no gate has to be made first.
std::optional<std::string> syscall_gate_unavailable() { return SyscallGate::unavailable(); }

std::unique_ptr<CommandGate> make_syscall_gate(const std::filesystem::path &root) {
  return std::make_unique<SyscallGateSource>(root);
}

} // namespace race
