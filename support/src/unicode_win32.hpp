// Text across the Win32 boundary: the system speaks UTF-16, the program
// UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace race::detail {

// Throws std::system_error for bytes that are not valid UTF-8: a command
// line or path must not be changed silently.
std::wstring utf16_from_utf8(std::string_view text);

// Unpaired surrogates (which the system allows in its strings) become U+FFFD.
std::string utf8_from_utf16(std::wstring_view text);

} // namespace race::detail
