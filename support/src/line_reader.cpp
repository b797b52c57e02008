// Lines from a stream of bytes.
#include <race/support/line_reader.hpp>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace race {

// The bytes from begin_ up to end_ are read but not yet handed out. A size of zero is refused
// because the source would get an empty span, and its count of 0 would pass for the end of the
// stream.
LineReader::LineReader(ByteSource source, std::size_t buffer_size)
    : source_(std::move(source)), buffer_(buffer_size) {
  if (buffer_size == 0) {
    throw std::invalid_argument("LineReader needs a buffer of at least one byte");
  }
}

LineReader::Result LineReader::read_line(std::string &line) {
  std::string_view view;
  const Result result = next_line(view);
  line.assign(view);
  return result;
}

// The view keeps its line feed and points into buffer_ or pending_, so it holds only until the
// next call. A last line without a line feed still counts as a line; the call after it gives end.
LineReader::Result LineReader::next_line(std::string_view &line) {
  line = {};
  pending_.clear();
  while (true) {
    if (begin_ == end_) {
      const Fill fill = refill();
      if (fill == Fill::failed) {
        pending_.clear();
        return Result::error;
      }
      if (fill == Fill::ended) {
        line = pending_;
        return pending_.empty() ? Result::end : Result::line;
      }
    }
    const char *start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const auto *line_feed = static_cast<const char *>(std::memchr(start, '\n', available));
    // With "ab\ncd" unread, taken is 3 and "cd" stays for the next call, which moves it to
    // pending_ before refilling.
    const std::size_t taken =
        line_feed != nullptr ? static_cast<std::size_t>(line_feed - start) + 1 : available;
    begin_ += taken;
    if (line_feed != nullptr && pending_.empty()) {
      line = std::string_view(start, taken);
      return Result::line;
    }
    pending_.append(start, taken);
    if (line_feed != nullptr) {
      line = pending_;
      return Result::line;
    }
  }
}

LineReader::Fill LineReader::refill() {
  if (failed_) {
    return Fill::failed;
  }
  std::size_t count = 0;
  try {
    count = source_(std::span<char>(buffer_));
  } catch (...) {
    // Whatever the source throws, the stream cannot be trusted from here on:
    // later calls fail too rather than resume in the middle of a lost line.
    failed_ = true;
    return Fill::failed;
  }
  // A larger count would put end_ beyond the buffer.
  if (count > buffer_.size()) {
    failed_ = true;
    return Fill::failed;
  }
  begin_ = 0;
  end_ = count;
  return count == 0 ? Fill::ended : Fill::filled;
}

std::string_view without_line_terminator(std::string_view line) noexcept {
  if (!line.ends_with('\n')) {
    return line;
  }
  line.remove_suffix(1);
  // A carriage return goes only together with a line feed: "a\r\n" gives "a", but "a\r" stays
  // whole.
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return line;
}

void strip_line_terminator(std::string &line) noexcept {
  line.resize(without_line_terminator(line).size());
}

} // namespace race
