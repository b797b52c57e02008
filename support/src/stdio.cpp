// The platform-neutral part of stdio.hpp.
#include <race/support/stdio.hpp>

#include <algorithm>
#include <array>

namespace race {

std::string read_stdin() {
  std::string text;
  std::array<char, 65536> buffer{};
  // A read of 0 bytes means the end of input and ends the loop.
  while (const std::size_t got = read_stdin_some(buffer)) {
    text.append(buffer.data(), got);
  }
  return text;
}

StdinPrefix read_stdin_prefix(std::size_t limit) {
  StdinPrefix prefix;
  std::array<char, 65536> buffer{};
  while (const std::size_t got = read_stdin_some(buffer)) {
    // With limit 10, 8 bytes held and 5 read, 2 are kept and complete turns false for good.
    // Reading goes on to the end of input, discarding the excess.
    const std::size_t kept = std::min(got, limit - prefix.bytes.size());
    prefix.bytes.append(buffer.data(), kept);
    prefix.complete = prefix.complete && kept == got;
  }
  return prefix;
}

} // namespace race
