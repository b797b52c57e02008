// The line reader.
#include <race/support/line_reader.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace race::testing {
namespace {

using namespace std::literals;

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

// A source that hands out the bytes at most chunk bytes per read, then ends
// the stream.
ByteSource source_of(std::string bytes, std::size_t chunk = unlimited) {
  return [bytes = std::move(bytes), chunk,
          offset = std::size_t{0}](std::span<char> buffer) mutable -> std::size_t {
    const std::size_t count = std::min({buffer.size(), chunk, bytes.size() - offset});
    std::memcpy(buffer.data(), bytes.data() + offset, count);
    offset += count;
    return count;
  };
}

// A source whose reads give the pieces in turn, calling fail in place of each
// missing piece, and end the stream after the last.
ByteSource scripted_source(std::vector<std::optional<std::string>> pieces,
                           std::function<void()> fail) {
  return [pieces = std::move(pieces), fail = std::move(fail),
          next = std::size_t{0}](std::span<char> buffer) mutable -> std::size_t {
    if (next == pieces.size()) {
      return 0;
    }
    const auto &piece = pieces[next++];
    if (!piece) {
      fail();
    }
    std::memcpy(buffer.data(), piece->data(), piece->size());
    return piece->size();
  };
}

struct ReadOutcome {
  std::vector<std::string> lines;
  LineReader::Result last = LineReader::Result::line;
  std::string last_line;
};

ReadOutcome read_all(LineReader &reader) {
  ReadOutcome outcome;
  std::string line = "stale content";
  while ((outcome.last = reader.read_line(line)) == LineReader::Result::line) {
    outcome.lines.push_back(line);
  }
  outcome.last_line = line;
  return outcome;
}

std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const auto &line : lines) {
    text += line;
  }
  return text;
}

struct LineCase {
  const char *name;
  std::string_view input;
  std::vector<std::string> stripped;
};

void PrintTo(const LineCase &c, std::ostream *out) { *out << c.name; }

struct ReaderSetup {
  std::size_t buffer_size;
  std::size_t chunk;
};

class LineSplitTest : public ::testing::TestWithParam<LineCase> {};

// Every line comes out whole with its terminator, however the bytes arrive
// and however small the buffer; stripping then applies the CR LF rules.
TEST_P(LineSplitTest, SplitsAndStripsLines) {
  const LineCase &c = GetParam();
  const std::array<ReaderSetup, 4> setups = {{{LineReader::default_buffer_size, unlimited},
                                              {LineReader::default_buffer_size, 1},
                                              {3, unlimited},
                                              {1, 1}}};
  for (const auto &setup : setups) {
    SCOPED_TRACE(::testing::Message()
                 << "buffer " << setup.buffer_size << ", chunk " << setup.chunk);
    LineReader reader(source_of(std::string(c.input), setup.chunk), setup.buffer_size);
    ReadOutcome outcome = read_all(reader);
    EXPECT_EQ(outcome.last, LineReader::Result::end);
    EXPECT_EQ(outcome.last_line, "");
    EXPECT_EQ(joined(outcome.lines), c.input);
    for (auto &line : outcome.lines) {
      strip_line_terminator(line);
    }
    EXPECT_EQ(outcome.lines, c.stripped);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LineSplitTest,
    ::testing::Values(LineCase{"CrLfThenLf", "one\r\ntwo\n", {"one", "two"}},
                      LineCase{"LastLineWithoutLf", "one\nlast", {"one", "last"}},
                      LineCase{"LastLineEndsInCr", "one\nlast\r", {"one", "last\r"}},
                      LineCase{"TwoCrsBeforeLf", "a\r\r\nb\n", {"a\r", "b"}},
                      LineCase{"CrInsideLine", "a\rb\r\n", {"a\rb"}},
                      LineCase{"CrAfterLf", "a\n\rb\n", {"a", "\rb"}},
                      LineCase{"LoneCr", "\r", {"\r"}},
                      LineCase{"EmptyLines", "\n\r\n\nx\n", {"", "", "", "x"}},
                      LineCase{"NulAndInvalidUtf8Pass", "a\0\xFF\n"sv, {"a\0\xFF"s}},
                      LineCase{"EmptyStream", "", {}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// A line several times the default buffer comes out in one piece.
TEST(LineReaderTest, ReadsLineLongerThanBuffer) {
  std::string long_line;
  for (std::size_t i = 0; long_line.size() < 3 * LineReader::default_buffer_size + 17; ++i) {
    long_line += "chunk " + std::to_string(i) + " ";
  }
  long_line += '\n';
  LineReader reader(source_of(long_line + "short"));
  const ReadOutcome outcome = read_all(reader);
  ASSERT_EQ(outcome.lines.size(), 2U);
  EXPECT_EQ(outcome.lines[0], long_line);
  EXPECT_EQ(outcome.lines[1], "short");
  EXPECT_EQ(outcome.last, LineReader::Result::end);
}

// A failing read ends the reader: the lines before it stay, the unfinished
// line is dropped, and the reader does not resume even when the source would
// go on.
TEST(LineReaderTest, FailsWhenSourceThrowsMidLine) {
  const std::array<std::function<void()>, 2> failures = {
      [] { throw std::runtime_error("read failed"); }, [] { throw 5; }};
  for (const auto &fail : failures) {
    LineReader reader(scripted_source({"first\nsec", std::nullopt, "ond\nthird\n"}, fail));
    const ReadOutcome outcome = read_all(reader);
    EXPECT_EQ(outcome.lines, std::vector<std::string>{"first\n"});
    EXPECT_EQ(outcome.last, LineReader::Result::error);
    EXPECT_EQ(outcome.last_line, "");
    std::string line;
    EXPECT_EQ(reader.read_line(line), LineReader::Result::error);
  }
}

// The end of the stream is reported again on each later call.
TEST(LineReaderTest, ReportsEndRepeatedly) {
  LineReader reader(source_of("x"));
  std::string line = "stale";
  EXPECT_EQ(reader.read_line(line), LineReader::Result::line);
  EXPECT_EQ(line, "x");
  EXPECT_EQ(reader.read_line(line), LineReader::Result::end);
  EXPECT_EQ(line, "");
  EXPECT_EQ(reader.read_line(line), LineReader::Result::end);
}

// A source that claims more bytes than the buffer holds is a failed read,
// not a reason to read past the buffer.
TEST(LineReaderTest, FailsWhenSourceOverstatesCount) {
  LineReader reader([](std::span<char> buffer) { return buffer.size() + 1; }, 16);
  std::string line;
  EXPECT_EQ(reader.read_line(line), LineReader::Result::error);
}

// next_line hands out views: of the buffer for a line that lies whole in it,
// of gathered bytes for one that runs over its end or ends the stream.
TEST(LineReaderTest, NextLineViewsEachKindOfLine) {
  LineReader reader(source_of("0123456789\nab\ncd"), 8);
  std::string_view line;
  const std::array<std::string_view, 3> expected = {"0123456789\n", "ab\n", "cd"};
  for (const std::string_view want : expected) {
    ASSERT_EQ(reader.next_line(line), LineReader::Result::line);
    EXPECT_EQ(line, want);
  }
  EXPECT_EQ(reader.next_line(line), LineReader::Result::end);
  EXPECT_EQ(line, "");
}

TEST(LineReaderTest, RejectsEmptyBuffer) {
  EXPECT_THROW(LineReader(source_of("x"), 0), std::invalid_argument);
}

} // namespace
} // namespace race::testing
