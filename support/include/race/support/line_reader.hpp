// A buffered reader that splits a byte stream into lines.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace race {

// Where a LineReader gets its bytes: read(buffer) returns the number of bytes
// read, 0 at the end of the stream, and throws on failure.
using ByteSource = std::function<std::size_t(std::span<char>)>;

class LineReader {
public:
  static constexpr std::size_t default_buffer_size = 8192;

  // Throws std::invalid_argument for a buffer size of 0.
  explicit LineReader(ByteSource source, std::size_t buffer_size = default_buffer_size);

  enum class Result { line, end, error };

  // Reads the bytes up to and including the next line feed, or up to the end
  // of the stream where no line feed follows, into line (replacing its
  // content; the line feed is kept). Returns end when the stream has ended
  // and no byte was read, error when reading failed (the source threw, or
  // claimed more bytes than it was given); after an error the line is empty
  // and every later call fails too.
  [[nodiscard]] Result read_line(std::string &line);

  // Like read_line, but the line is a view of the reader's own storage, valid
  // until the next call: a line that lies whole in the buffer is not copied.
  [[nodiscard]] Result next_line(std::string_view &line);

private:
  enum class Fill { filled, ended, failed };

  Fill refill();

  ByteSource source_;
  std::vector<char> buffer_;
  // A line that runs over the end of the buffer, gathered across refills.
  std::string pending_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool failed_ = false;
};

// Removes a final line feed and then, if there was one, a carriage return
// before it. A line without a line feed keeps all its bytes.
std::string_view without_line_terminator(std::string_view line) noexcept;
void strip_line_terminator(std::string &line) noexcept;

} // namespace race
