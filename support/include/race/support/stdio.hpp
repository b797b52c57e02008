// The program's own standard streams as raw bytes: nothing is buffered, and
// no line feed is turned into CR LF on the way (as a text-mode stream would
// on Windows).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace race {

// Writes every byte to standard output / standard error. Throws
// std::system_error on failure.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

// Reads standard input to its end; empty when the program has none.
std::string read_stdin();

// Where the program was started with standard input, output or error closed,
// puts the null device in its place, close-on-exec. Every descriptor that the
// program opens later then lands above them (a pipe end in the place of
// standard output would receive whatever the program prints), while a child
// that inherits the stream still finds it closed. Call it first in main,
// before any other thread runs. (Nothing to do on Windows, where new handles
// never take the place of a standard stream.)
void occupy_closed_standard_streams();

// True when standard output is a terminal (a console on Windows), where a
// line can be rewritten in place.
bool stdout_is_terminal() noexcept;

// The first bytes of standard input, up to the limit; the rest is read to its
// end and dropped, so that the writer never blocks and memory stays bounded.
struct StdinPrefix {
  std::string bytes;
  bool complete = true; // false when bytes beyond the limit were dropped
};
StdinPrefix read_stdin_prefix(std::size_t limit);

// Reads up to buffer.size() bytes of standard input; 0 at its end, or when
// the program has none. Throws std::system_error on failure.
std::size_t read_stdin_some(std::span<char> buffer);

// Makes a write to a pipe whose reader is gone fail with an error (which
// write_stdout and write_stderr throw) instead of ending the program, as
// SIGPIPE does on POSIX (a handler that the program installed for it is
// kept). Windows has no such signal: there the write fails anyway.
void ignore_broken_pipe_signal() noexcept;

} // namespace race
