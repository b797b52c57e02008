// Text functions over UTF-8: validation, lossy decoding, search and the
// quoted form in which the verdict shows the tool's outputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace race {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as UTF-8 text, each maximal invalid subpart replaced by U+FFFD,
// as the Unicode Standard recommends (the same result as, for instance,
// WHATWG's decoder).
std::string decode_utf8_lossy(std::string_view bytes);

// Exact, case-sensitive, byte-for-byte substring search.
bool contains(std::string_view text, std::string_view needle) noexcept;

// Occurrences of needle in text, scanning left to right and going on just
// behind the end of each match, so occurrences never overlap. An empty
// needle matches at every character boundary.
std::uint64_t count_occurrences(std::string_view text, std::string_view needle) noexcept;

// The text between two double quotes, with a backslash before each double
// quote and backslash; tab, line feed, carriage return and NUL written as
// \t, \n, \r and \0; characters that are not printable, and combining
// characters (Grapheme_Extend) written as \u{hex}; everything else unchanged.
// Invalid UTF-8 is shown as U+FFFD.
std::string quoted(std::string_view text);

} // namespace race
