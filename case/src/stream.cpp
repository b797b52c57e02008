// The stream listener's log and the threads that read a child's output.
#include <race/case/failure.hpp>
#include <race/case/stream.hpp>
#include <race/support/line_reader.hpp>
#include <race/support/stdio.hpp>
#include <race/support/text.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace race {

// Collects a child's output lines in a log that one thread fills while others copy it. PipeThread
// runs a body such as stream_reader on its own thread; that body reads the pipe line by line and
// hands each valid line to append_line, and copy returns a snapshot under the same mutex. An
// append that throws poisons the log, and later calls to append_line or copy throw too. The thread
// and its owner share a Finish, through which join learns that the body has ended.
void StreamLog::append_line(std::string_view line) {
  {
    const std::lock_guard lock(mutex_);
    if (poisoned_) {
      throw CaseFailure(unexpected_error_message("stream_log lock poisoned by a failed holder"));
    }
    try {
      text_.append(line, '\n');
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  // Called with the lock released, so a slow watch does not hold up copy() and a watch that calls
  // copy() does not deadlock.
  if (watch_) {
    watch_(line);
  }
}

std::string StreamLog::copy() const {
  const std::lock_guard lock(mutex_);
  if (poisoned_) {
    throw CaseFailure(unexpected_error_message("stream_log lock poisoned by a failed holder"));
  }
  return std::string(text_.view());
}

void StreamLog::Bytes::grow_to(std::size_t needed) {
  constexpr std::size_t smallest = 4096;
  const std::size_t capacity = block_.capacity();
  // Doubling keeps repeated appends cheap: capacity 4096 and needed 5000 give 8192. Past half the
  // range 2 * capacity would wrap, so needed stands in.
  const std::size_t doubled =
      capacity <= std::numeric_limits<std::size_t>::max() / 2 ? 2 * capacity : needed;
  block_.grow_to(std::max({needed, doubled, smallest}));
}

void StreamLog::Bytes::append(std::string_view bytes, char terminator) {
  const std::size_t added = bytes.size() + 1;
  // Compared by subtraction because size_ + added could itself wrap.
  if (added > std::numeric_limits<std::size_t>::max() - size_) {
    throw std::length_error("stream_log is full");
  }
  if (added > block_.capacity() - size_) {
    grow_to(size_ + added);
  }
  bytes.copy(block_.data() + size_, bytes.size());
  block_.data()[size_ + bytes.size()] = terminator;
  // Moved last, so a growth that throws leaves the old text as it was.
  size_ += added;
}

namespace {

// Without this word, a message that the listener did print would be
// reported lost with no hint of why.
void report_invalid_line(std::uint64_t number) noexcept {
  try {
    write_stderr("the stream listener printed a line that is not valid UTF-8 (line " +
                 std::to_string(number) + "); its output after it was not read\n");
  } catch (...) {
    // Nowhere to say it: the verdict stands without the word.
  }
}

} // namespace

void stream_reader(std::shared_ptr<StreamLog> stream_log, Pipe output) {
  LineReader reader([&output](std::span<char> buffer) { return output.read(buffer); });
  std::string_view line;
  std::uint64_t number = 0;
  while (reader.next_line(line) == LineReader::Result::line) {
    ++number;
    if (!is_valid_utf8(line)) {
      report_invalid_line(number);
      break;
    }
    stream_log->append_line(without_line_terminator(line));
  }
  output.close();
  stream_log.reset();
}

PipeThread::PipeThread(Pipe pipe, std::function<void(Pipe)> body)
    : canceller_(pipe.canceller()), finish_(std::make_shared<Finish>()) {
  thread_ =
      std::thread([finish = finish_, body = std::move(body), pipe = std::move(pipe)]() mutable {
        // An exception that left the thread function would end the whole program.
        try {
          body(std::move(pipe));
        } catch (...) {
          // How the thread ended is not the case's business; its owner only joins.
        }
        const std::lock_guard lock(finish->mutex);
        finish->done = true;
        finish->done_changed.notify_all();
      });
}

PipeThread::~PipeThread() { join(std::chrono::steady_clock::now()); }

// True means the body ended by the deadline or was joined before; otherwise the pipe is cancelled
// first, so that a blocked read does not hold the join.
bool PipeThread::join(std::chrono::steady_clock::time_point deadline) noexcept {
  if (!thread_.joinable()) {
    return true;
  }
  bool ended_by_itself = false;
  {
    // The lock must be gone before thread_.join(): the thread needs this mutex to set done.
    std::unique_lock lock(finish_->mutex);
    ended_by_itself =
        finish_->done_changed.wait_until(lock, deadline, [&] { return finish_->done; });
  }
  if (!ended_by_itself) {
    canceller_.cancel();
  }
  thread_.join();
  return ended_by_itself;
}

void discard_output(Pipe pipe) {
  std::array<char, 8192> buffer{};
  while (pipe.read(buffer) != 0) {
  }
}

} // namespace race
