#include <race/line_reader.hpp>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace race {

LineReader::LineReader(ByteSource source, std::size_t buffer_size)
    : source_(std::move(source)), buffer_(buffer_size) {
  if (buffer_size == 0) {
    throw std::invalid_argument("LineReader needs a buffer of at least one byte");
  }
}

LineReader::Result LineReader::read_line(std::string &line) {
  line.clear();
  while (true) {
    if (begin_ == end_) {
      const Fill fill = refill();
      if (fill == Fill::failed) {
        line.clear();
        return Result::error;
      }
      if (fill == Fill::ended) {
        return line.empty() ? Result::end : Result::line;
      }
    }
    const char *start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const auto *line_feed = static_cast<const char *>(std::memchr(start, '\n', available));
    const std::size_t taken =
        line_feed != nullptr ? static_cast<std::size_t>(line_feed - start) + 1 : available;
    line.append(start, taken);
    begin_ += taken;
    if (line_feed != nullptr) {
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
  if (count > buffer_.size()) {
    failed_ = true;
    return Fill::failed;
  }
  begin_ = 0;
  end_ = count;
  return count == 0 ? Fill::ended : Fill::filled;
}

void strip_line_terminator(std::string &line) noexcept {
  if (line.empty() || line.back() != '\n') {
    return;
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
}

} // namespace race
