// The platform-neutral part of os.hpp.
#include "os_internal.hpp"

#include <race/support/os.hpp>

#include <string_view>
#include <vector>

namespace race {

void fill_random(void *buffer, std::size_t size) {
  auto *bytes = static_cast<unsigned char *>(buffer);
  // One call may fill only part of the buffer, or nothing, so this repeats until no bytes are
  // left.
  while (size > 0) {
    const std::size_t count = detail::fill_some_random(bytes, size);
    bytes += count;
    size -= count;
  }
}

std::string random_hex(std::size_t byte_count) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::vector<unsigned char> bytes(byte_count);
  fill_random(bytes.data(), bytes.size());
  std::string text;
  text.reserve(2 * byte_count);
  for (const unsigned char byte : bytes) {
    // The high four bits come first: 0x3f becomes "3f", two digits for each byte, leading zeros
    // kept.
    text += digits[byte >> 4U];
    text += digits[byte & 0xfU];
  }
  return text;
}

} // namespace race
