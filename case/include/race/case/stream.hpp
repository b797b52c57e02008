// The listener's output as the case sees it: `stream_log`, the text of every
// line read so far, shared between the case and the `stream_reader` thread.
#pragma once

#include <race/support/memory.hpp>
#include <race/support/process.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace race {

// A text of whole lines, each followed by one line feed, behind one lock.
// Like a lock that reports an earlier holder's failure, it refuses to be read
// once an append failed half-way.
class StreamLog {
public:
  // Told of each line once it has been appended, outside the lock, on the
  // appending thread; it must not throw.
  using LineWatch = std::function<void(std::string_view line)>;

  StreamLog() = default;
  explicit StreamLog(LineWatch watch) : watch_(std::move(watch)) {}

  // Appends the line and one line feed under one hold of the lock.
  void append_line(std::string_view line);

  // A copy of the whole text, taken under the lock. Fails the case when an
  // earlier append failed while holding the lock.
  std::string copy() const;

private:
  // The text's bytes, in a block that grows by moving pages rather than by
  // copying, so a long log is not held twice while it grows.
  class Bytes {
  public:
    // Appends the bytes and one terminator after them; appends nothing when
    // memory runs out.
    void append(std::string_view bytes, char terminator);
    std::string_view view() const noexcept { return {block_.data(), size_}; }

  private:
    void grow_to(std::size_t needed);

    GrowableBlock block_;
    std::size_t size_ = 0;
  };

  mutable std::mutex mutex_;
  Bytes text_;
  bool poisoned_ = false;
  LineWatch watch_;
};

// The body of the `stream_reader` thread: reads the listener's output line by
// line through an 8192-byte buffer and appends each line, without its line
// feed (and a carriage return before it), to the log. Ends at the end of the
// output, on a read error, or at the first line that is not valid UTF-8: that
// line is dropped, and its number said on standard error.
void stream_reader(std::shared_ptr<StreamLog> stream_log, Pipe output);

// A thread that works on one pipe end it owns. It can be joined within a
// grace period: a pipe that a grandchild keeps open would otherwise keep the
// thread, and the case, waiting for ever.
class PipeThread {
public:
  // Starts the thread. Throws std::system_error when it cannot be started.
  PipeThread(Pipe pipe, std::function<void(Pipe)> body);
  PipeThread(const PipeThread &) = delete;
  PipeThread &operator=(const PipeThread &) = delete;
  // Joins, cutting the pipe off at once if the thread still runs.
  ~PipeThread();

  // Waits until the deadline for the thread to end by itself, then cuts its
  // pipe off and joins. Returns false when it had to cut the pipe off.
  bool join(std::chrono::steady_clock::time_point deadline) noexcept;

private:
  struct Finish {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
  };
  PipeCanceller canceller_;
  std::shared_ptr<Finish> finish_;
  std::thread thread_;
};

// A body for PipeThread that reads a pipe to its end and drops the bytes, so
// that a child writing to it never blocks on a full pipe.
void discard_output(Pipe pipe);

} // namespace race
