// What a listener of the stand-in costs while it waits, and how fast it
// reacts: the CPU time that an idle `vesk poll RUN listen` takes (the
// kernel's per-task accounting in /proc/PID/schedstat, in nanoseconds), the
// time from the start of `vesk send` until the body's line is on the
// listener's output, and the time from the start of `vesk stop` until the
// listener has exited; and the same CPU time and send to print while the
// listener's doorbell is flooded (`yes > BELL`, as a user once did). Each
// for the race case's pulse (10 ms) and the default pulse (100 ms); prints
// a table and one line per pulse starting with "RESULT".
//
//   listener_costs [--idle-seconds S] [--runs N] [--tool PATH]
//                  (defaults: 5 s idle and 5 s flooded, 20 runs of each
//                  latency, the stand-in)
//
// Linux only (CPU time from /proc, the doorbell a FIFO).
#include <race/case/sandbox.hpp>
#include <race/case/tool.hpp>
#include <race/support/fs.hpp>
#include <race/support/process.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto command_limit = 60s;
constexpr auto start_limit = 10s;
constexpr auto settle_pause = 200ms;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Nanoseconds that the process's main thread has spent on a CPU so far.
double cpu_ns_of(std::uint32_t pid) {
  std::istringstream fields(race::read_file("/proc/" + std::to_string(pid) + "/schedstat"));
  double on_cpu_ns = 0;
  if (!(fields >> on_cpu_ns)) {
    throw std::runtime_error("no CPU time in /proc/" + std::to_string(pid) + "/schedstat");
  }
  return on_cpu_ns;
}

// The arrival time of each line of a child's output, taken by a thread of
// its own as soon as the line is read.
class LineClock {
public:
  explicit LineClock(race::Pipe pipe)
      : thread_([this, pipe = std::move(pipe)]() mutable { read_all(pipe); }) {}
  LineClock(const LineClock &) = delete;
  LineClock(LineClock &&) = delete;
  LineClock &operator=(const LineClock &) = delete;
  LineClock &operator=(LineClock &&) = delete;
  ~LineClock() { thread_.join(); }

  // The arrival time of line number `index` (from 0); throws when it has not
  // come within the limit.
  Clock::time_point wait_for_line(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, command_limit, [&] { return stamps_.size() > index || ended_; }) ||
        stamps_.size() <= index) {
      throw std::runtime_error("the listener printed no line " + std::to_string(index + 1));
    }
    return stamps_[index];
  }

private:
  void read_all(race::Pipe &pipe) {
    std::array<char, 4096> buffer{};
    try {
      while (const std::size_t count = pipe.read(buffer)) {
        const auto now = Clock::now();
        const std::lock_guard lock(mutex_);
        const auto lines =
            std::count(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count), '\n');
        stamps_.insert(stamps_.end(), static_cast<std::size_t>(lines), now);
        arrived_.notify_all();
      }
    } catch (const std::exception &) {
      // The output ends here.
    }
    const std::lock_guard lock(mutex_);
    ended_ = true;
    arrived_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Clock::time_point> stamps_;
  bool ended_ = false;
  std::thread thread_;
};

