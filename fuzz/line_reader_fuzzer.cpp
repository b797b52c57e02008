// Arbitrary bytes read through a LineReader, with an arbitrary buffer size and
// arbitrary read sizes, come out as the same bytes split after each line feed;
// a failing read keeps the whole lines before it and drops the rest.
#include <race/support/line_reader.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// Aborts instead of returning a failure, because libFuzzer records an input as a finding when the
// process crashes.
void require(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

// Read sizes drawn from a small generator seeded by the input, so that each
// input replays the same chunking.
class ReadSizes {
public:
  // The low bit is forced on because these shifts and xors turn a zero state into zero again, and
  // every read would then be one byte long.
  explicit ReadSizes(std::uint32_t seed) : state_(seed | 1U) {}

  // Returns 1 to at_most and never 0, which a reader would take for the end of the stream. at_most
  // must not be 0, since it is the divisor.
  std::size_t next(std::size_t at_most) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % at_most;
  }

private:
  std::uint32_t state_;
};

struct Settings {
  std::size_t buffer_size;
  std::uint32_t seed;
  bool fails_at_end;
};

// Must equal the number of leading bytes that settings_from reads, as the stream starts right
// after them.
constexpr std::size_t settings_size = 3;

Settings settings_from(const std::uint8_t *data) {
  // Bytes from 128 up pick the reader's default size; the others give 1 to 64, so 0 gives 1, 63
  // gives 64 and 64 gives 1 again.
  const bool default_buffer = data[0] >= 128;
  return {default_buffer ? race::LineReader::default_buffer_size : std::size_t{1} + data[0] % 64,
          static_cast<std::uint32_t>(data[1]) << 8 | data[2], (data[2] & 1) != 0};
}

race::ByteSource source_of(std::string_view stream, const Settings &settings) {
  // The closure holds its own view and generator and changes both on each call, hence mutable. The
  // viewed bytes are not copied, so they must outlive the reader.
  return [stream, fails_at_end = settings.fails_at_end,
          sizes = ReadSizes(settings.seed)](std::span<char> buffer) mutable -> std::size_t {
    if (stream.empty()) {
      if (fails_at_end) {
        throw std::runtime_error("read failed");
      }
      return 0;
    }
    // The count is at least 1 while bytes remain, so a return of 0 means the end alone.
    const std::size_t count = std::min(sizes.next(buffer.size()), stream.size());
    std::memcpy(buffer.data(), stream.data(), count);
    stream.remove_prefix(count);
    return count;
  };
}

void check_line(const std::string &line) {
  // This finds the first line feed, so if it is also the last byte there is just one.
  const std::size_t line_feed = line.find('\n');
  require(!line.empty(), "a line has at least one byte");
  require(line_feed == std::string::npos || line_feed == line.size() - 1,
          "a line feed only ends a line");
  std::string stripped = line;
  race::strip_line_terminator(stripped);
  const std::string_view removed = std::string_view(line).substr(stripped.size());
  require(line.compare(0, stripped.size(), stripped) == 0, "stripping keeps the start");
  // The longer terminator is tested first because a line ending in "\r\n" also ends in '\n'. A
  // lone carriage return at the end must stay.
  require(removed == (line.ends_with("\r\n") ? "\r\n"
                      : line.ends_with('\n') ? "\n"
                                             : ""),
          "stripping removes exactly the terminator");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < settings_size) {
    return 0;
  }
  const Settings settings = settings_from(data);
  // libFuzzer hands over bytes; the reader reads them as a stream of chars.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const std::string_view stream(reinterpret_cast<const char *>(data) + settings_size,
                                size - settings_size);
  race::LineReader reader(source_of(stream, settings), settings.buffer_size);

  std::string read_back;
  std::string line;
  auto result = reader.read_line(line);
  while (result == race::LineReader::Result::line) {
    check_line(line);
    // Checked before appending, so it looks at the end of the previous line.
    require(read_back.empty() || read_back.back() == '\n', "only the last line lacks a line feed");
    read_back += line;
    result = reader.read_line(line);
  }
  require(line.empty(), "no bytes come with the end or a failure");

  if (settings.fails_at_end) {
    const std::size_t last_line_feed = stream.rfind('\n');
    // For "a\nb" with a failing end, "a\n" is expected and "b" is dropped; with no line feed at
    // all, nothing is expected.
    const std::string_view whole_lines =
        last_line_feed == std::string_view::npos ? "" : stream.substr(0, last_line_feed + 1);
    require(result == race::LineReader::Result::error, "a failing read is reported");
    require(read_back == whole_lines, "the whole lines before a failure come out");
  } else {
    require(result == race::LineReader::Result::end, "the end of the stream is reported");
    require(read_back == stream, "the lines re-assemble the stream");
  }
  return 0;
}
