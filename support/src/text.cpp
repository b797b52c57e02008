// Text: UTF-8 characters, quoting for messages, and counting.
#include <race/support/text.hpp>

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace race {

namespace {

constexpr std::string_view encoded_replacement_character = "\xEF\xBF\xBD";

unsigned char byte_at(std::string_view bytes, std::size_t index) noexcept {
  return static_cast<unsigned char>(bytes[index]);
}

// The length of the leading run of ASCII bytes. Whole machine words are
// checked first: a line of a chatty listener is mostly ASCII, and every line
// goes through here.
std::size_t ascii_prefix_length(std::string_view bytes) noexcept {
  constexpr std::uint64_t high_bits = 0x8080808080808080;
  std::size_t length = 0;
  for (; length + sizeof(std::uint64_t) <= bytes.size(); length += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + length, sizeof word);
    if ((word & high_bits) != 0) {
      break;
    }
  }
  while (length < bytes.size() && byte_at(bytes, length) < 0x80) {
    ++length;
  }
  return length;
}

// The first character of some bytes. A well-formed sequence gives its code
// point; an ill-formed one gives the length of its maximal subpart, the
// longest start of a well-formed sequence (at least one byte), which a lossy
// decoder replaces by one U+FFFD.
struct Character {
  char32_t code_point;
  std::size_t length;
  bool well_formed;
};

Character ill_formed(std::size_t length) noexcept { return {0xFFFD, length, false}; }

// Well-formed UTF-8 as the Unicode Standard tabulates it: the lead byte fixes
// the length, and the range of the second byte excludes overlong forms,
// surrogates and code points above U+10FFFF.
Character first_character(std::string_view bytes) noexcept {
  const unsigned char lead = byte_at(bytes, 0);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t length = 0;
  char32_t code_point = 0;
  unsigned char lowest = 0x80;
  unsigned char highest = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0FU;
    lowest = lead == 0xE0 ? 0xA0 : 0x80;
    highest = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07U;
    lowest = lead == 0xF0 ? 0x90 : 0x80;
    highest = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return ill_formed(1);
  }
  for (std::size_t index = 1; index < length; ++index) {
    if (index == bytes.size()) {
      return ill_formed(index);
    }
    const unsigned char next = byte_at(bytes, index);
    if (next < lowest || next > highest) {
      return ill_formed(index);
    }
    code_point = (code_point << 6) | (next & 0x3FU);
    lowest = 0x80;
    highest = 0xBF;
  }
  return {code_point, length, true};
}

// Characters of the text, an ill-formed subpart counting as one.
std::uint64_t count_characters(std::string_view text) noexcept {
  std::uint64_t count = 0;
  while (!text.empty()) {
    const std::size_t ascii = ascii_prefix_length(text);
    count += ascii;
    text.remove_prefix(ascii);
    if (!text.empty()) {
      ++count;
      text.remove_prefix(first_character(text).length);
    }
  }
  return count;
}

bool is_printable(char32_t code_point) noexcept {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(code_point))) {
  case UTF8PROC_CATEGORY_CC:
  case UTF8PROC_CATEGORY_CF:
  case UTF8PROC_CATEGORY_CS:
  case UTF8PROC_CATEGORY_CO:
  case UTF8PROC_CATEGORY_CN:
  case UTF8PROC_CATEGORY_ZL:
  case UTF8PROC_CATEGORY_ZP:
    return false;
  case UTF8PROC_CATEGORY_ZS:
    return code_point == U' ';
  default:
    return true;
  }
}

// Grapheme_Extend, which starts at U+0300. The grapheme break class Extend
// that the table gives is Grapheme_Extend plus the emoji skin-tone modifiers;
// those are ordinary symbols that stay readable.
bool is_combining(char32_t code_point) noexcept {
  constexpr char32_t first_emoji_modifier = 0x1F3FB;
  constexpr char32_t last_emoji_modifier = 0x1F3FF;
  const auto *property = utf8proc_get_property(static_cast<utf8proc_int32_t>(code_point));
  return property->boundclass == UTF8PROC_BOUNDCLASS_EXTEND &&
         !(code_point >= first_emoji_modifier && code_point <= last_emoji_modifier);
}

void append_code_point_escape(std::string &out, char32_t code_point) {
  std::array<char, 8> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(),
                                    static_cast<std::uint32_t>(code_point), 16);
  out += "\\u{";
  out.append(digits.data(), result.ptr);
  out += '}';
}

void append_quoted_character(std::string &out, const Character &character,
                             std::string_view encoded) {
  switch (character.code_point) {
  case U'"':
    out += "\\\"";
    return;
  case U'\\':
    out += "\\\\";
    return;
  case U'\t':
    out += "\\t";
    return;
  case U'\n':
    out += "\\n";
    return;
  case U'\r':
    out += "\\r";
    return;
  case U'\0':
    out += "\\0";
    return;
  default:
    break;
  }
  if (!is_printable(character.code_point) || is_combining(character.code_point)) {
    append_code_point_escape(out, character.code_point);
  } else {
    out += encoded;
  }
}

// The length of the leading run of printable ASCII that the quoted form
// keeps as it is.
std::size_t plain_ascii_prefix_length(std::string_view text) noexcept {
  const auto is_plain = [](char c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; };
  return static_cast<std::size_t>(std::find_if_not(text.begin(), text.end(), is_plain) -
                                  text.begin());
}

std::string quote_valid_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const std::size_t plain = plain_ascii_prefix_length(text);
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) {
      break;
    }
    const Character character = first_character(text);
    append_quoted_character(out, character, text.substr(0, character.length));
    text.remove_prefix(character.length);
  }
  out += '"';
  return out;
}

} // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  while (true) {
    bytes.remove_prefix(ascii_prefix_length(bytes));
    if (bytes.empty()) {
      return true;
    }
    const Character character = first_character(bytes);
    if (!character.well_formed) {
      return false;
    }
    bytes.remove_prefix(character.length);
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t ascii = ascii_prefix_length(bytes);
    text.append(bytes.substr(0, ascii));
    bytes.remove_prefix(ascii);
    if (bytes.empty()) {
      break;
    }
    const Character character = first_character(bytes);
    text.append(character.well_formed ? bytes.substr(0, character.length)
                                      : encoded_replacement_character);
    bytes.remove_prefix(character.length);
  }
  return text;
}

bool contains(std::string_view text, std::string_view needle) noexcept {
  return text.find(needle) != std::string_view::npos;
}

std::uint64_t count_occurrences(std::string_view text, std::string_view needle) noexcept {
  if (needle.empty()) {
    return count_characters(text) + 1;
  }
  // string_view::find looks for the needle's first byte with memchr, so a
  // long text is scanned at memory speed.
  std::uint64_t count = 0;
  for (auto match = text.find(needle); match != std::string_view::npos;
       match = text.find(needle, match + needle.size())) {
    ++count;
  }
  return count;
}

std::string quoted(std::string_view text) {
  if (is_valid_utf8(text)) {
    return quote_valid_text(text);
  }
  return quote_valid_text(decode_utf8_lossy(text));
}

} // namespace race
