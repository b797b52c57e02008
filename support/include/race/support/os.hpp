// The program and its system: its process id, its environment, its
// executable, its arguments, random bytes, the processor time it used. os_posix.cpp and
// os_win32.cpp hold the platform code; text is UTF-8.
//
// Errors of the operating system are thrown as std::system_error whose what()
// is the system's description (race/system_error.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace race {

// Random bytes from the system's cryptographic source.
void fill_random(void *buffer, std::size_t size);

// Random bytes from the system's cryptographic source as lowercase hex
// digits, two per byte: a part of a name that nobody can guess.
std::string random_hex(std::size_t byte_count);

// True in the Windows build (for the few tests that only apply there).
bool platform_is_windows() noexcept;

// The program's own process id.
std::uint32_t current_process_id() noexcept;

// The value of an environment variable as UTF-8, if set.
std::optional<std::string> get_env(const std::string &name);

// Removes an environment variable from the program's environment, so that
// the children it starts from then on do not inherit it; nothing when it is
// not set. Not safe while another thread reads or changes the environment.
void unset_env(const std::string &name);

// The absolute path of the running program's executable.
std::filesystem::path current_executable_path();

// The program's arguments as UTF-8 (on Windows taken from the UTF-16 command
// line, not from the narrow argv).
std::vector<std::string> utf8_arguments(int argc, char **argv);

// The processor time, user and system, that this program has used so far in
// all its threads; its children's is not counted.
std::chrono::nanoseconds own_cpu_time() noexcept;

} // namespace race