// A listener in a sandbox home of its own, with its output's lines clocked.
class Listener {
public:
  Listener(const std::string &tool, int pulse_ms)
      : tool_(tool), home_(race::create_private_temp_dir()),
        process_(start(tool, home_.path(), pulse_ms)), lines_(*process_.child().take_stdout()) {
    const auto info = home_.path() / ".qrn" / "veskery" / run_name / "info.json";
    const auto deadline = Clock::now() + start_limit;
    while (!race::fs::exists(info)) {
      if (Clock::now() >= deadline) {
        throw std::runtime_error("the listener wrote no info.json");
      }
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(settle_pause);
  }

  std::uint32_t pid() noexcept { return process_.child().id(); }
  const race::fs::path &home() const noexcept { return home_.path(); }
  LineClock &lines() noexcept { return lines_; }
  race::Child &child() noexcept { return process_.child(); }

  void run(std::vector<std::string> args, const std::string &input = "") {
    auto command = race::tool_command(tool_, home_.path(), std::move(args));
    command.set_stdio(race::Stdio::pipe, race::Stdio::pipe, race::Stdio::pipe);
    race::ReapOnExit child(race::Child::start(command));
    child.child().take_stdin()->write_all(input);
    const race::Output output = child.child().wait_with_output(command_limit);
    if (output.exit_code != 0) {
      throw std::runtime_error(command.args.front() + " exited " +
                               std::to_string(output.exit_code) + ": " + output.err);
    }
  }

  static constexpr const char *run_name = "bench";

private:
  static race::Child start(const std::string &tool, const race::fs::path &home, int pulse_ms) {
    auto command = race::tool_command(
        tool, home,
        {"poll", run_name, "listen", "--setup", "--pulse-interval", std::to_string(pulse_ms)});
    command.set_stdio(race::Stdio::null, race::Stdio::pipe, race::Stdio::null);
    return race::Child::start(command);
  }

  std::string tool_;
  race::SandboxHome home_;
  race::ReapOnExit process_;
  LineClock lines_;
};

// The share of a core that the listener takes over the time given.
double cpu_percent_over(Listener &listener, std::chrono::seconds time) {
  const double cpu_before = cpu_ns_of(listener.pid());
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(time);
  const double cpu_ns = cpu_ns_of(listener.pid()) - cpu_before;
  const double wall_ns =
      std::chrono::duration<double, std::nano>(Clock::now() - wall_before).count();
  return 100.0 * cpu_ns / wall_ns;
}

double idle_cpu_percent(const std::string &tool, int pulse_ms, std::chrono::seconds idle) {
  Listener listener(tool, pulse_ms);
  const double percent = cpu_percent_over(listener, idle);
  listener.run({"stop", Listener::run_name});
  return percent;
}

// `yes` writing into the listener's doorbell without pause, until released.
class BellFlood {
public:
  explicit BellFlood(const Listener &listener) : yes_(start(listener.home())) {}

private:
  static race::Child start(const race::fs::path &home) {
    const auto listeners = home / ".qrn" / "veskery" / Listener::run_name / "listeners";
    for (const auto &entry : race::fs::directory_iterator(listeners)) {
      if (entry.path().extension() == ".bell") {
        race::Command yes("/bin/sh");
        yes.args = {"-c", R"(exec yes > "$0")", entry.path().string()};
        yes.set_stdio(race::Stdio::null, race::Stdio::null, race::Stdio::null);
        return race::Child::start(yes);
      }
    }
    throw std::runtime_error("the listener has no doorbell");
  }

  race::ReapOnExit yes_;
};

// From the start of send to the body's line on the listener's output, once
// per run, with one listener, flooded with rings or not.
std::vector<double> send_to_print_ms(Listener &listener, int pulse_ms, int runs) {
  std::minstd_rand random(1);
  std::uniform_int_distribution<int> pulse_point_us(0, pulse_ms * 1000);
  std::vector<double> latencies;
  for (int index = 0; index < runs; ++index) {
    // Each send starts at a random point of the pulse, as a real one would.
    std::this_thread::sleep_for(std::chrono::microseconds(pulse_point_us(random)));
    const auto sent = Clock::now();
    listener.run({"send", Listener::run_name, "bench"}, "message " + std::to_string(index) + "\n");
    latencies.push_back(
        ms_between(sent, listener.lines().wait_for_line(static_cast<std::size_t>(index))));
  }
  return latencies;
}

std::vector<double> send_to_print_ms(const std::string &tool, int pulse_ms, int runs) {
  Listener listener(tool, pulse_ms);
  std::vector<double> latencies = send_to_print_ms(listener, pulse_ms, runs);
  listener.run({"stop", Listener::run_name});
  return latencies;
}

struct Flooded {
  double cpu_percent;
  std::vector<double> send_to_print_ms;
};

// The listener's CPU over the time given while its doorbell is flooded, and
// then send to print, still flooded.
Flooded flooded_costs(const std::string &tool, int pulse_ms, std::chrono::seconds time, int runs) {
  Listener listener(tool, pulse_ms);
  Flooded flooded{};
  {
    const BellFlood flood(listener);
    std::this_thread::sleep_for(settle_pause);
    flooded.cpu_percent = cpu_percent_over(listener, time);
    flooded.send_to_print_ms = send_to_print_ms(listener, pulse_ms, runs);
  }
  listener.run({"stop", Listener::run_name});
  return flooded;
}

// From the start of stop until the listener has exited (as its parent sees
// it), with a fresh listener per run.
std::vector<double> stop_to_exit_ms(const std::string &tool, int pulse_ms, int runs) {
  std::vector<double> latencies;
  for (int index = 0; index < runs; ++index) {
    Listener listener(tool, pulse_ms);
    const auto stopping = Clock::now();
    listener.run({"stop", Listener::run_name});
    listener.child().wait();
    latencies.push_back(ms_between(stopping, Clock::now()));
  }
  return latencies;
}

struct Summary {
  double median;
  double p90;
  double max;
};

// Nearest-rank percentiles.
Summary summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double fraction) {
    return values[static_cast<std::size_t>(
        std::lround(fraction * static_cast<double>(values.size() - 1)))];
  };
  return {at(0.5), at(0.9), at(1.0)};
}

