// The platform-neutral part of os.hpp.
#include <race/os.hpp>

#include <string_view>
#include <vector>

namespace race {

std::string random_hex(std::size_t byte_count) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::vector<unsigned char> bytes(byte_count);
  fill_random(bytes.data(), bytes.size());
  std::string text;
  text.reserve(2 * byte_count);
  for (const unsigned char byte : bytes) {
    text += digits[byte >> 4U];
    text += digits[byte & 0xfU];
  }
  return text;
}

} // namespace race
