// Counts, durations and times for people, and text from outside made safe
// to show on a terminal.
#include <race/stress/stress_text.hpp>
#include <race/support/text.hpp>

#include <array>
#include <cstdio>

namespace race::stress {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Broken-down UTC time, to the millisecond.
struct UtcTime {
  int year;
  unsigned month, day;
  long long hours, minutes, seconds, milliseconds;
};

// Rounds down instead of towards zero, so a time before 1970 still gets the right date and clock
// fields that are not negative: 1 ms before the epoch falls on day -1 and reads 1969-12-31
// 23:59:59.999.
UtcTime utc_time_of(system_clock::time_point time) {
  const auto since_epoch = std::chrono::floor<std::chrono::milliseconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(since_epoch);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<std::chrono::milliseconds> clock{since_epoch - day};
  return {static_cast<int>(date.year()),     static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()), clock.hours().count(),
          clock.minutes().count(),           clock.seconds().count(),
          clock.subseconds().count()};
}

std::string formatted_time(system_clock::time_point time, bool compact) {
  const UtcTime utc = utc_time_of(time);
  std::array<char, 64> text{};
  // One argument list serves both layouts, so they must take the same fields in the same order,
  // with conversions that match the types in UtcTime.
  std::snprintf(text.data(), text.size(),
                compact ? "%04d%02u%02uT%02lld%02lld%02lld.%03lldZ"
                        : "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                utc.year, utc.month, utc.day, utc.hours, utc.minutes, utc.seconds,
                utc.milliseconds);
  return text.data();
}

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
  // C0 and C1 are left out because they could only start overlong forms of ASCII; 80 to BF only
  // continue a sequence.
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 3;
  }
  // Leads from F5 up would encode values past U+10FFFF.
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 4;
  }
  return 0;
}

} // namespace

std::string format_count(std::uint64_t count) {
  std::string digits = std::to_string(count);
  // The index is signed so that a count under three digits starts below zero and skips the loop.
  // 1234567 gets spaces at 4 and then 1, giving "1 234 567"; 123 starts at 0 and stays whole.
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), 1, ' ');
  }
  return digits;
}

std::string format_duration(milliseconds duration) {
  // Without this, a zero duration would give an empty text, since append skips every zero part.
  if (duration <= milliseconds::zero()) {
    return "0s";
  }
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(duration);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(duration - hours);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration - hours - minutes);
  const auto rest = duration - hours - minutes - seconds;
  std::string text;
  // Zero parts vanish even in the middle: 3605000 ms becomes "1h5s".
  const auto append = [&text](long long count, std::string_view unit) {
    if (count != 0) {
      text += std::to_string(count);
      text += unit;
    }
  };
  append(hours.count(), "h");
  append(minutes.count(), "m");
  append(seconds.count(), "s");
  append(rest.count(), "ms");
  return text;
}

std::string utc_timestamp(system_clock::time_point time) { return formatted_time(time, false); }

std::string compact_utc_timestamp(system_clock::time_point time) {
  return formatted_time(time, true);
}

std::string escape_controls(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = sequence_length(byte);
    if (length == 1) {
      // Line feeds and tabs are escaped too, so the result stays on one line.
      if (byte < 0x20 || byte == 0x7F) {
        shown += hex_escape("\\x%02x", byte);
      } else {
        shown += static_cast<char>(byte);
      }
      ++at;
      continue;
    }
    const std::string_view sequence = text.substr(at, length);
    // Only the lead byte is escaped and passed over, so a readable character after a broken
    // sequence survives: E2 41 becomes "\xe2A". A sequence cut off by the end of the text comes
    // out of substr too short.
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