struct Options {
  std::chrono::seconds idle = 5s;
  int runs = 20;
  std::string tool = RACE_BENCH_STANDIN;
};

int positive_number(std::string_view name, std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) {
    throw std::invalid_argument(std::string(name) + " takes a positive number");
  }
  return value;
}

Options parse_options(int argc, char **argv) {
  if (argc % 2 == 0) {
    throw std::invalid_argument(
        "usage: listener_costs [--idle-seconds S] [--runs N] [--tool PATH]");
  }
  Options options;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string_view name = argv[index];
    const std::string_view value = argv[index + 1];
    if (name == "--idle-seconds") {
      options.idle = std::chrono::seconds(positive_number(name, value));
    } else if (name == "--runs") {
      options.runs = positive_number(name, value);
    } else if (name == "--tool") {
      options.tool = value;
    } else {
      throw std::invalid_argument("unknown option: " + std::string(name));
    }
  }
  return options;
}

} // namespace

int main(int argc, char **argv) {
  try {
    const Options options = parse_options(argc, argv);
    std::printf("  %-6s %10s   %-26s   %-26s   %10s   %-26s\n", "pulse", "idle CPU",
                "send to print (ms)", "stop to exit (ms)", "flood CPU", "flooded send to print");
    std::printf("  %-6s %10s   %8s %8s %8s   %8s %8s %8s   %10s   %8s %8s %8s\n", "(ms)",
                "(% core)", "median", "p90", "max", "median", "p90", "max", "(% core)", "median",
                "p90", "max");
    for (const int pulse_ms : {10, 100}) {
      const double idle = idle_cpu_percent(options.tool, pulse_ms, options.idle);
      const Summary print = summarize(send_to_print_ms(options.tool, pulse_ms, options.runs));
      const Summary stop = summarize(stop_to_exit_ms(options.tool, pulse_ms, options.runs));
      const Flooded flooded = flooded_costs(options.tool, pulse_ms, options.idle, options.runs);
      const Summary flooded_print = summarize(flooded.send_to_print_ms);
      std::printf("  %-6d %10.3f   %8.2f %8.2f %8.2f   %8.2f %8.2f %8.2f   %10.3f   %8.2f %8.2f "
                  "%8.2f\n",
                  pulse_ms, idle, print.median, print.p90, print.max, stop.median, stop.p90,
                  stop.max, flooded.cpu_percent, flooded_print.median, flooded_print.p90,
                  flooded_print.max);
      std::printf("RESULT pulse_ms=%d idle_cpu_percent=%.3f send_to_print_median_ms=%.2f "
                  "stop_to_exit_median_ms=%.2f flood_cpu_percent=%.3f "
                  "flood_latency_median_ms=%.2f\n",
                  pulse_ms, idle, print.median, stop.median, flooded.cpu_percent,
                  flooded_print.median);
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "listener_costs: %s\n", error.what());
    return 1;
  }
  return 0;
}
