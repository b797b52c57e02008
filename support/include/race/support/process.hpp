// Child processes: one interface, with a POSIX and a Win32 implementation
// (pipe_*, process_start_*, process_wait_* and output_drain_*.cpp, for
// posix and win32). Nothing outside those files knows which platform it runs
// on.
//
// Lifecycle of a child, modelled on a command's lifecycle in Go's os/exec:
// describe it (Command), start it (Child::start), take the program's pipe
// ends, optionally write its input, then wait for it (wait, try_wait,
// wait_with_output) or end it (kill). Releasing a Child only closes the
// handles it still holds: it neither stops nor waits for the process.
//
// Every child runs in a process group (POSIX) or Job Object (Windows) of its
// own, so that kill() ends the child together with everything it started.
//
// One thread at a time uses a Child, except that kill() and interrupt() may
// be called from another thread while one waits for the child (wait,
// wait_with_output): a signal never reaches a process that took over the
// child's id after the reap.
//
// Errors of the operating system are thrown as std::system_error whose what()
// is the system's description of the error (see describe_system_error).
#pragma once

#include <race/support/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace race {

// How one standard stream of a child is connected.
enum class Stdio {
  inherit, // the program's own stream (none if the program has none)
  null,    // the null device
  pipe,    // a new pipe; the program keeps the other end
};

// Environment variables as (name, value) pairs, in order.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// A description of a command to run. Text is UTF-8 throughout; on Windows it
// crosses the system boundary as UTF-16.
struct Command {
  std::string program; // run directly: no shell and no search of PATH
  std::vector<std::string> args;
  // Set on top of the inherited environment, in order; a later setting
  // replaces an earlier or inherited one of the same name (names compare
  // without regard to case on Windows).
  EnvList env;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // Start the child in a process group (POSIX) or Job Object (Windows) of its
  // own, which kill() ends as a whole. Without one, the child stays in its
  // parent's group or job, and ends when that is killed.
  bool new_process_group = true;

  explicit Command(std::string program_path) : program(std::move(program_path)) {}
  Command &arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
  Command &set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command &set_stdio(Stdio in, Stdio out, Stdio err) {
    stdin_mode = in;
    stdout_mode = out;
    stderr_mode = err;
    return *this;
  }
};

// A program and its arguments as one line for people to read (not how a
// child receives them): an argument that is empty or holds a blank, a quote
// or a control character is shown quoted (a Windows path's backslashes
// alone are not).
std::string command_line_text(const std::string &program, const std::vector<std::string> &args);

// Thrown by Pipe::read when cancel() of a PipeCanceller woke the reader.
class ReadCancelled : public std::runtime_error {
public:
  ReadCancelled() : std::runtime_error("read cancelled") {}
};

namespace detail {
struct PipeState;
struct ChildState;
struct SystemChild;
class OutputDrain;
} // namespace detail

// Wakes a reader blocked in Pipe::read on another thread. Copies share one
// pipe; cancel() is sticky: every later read of that pipe is cancelled too.
class PipeCanceller {
public:
  void cancel() noexcept;

private:
  friend class Pipe;
  explicit PipeCanceller(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PipeState> state_;
};

// The program's end of a pipe to or from a child. Move-only; closes on
// release.
class Pipe {
public:
  Pipe() = default;
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  Pipe(Pipe &&) noexcept = default;
  // Closes the pipe this one held, even while a PipeCanceller of it lives.
  Pipe &operator=(Pipe &&other) noexcept;
  ~Pipe();

  // Reads up to buffer.size() bytes, blocking until at least one byte is
  // there. Returns 0 at end of file (all write ends closed). Throws
  // std::system_error on failure and ReadCancelled after cancel().
  std::size_t read(std::span<char> buffer);

  // Writes every byte, in as many writes as it takes; retries interrupted
  // writes. Throws std::system_error on failure (a reader that is gone
  // included).
  void write_all(std::string_view bytes);

  // Reads to end of file.
  std::string read_to_end();

