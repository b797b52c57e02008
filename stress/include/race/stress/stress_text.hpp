// Text for people: counts, durations and times as the runner writes them,
// and text that came from outside (a tool's output, a summary's kinds and
// file names, a command line) on its way to a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace race::stress {

// "3 840": digits in groups of three.
std::string format_count(std::uint64_t count);

// A duration as one or more numbers with units, largest first, down to the
// millisecond, as parse_duration reads it back: "1m12s", "5m", "1h0m5s" is
// written "1h5s", "250ms"; "0s" for nothing.
std::string format_duration(std::chrono::milliseconds duration);

// "2026-12-15T10:34:12.123Z".
std::string utc_timestamp(std::chrono::system_clock::time_point time);

// "20261215T103412.123Z": the same without separators, as a file name takes
// it.
std::string compact_utc_timestamp(std::chrono::system_clock::time_point time);

// The text with every control character shown instead of obeyed: C0
// controls and DEL as \xNN, C1 controls as \u{NN}, and bytes that are not
// part of valid UTF-8 as \xNN; everything else unchanged. A terminal then
// shows what the text holds, and no escape sequence in it can retitle the
// window, clear the screen or move the cursor.
std::string escape_controls(std::string_view text);

} // namespace race::stress
