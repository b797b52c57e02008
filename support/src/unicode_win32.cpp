// UTF-8 <-> UTF-16 through the system's converters.
#include "unicode_win32.hpp"

#include "platform_win32.hpp"

#include <climits>

namespace race::detail {

// Converts between UTF-8 and UTF-16 in two passes: a call without a buffer asks for the length,
// then a second fills a string of exactly that size. Lengths are passed explicitly, so no
// terminating NUL is counted.
std::wstring utf16_from_utf8(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  if (text.size() > INT_MAX) {
    throw_error(ERROR_ARITHMETIC_OVERFLOW);
  }
  const int length = static_cast<int>(text.size());
  const int wide_length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (wide_length == 0) {
    throw_last_error();
  }
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), wide_length);
  return wide;
}

std::string utf8_from_utf16(std::wstring_view text) {
  // The converter fails on a length of zero, so empty text is answered here.
  if (text.empty()) {
    return {};
  }
  // One UTF-16 unit gives at most three UTF-8 bytes, so this bound keeps narrow_length within int.
  if (text.size() > INT_MAX / 3) {
    throw_error(ERROR_ARITHMETIC_OVERFLOW);
  }
  const int length = static_cast<int>(text.size());
  const int narrow_length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(narrow_length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), narrow_length, nullptr,
                      nullptr);
  return narrow;
}

} // namespace race::detail
