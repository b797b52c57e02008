// Properties of the text functions on arbitrary bytes: validation and lossy
// decoding agree, the quoted form is one well-formed line that reads back to
// the decoded text, and the searches agree with a plain scan.
#include <race/support/text.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

void require(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

// Writes the shortest form for each range. For 0xE9 the top bits give 0xC0 | 3 and the low six
// give 0x80 | 0x29, so the bytes are C3 A9. Callers must not pass surrogates or values above
// U+10FFFF, which are not checked here.
void append_utf8(std::string &out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

std::optional<std::uint32_t> hex_digit_value(char digit) {
  if (digit >= '0' && digit <= '9') {
    return static_cast<std::uint32_t>(digit - '0');
  }
  if (digit >= 'a' && digit <= 'f') {
    return static_cast<std::uint32_t>(digit - 'a' + 10);
  }
  return std::nullopt;
}

// Reads a \u{hex} escape after its "\u" (lower-case digits, no leading zero,
// at most U+10FFFF); nullopt when it is malformed.
std::optional<std::uint32_t> read_code_point_escape(std::string_view &body) {
  // body is taken by reference: on success it is left just past the '}', where unquote goes on
  // reading.
  if (body.empty() || body.front() != '{') {
    return std::nullopt;
  }
  const std::size_t close = body.find('}');
  const std::string_view digits = body.substr(1, close == std::string_view::npos ? 0 : close - 1);
  if (close == std::string_view::npos || digits.empty() || digits.size() > 6 ||
      digits.front() == '0') {
    return std::nullopt;
  }
  std::uint32_t code_point = 0;
  for (const char digit : digits) {
    const auto value = hex_digit_value(digit);
    if (!value) {
      return std::nullopt;
    }
    // For "1f" this gives 1, then 1 * 16 + 15 = 31.
    code_point = code_point * 16 + *value;
  }
  body.remove_prefix(close + 1);
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::nullopt;
  }
  return code_point;
}

// The text that a quoted form stands for; nullopt when it is no quoted form.
std::optional<std::string> unquote(std::string_view quoted_text) {
  // The length test keeps a single '"' from passing as both the opening and the closing quote.
  if (quoted_text.size() < 2 || quoted_text.front() != '"' || quoted_text.back() != '"') {
    return std::nullopt;
  }
  std::string_view body = quoted_text.substr(1, quoted_text.size() - 2);
  std::string text;
  while (!body.empty()) {
    const char c = body.front();
    body.remove_prefix(1);
    // An inner quote is legal only after a backslash, and that case is consumed further down.
    if (c == '"') {
      return std::nullopt;
    }
    if (c != '\\') {
      text += c;
      continue;
    }
    // The backslash was the last character before the closing quote, so it really escapes that
    // quote and the form is not closed.
    if (body.empty()) {
      return std::nullopt;
    }
    const char kind = body.front();
    body.remove_prefix(1);
    switch (kind) {
    case '"':
    case '\\':
      text += kind;
      break;
    case 't':
      text += '\t';
      break;
    case 'n':
      text += '\n';
      break;
    case 'r':
      text += '\r';
      break;
    case '0':
      text += '\0';
      break;
    case 'u': {
      const auto code_point = read_code_point_escape(body);
      if (!code_point) {
        return std::nullopt;
      }
      append_utf8(text, *code_point);
      break;
    }
    // Unknown escapes are refused, so a new kind of escape in the quoted form needs a case here.
    default:
      return std::nullopt;
    }
  }
  return text;
}

bool has_raw_control_byte(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // without the cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::uint64_t plain_count(std::string_view text, std::string_view needle) {
  std::uint64_t count = 0;
  std::size_t at = 0;
  // The needle must not be empty: it would match without moving at, and the loop would not end.
  while (at + needle.size() <= text.size()) {
    if (std::memcmp(text.data() + at, needle.data(), needle.size()) == 0) {
      ++count;
      // Matches do not overlap, so "aa" occurs once in "aaa".
      at += needle.size();
    } else {
      ++at;
    }
  }
  return count;
}

std::uint64_t code_points(std::string_view valid_text) {
  std::uint64_t count = 0;
  for (const char c : valid_text) {
    // Counts every byte that is not a continuation byte (10xxxxxx), which is one for each
    // character in valid text.
    count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return count;
}

void check_decoding(std::string_view input, const std::string &decoded) {
  // Checks both directions: valid input must come through unchanged, and invalid input must be
  // altered.
  require(race::is_valid_utf8(input) == (decoded == input), "valid exactly when decoding keeps");
  require(race::is_valid_utf8(decoded), "decoded text is valid");
}

void check_quoted(std::string_view input, const std::string &decoded) {
  const std::string quoted_text = race::quoted(input);
  require(race::is_valid_utf8(quoted_text), "quoted form is valid");
  require(quoted_text.size() >= 2 && quoted_text.front() == '"' && quoted_text.back() == '"',
          "quoted form is between double quotes");
  require(!has_raw_control_byte(quoted_text), "quoted form has no raw control character");
  // An empty optional never equals a string, so a malformed quoted form fails here as well.
  require(unquote(quoted_text) == decoded, "quoted form reads back to the decoded text");
}

// The needle is a slice of the input chosen by its first bytes.
void check_search(std::string_view input) {
  if (input.size() < 2) {
    return;
  }
  const std::size_t start = static_cast<unsigned char>(input[0]) % input.size();
  // The length runs from 0 to all that is left. With 10 bytes, a first byte of 23 gives start 3,
  // and a second byte of 20 gives 20 % 8 = 4, so the needle is bytes 3 to 6.
  const std::size_t length = static_cast<unsigned char>(input[1]) % (input.size() - start + 1);
  const std::string_view needle = input.substr(start, length);
  const std::uint64_t count = race::count_occurrences(input, needle);
  require(race::contains(input, needle), "a slice of the text is found");
  require(race::contains(input, needle) == (count > 0), "contains agrees with count");
  if (needle.empty()) {
    // A text of n characters has n + 1 boundaries, so "ab" gives 3. Invalid input is counted after
    // decoding, with its replacement characters.
    require(count == code_points(race::decode_utf8_lossy(input)) + 1,
            "empty needle matches at each character boundary");
  } else {
    require(count == plain_count(input, needle), "count agrees with a plain scan");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // libFuzzer hands over bytes; the text functions read them as chars.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const std::string decoded = race::decode_utf8_lossy(input);
  check_decoding(input, decoded);
  check_quoted(input, decoded);
  check_search(input);
  return 0;
}
