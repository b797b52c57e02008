// The system-call gate as the case record's gate: the commands started
// through it, and their held calls given to the scheduler.
#pragma once

#include "case_record.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace race {

// Why the gate cannot work here, or none when it can.
std::optional<std::string> syscall_gate_unavailable();

// A gate over the root. Throws std::system_error when it cannot be set up.
std::unique_ptr<CommandGate> make_syscall_gate(const std::filesystem::path &root);

} // namespace race
