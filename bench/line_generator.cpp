// A chatty listener: writes BYTES bytes of ~100-byte lines on standard
// output as fast as the pipe takes them, then exits.
//
//   line_generator BYTES
#include "line_text.hpp"

#include <race/support/stdio.hpp>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string_view>

namespace {

bool parse_size(std::string_view text, std::size_t &size) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  return error == std::errc() && end == text.data() + text.size();
}

} // namespace

int main(int argc, char **argv) {
  std::size_t total = 0;
  if (argc != 2 || !parse_size(argv[1], total)) {
    std::fputs("usage: line_generator BYTES\n", stderr);
    return 2;
  }
  try {
    race::bench::for_each_generated_block(total, race::write_stdout);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "line_generator: %s\n", error.what());
    return 1;
  }
  return 0;
}
