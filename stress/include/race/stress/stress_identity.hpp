// What a stress run ran, as a merge of many runners' summaries compares it:
// the program's build (the SHA-256 of its file, as sha256sum prints it), the
// tool it drives and the seeded fault that the tool's help names.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace race::stress {

struct ProgramIdentity {
  std::string build;                     // "sha256:" and 64 hex digits
  std::optional<std::string> tool;       // the tool's path, where it is known
  std::optional<std::string> tool_fault; // the line of its help that names a seeded fault

  friend bool operator==(const ProgramIdentity &, const ProgramIdentity &) = default;
};

// The SHA-256 digest of bytes, in lower-case hex.
std::string sha256_hex(std::string_view bytes);

// "sha256:" and the digest of the file's bytes. Throws std::system_error
// when it cannot be read.
std::string build_identity(const std::filesystem::path &program);

// The last line of a help text that speaks of a seeded fault ("Seeded
// fault: NAME, ..." or "This build has no seeded fault."); none when no line
// does.
std::optional<std::string> seeded_fault_line(std::string_view help);

// The seeded-fault line of the tool's --help (given 10 s); none when the
// tool cannot be run or names none.
std::optional<std::string> tool_fault_of(const std::filesystem::path &tool);

} // namespace race::stress