  PipeCanceller canceller() const;
  void close() noexcept;

private:
  friend struct detail::ChildState; // keeps a new child's pipe ends
  friend class detail::OutputDrain; // reads both output pipes in one loop
  explicit Pipe(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PipeState> state_;
};

// What a non-blocking exit check found.
struct ExitCheck {
  enum class Outcome { exited, running, error };
  Outcome outcome = Outcome::running;
  int exit_code = -1;    // when exited: the code, or -1 where there is none
  std::error_code error; // when error
};

// How much of each output wait_with_output keeps: the first `head` bytes and
// the last `tail` bytes. What comes between is still read, so that the child
// never stalls on a full pipe, but only counted: the memory that a wait holds
// stays bounded however much the child prints.
struct OutputCap {
  std::size_t head = 0;
  std::size_t tail = 0;
};

// What a cap left out of one output: `count` bytes that came after its first
// `at` bytes. Nothing was left out when count is 0.
struct OutputCut {
  std::uint64_t at = 0;
  std::uint64_t count = 0;
};

// The result of wait_with_output.
struct Output {
  std::string out;                // bytes of standard output (empty when not piped)
  std::string err;                // bytes of standard error (empty when not piped)
  OutputCut out_cut;              // under a cap: what out lacks between its head and tail
  OutputCut err_cut;              // likewise for err
  int exit_code = -1;             // the exit code, or -1 where the platform reports none
  int signal = 0;                 // POSIX: the signal that ended the child; 0 when it exited
  bool timed_out = false;         // the limit passed: the child was killed and reaped
  bool output_incomplete = false; // readers were cut off after the exit
};

// Pauses and resumes a started child, together with its process group or
// job, from any thread, for as long as the child has not been reaped;
// afterwards both do nothing. Copies share the child. POSIX: SIGSTOP and
// SIGCONT to the group (or the child alone, without a group of its own);
// Windows: every thread of every process in the child's job (or of the
// child alone) suspended, and the same threads resumed. Pauses do not nest:
// one resume() ends a pause however many pause() calls made it. Child::kill
// and Child::interrupt end a pause too, so that a paused child can end.
class PauseControl {
public:
  // Throws std::system_error when the system refuses.
  void pause();
  void resume();

private:
  friend class Child;
  explicit PauseControl(std::shared_ptr<detail::SystemChild> child) : child_(std::move(child)) {}
  std::shared_ptr<detail::SystemChild> child_;
};

// How long wait_with_output reads on after the exit unless told otherwise.
inline constexpr std::chrono::milliseconds default_pipe_grace{2000};

// A started child process.
class Child {
public:
  // Starts the command. Throws std::system_error when it cannot be started
  // (missing or not executable program, system refusal); no process exists
  // then.
  static Child start(const Command &command);

  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  Child(Child &&other) noexcept;
  Child &operator=(Child &&other) noexcept;
  // Closes handles only: the process keeps running. (On Windows, once the
  // process has exited, what it left in its Job Object is ended with the
  // job.)
  ~Child();

  // The program's pipe ends, for streams made with Stdio::pipe; each can be
  // taken once, afterwards (or when not piped) an empty optional.
  std::optional<Pipe> take_stdin();
  std::optional<Pipe> take_stdout();
  std::optional<Pipe> take_stderr();

  std::uint32_t id() const noexcept;

  // What pauses and resumes the child from another thread (see PauseControl).
  PauseControl pause_control() const;

  // Non-blocking: has the child exited? An exited child is not reaped by
  // this check, so kill() still reaches what it left running.
  ExitCheck try_wait() noexcept;

  // Blocks until the child has exited and reaps it; returns its exit code, or
  // -1 where there is none. Throws std::system_error on failure.
  int wait();

  // Once reaped: the signal that ended the child (POSIX), or 0 when it
  // exited by itself (always on Windows).
  int termination_signal() const noexcept;

  // Forcibly ends the child and everything in its process group or job (when
  // it has one of its own, see Command::new_process_group). Succeeds when the
  // child has already exited; does nothing once it was reaped. Throws std::system_error on
  // failure.
  void kill();

  // Asks the child to end, as an interruption would: SIGTERM on POSIX, a
  // Ctrl-Break event on Windows (which reaches only a child started with a
  // process group of its own). Does nothing once it was reaped. Throws
  // std::system_error on failure.
  void interrupt();

  // Closes the child's standard input if the program still holds it, reads
  // standard output and standard error to their ends together (neither can
  // fill up and stall the child), then waits for the exit and reaps.
  //
  // With a limit: once it passes, the child and its group are killed and
  // reaped and timed_out is set. Independently, when the child has exited but
  // a pipe stays open (a grandchild holds it), the readers are cut off after
  // pipe_grace, what is left of the child's group or job is killed (it holds
  // the pipes and would otherwise outlive the wait unseen) and
  // output_incomplete is set.
  //
  // Error precedence, in the order of the lifecycle: an error of the system
  // while waiting is thrown at once as std::system_error (the child is then
  // left to its owner); otherwise the child is reaped first, and only then is
  // a reading error thrown, as ReadFailed, standard output's before standard
  // error's. A passed limit and cut-off readers are no errors: timed_out and
  // output_incomplete report them, beside the exit as it was.
  //
  // With a cap, each output keeps only its head and tail (see OutputCap), and
  // out_cut and err_cut say what was left out; without one, every byte.
  Output wait_with_output(std::optional<std::chrono::milliseconds> limit = std::nullopt,
                          std::chrono::milliseconds pipe_grace = default_pipe_grace,
                          std::optional<OutputCap> cap = std::nullopt);

  // Reading a child's output failed (as distinct from waiting for it).
  class ReadFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
  };

private:
  explicit Child(std::unique_ptr<detail::ChildState> state);
  std::unique_ptr<detail::ChildState> state_;
};

// Runs a command to completion: starts it and waits with output.
Output run(const Command &command, std::optional<std::chrono::milliseconds> limit = std::nullopt);

} // namespace race
