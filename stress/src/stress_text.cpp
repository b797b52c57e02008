// Text from outside, made safe to show on a terminal.
#include <race/stress/stress_text.hpp>
#include <race/support/text.hpp>

#include <array>
#include <cstdio>

namespace race::stress {
namespace {

std::string hex_escape(const char *format, unsigned value) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), format, value);
  return text.data();
}

// The length of the UTF-8 sequence that a lead byte starts; 0 for a byte
// that starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 4;
  }
  return 0;
}

} // namespace

std::string escape_controls(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = sequence_length(byte);
    if (length == 1) {
      if (byte < 0x20 || byte == 0x7F) {
        shown += hex_escape("\\x%02x", byte);
      } else {
        shown += static_cast<char>(byte);
      }
      ++at;
      continue;
    }
    const std::string_view sequence = text.substr(at, length);
    if (length == 0 || sequence.size() < length || !race::is_valid_utf8(sequence)) {
      shown += hex_escape("\\x%02x", byte);
      ++at;
      continue;
    }
    // U+0080 to U+009F: C2 80 to C2 9F.
    const auto second = static_cast<unsigned char>(sequence[1]);
    if (byte == 0xC2 && second <= 0x9F) {
      shown += hex_escape("\\u{%x}", second);
    } else {
      shown += sequence;
    }
    at += length;
  }
  return shown;
}

} // namespace race::stress
