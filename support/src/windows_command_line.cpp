// The Windows command line, as a pure function on UTF-8 (see
// windows_command_line.hpp).
#include "windows_command_line.hpp"

namespace race::detail {

namespace {

// Joins a program and its arguments into one line, holding back each run of backslashes until the
// character after it shows whether they must be doubled.
void append_argument(std::string &line, std::string_view argument) {
  const bool quote = argument.empty() || argument.find_first_of(" \t\n\v") != std::string::npos;
  if (quote) {
    line += '"';
  }
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, one backslash becomes three: two for itself, one to escape the quote.
    line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(quote ? 2 * backslashes : backslashes, '\\');
  if (quote) {
    line += '"';
  }
}

} // namespace

std::string windows_command_line(std::string_view program, const std::vector<std::string> &args) {
  std::string line = "\"";
  line.append(program);
  line += '"';
  for (const std::string &argument : args) {
    line += ' ';
    append_argument(line, argument);
  }
  return line;
}

} // namespace race::detail
