// The program's own standard streams as raw bytes: nothing is buffered, and
// no line feed is turned into CR LF on the way (as a text-mode stream would
// on Windows).
#pragma once

#include <string>
#include <string_view>

namespace race {

// Writes every byte to standard output / standard error. Throws
// std::system_error on failure.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

// Reads standard input to its end; empty when the program has none.
std::string read_stdin();

// True when standard output is a terminal (a console on Windows), where a
// line can be rewritten in place.
bool stdout_is_terminal() noexcept;

} // namespace race
