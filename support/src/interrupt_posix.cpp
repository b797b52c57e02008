// POSIX-specific code only. The signal handler only writes the signal's
// number to a pipe that never blocks it; a thread of its own reads it and
// runs the clean-up, then ends the program with the signal's default action.
#include "interrupt_internal.hpp"
#include "platform_posix.hpp"

#include <race/support/interrupt.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace race {
namespace {

// Every signal whose default action ends the program, except those that
// report a fault of the program itself (its state is not to be trusted then)
// and SIGPIPE, which the program ignores so that a reader that went away is
// an error of the write.
constexpr std::array fixed_signals{SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGUSR1,
                                   SIGUSR2, SIGALRM, SIGIO,   SIGVTALRM, SIGPROF,
                                   SIGXCPU, SIGXFSZ, SIGPWR,  SIGSTKFLT};

// The real-time signals' range is known only at run time.
std::vector<int> handled_signals() {
  std::vector<int> signals(fixed_signals.begin(), fixed_signals.end());
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    signals.push_back(signal_number);
  }
  return signals;
}

// The signal handler reaches the pipe through a global: it has nothing else.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
int signal_pipe_write_end = -1;

// The write end does not block: a full pipe already holds more signals than
// the clean-up needs, and a handler that waited for room would stop its
// thread, the clean-up's included, for good.
void on_signal(int signal_number) {
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] const auto written = ::write(signal_pipe_write_end, &byte, 1);
  errno = saved_errno;
}

bool is_handled(int signal_number) {
  static const std::vector<int> signals = handled_signals();
  return std::find(signals.begin(), signals.end(), signal_number) != signals.end();
}

// Waits for the handler's byte. Only a handled signal's number counts, so
// that nothing but the handler can end the program through the pipe.
// Returns 0 when the pipe fails: no clean-up can be triggered then.
int next_signal(int read_end) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t count = ::read(read_end, &byte, 1);
    if (count == 1 && is_handled(byte)) {
      return byte;
    }
    if (count == 0 || (count < 0 && errno != EINTR)) {
      return 0;
    }
  }
}

void clean_up_and_end(int read_end) {
  const int signal_number = next_signal(read_end);
  if (signal_number == 0) {
    return;
  }
  detail::run_interrupt_cleanups();
  ::signal(signal_number, SIG_DFL);
  sigset_t only_this;
  sigemptyset(&only_this);
  sigaddset(&only_this, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only_this, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

void notify_each(int read_end, const std::function<void()> &action) {
  while (next_signal(read_end) != 0) {
    action();
  }
}

// The pipe's ends go above the standard descriptors: when the program was
// started with one of them closed, an end there would take its place, and
// whatever the program then prints would go into the pipe.
bool make_signal_pipe(std::array<int, 2> &ends) {
  std::array<int, 2> made{};
  if (::pipe2(made.data(), O_CLOEXEC) != 0) {
    return false;
  }
  detail::UniqueFd read_end(made[0]);
  detail::UniqueFd write_end(made[1]);
  if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    return false;
  }
  try {
    read_end = detail::above_standard_streams(std::move(read_end));
    write_end = detail::above_standard_streams(std::move(write_end));
  } catch (const std::system_error &) {
    return false;
  }
  ends = {read_end.release(), write_end.release()};
  return true;
}

// Sends the handled signals through the pipe to a thread of its own, which
// runs the body with the pipe's read end.
bool route_signals_to(const std::function<void(int)> &body) {
  std::array<int, 2> ends{-1, -1};
  if (!make_signal_pipe(ends)) {
    return false;
  }
  signal_pipe_write_end = ends[1];
  std::thread(body, ends[0]).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : handled_signals()) {
    ::sigaction(signal_number, &action, nullptr);
  }
  return true;
}

} // namespace

void install_interrupt_cleanup() {
  static const bool installed = route_signals_to(clean_up_and_end);
  (void)installed;
}

void install_interrupt_notice(std::function<void()> action) {
  static const bool installed = route_signals_to(
      [action = std::move(action)](int read_end) { notify_each(read_end, action); });
  (void)installed;
}

} // namespace race
