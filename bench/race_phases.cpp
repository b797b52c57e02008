// Where the race case's time goes: the case's sequence, run against the tool
// with the same support functions, with a clock reading after each phase.
// Repeated; prints the median, 90th percentile and maximum of each phase in
// milliseconds, how many delivery-wait iterations and exit-wait checks the
// runs took, and a summary line starting with "RESULT".
//
//   race_phases [--runs N] [--tool PATH]     (default: 20 runs, the stand-in)
#include <race/failure.hpp>
#include <race/fs.hpp>
#include <race/process.hpp>
#include <race/sandbox.hpp>
#include <race/stream.hpp>
#include <race/text.hpp>
#include <race/tool.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The case's fixed waits and limits.
constexpr auto listener_start_pause = 500ms;
constexpr auto hook_check_pause = 50ms;
constexpr auto delivery_timeout = 2s;
constexpr auto delivery_poll = 100ms;
constexpr auto listener_exit_timeout = 12s;
constexpr auto listener_exit_poll = 200ms;
constexpr std::chrono::milliseconds output_grace = 2s;
constexpr std::chrono::seconds command_limit = 60s;
constexpr double fixed_sleeps_ms = 550.0;

enum Phase {
  sandbox,        // make_sandbox_home
  listener_start, // spawn_tool and the reader threads
  start_pause,    // the 500 ms sleep
  info_json,      // reading the session id
  send,           // send, to its reap
  hook_pause,     // the 50 ms sleep
  hook_check,     // run_hook_check
  delivery_wait,  // until the token is seen
  stop,           // the stop command, to its reap
  exit_wait,      // until the listener has exited
  kill_reap,      // forced termination and the blocking wait
  join,           // the reader threads
  verdict,        // the final copy and the counts
  release,        // removal of the sandbox home
  phase_count,
};

constexpr std::array<const char *, phase_count> phase_names = {
    "sandbox",     "listener start", "500 ms pause",  "info.json read", "send",
    "50 ms pause", "hook check",     "delivery wait", "stop",           "exit wait",
    "kill + reap", "join",           "verdict",       "release"};

struct Run {
  std::array<double, phase_count> ms{};
  int delivery_iterations = 0;
  int exit_checks = 0;
  const char *token_seen_in = "neither";
};

// Milliseconds between successive readings.
class Laps {
public:
  double next() {
    const auto now = Clock::now();
    const double lap = std::chrono::duration<double, std::milli>(now - last_).count();
    last_ = now;
    return lap;
  }

private:
  Clock::time_point last_ = Clock::now();
};

std::string read_session_id(const race::fs::path &home, const std::string &run_name) {
  const auto info_path = home / ".qrn" / "veskery" / run_name / "info.json";
  const auto info = nlohmann::json::parse(race::read_file(info_path));
  return info.at("session_id").get<std::string>();
}

void send_token(const std::string &tool, const race::fs::path &home, const std::string &run_name,
                const std::string &token) {
  auto command = race::tool_command(tool, home, {"send", run_name, "racesender"});
  command.set_stdio(race::Stdio::pipe, race::Stdio::pipe, race::Stdio::pipe);
  race::ReapOnExit sender(race::Child::start(command));
  auto input = sender.child().take_stdin();
  input->write_all(token + "\n");
  input->close();
  const race::Output output = sender.child().wait_with_output(command_limit);
  sender.mark_reaped();
  if (output.exit_code != 0) {
    throw std::runtime_error("send exited " + std::to_string(output.exit_code));
  }
}

void stop_run(const std::string &tool, const race::fs::path &home, const std::string &run_name) {
  auto command = race::tool_command(tool, home, {"stop", run_name});
  command.set_stdio(race::Stdio::null, race::Stdio::pipe, race::Stdio::pipe);
  race::ReapOnExit stopper(race::Child::start(command));
  stopper.child().wait_with_output(command_limit);
  stopper.mark_reaped();
}

// One run of the case's sequence; throws when the case would fail.
Run run_case(const std::string &tool) {
  Run run;
  Laps laps;
  std::optional<race::SandboxHome> home(race::make_sandbox_home(tool));
  run.ms[sandbox] = laps.next();

  const std::string run_name = race::unique_run_name("stream_hook_race");
  race::ReapOnExit listener(race::spawn_tool(
      tool, home->path(), {"poll", run_name, "listen", "--setup", "--pulse-interval", "10"}, {}));
  auto stream_log = std::make_shared<race::StreamLog>();
  race::PipeThread reader(*listener.child().take_stdout(), [log = stream_log](race::Pipe pipe) {
    race::stream_reader(log, std::move(pipe));
  });
  race::PipeThread error_drain(*listener.child().take_stderr(), race::discard_output);
  run.ms[listener_start] = laps.next();

  std::this_thread::sleep_for(listener_start_pause);
  run.ms[start_pause] = laps.next();
  const std::string session_id = read_session_id(home->path(), run_name);
  run.ms[info_json] = laps.next();

  const std::string token = "RACE_TOKEN_" + race::unique_run_name("body");
  send_token(tool, home->path(), run_name, token);
  run.ms[send] = laps.next();
  std::this_thread::sleep_for(hook_check_pause);
  run.ms[hook_pause] = laps.next();
  const race::ToolOutcome hook =
      race::run_hook_check(tool, home->path(), session_id, command_limit);
  if (hook.exit_code != 0) {
    throw std::runtime_error("hook-check exited " + std::to_string(hook.exit_code));
  }
  run.ms[hook_check] = laps.next();

  const auto delivery_deadline = Clock::now() + delivery_timeout;
  while (Clock::now() < delivery_deadline) {
    ++run.delivery_iterations;
    if (race::contains(stream_log->copy(), token)) {
      run.token_seen_in = "stream";
      break;
    }
    if (race::contains(hook.stdout_text, token)) {
      run.token_seen_in = "hook";
      break;
    }
    std::this_thread::sleep_for(delivery_poll);
  }
  run.ms[delivery_wait] = laps.next();

  stop_run(tool, home->path(), run_name);
  run.ms[stop] = laps.next();
  const auto exit_deadline = Clock::now() + listener_exit_timeout;
  while (Clock::now() < exit_deadline) {
    ++run.exit_checks;
    if (listener.child().try_wait().outcome != race::ExitCheck::Outcome::running) {
      break;
    }
    std::this_thread::sleep_for(listener_exit_poll);
  }
  run.ms[exit_wait] = laps.next();
  listener.kill_and_reap();
  run.ms[kill_reap] = laps.next();
  reader.join(output_grace);
  error_drain.join(output_grace);
  run.ms[join] = laps.next();

  const std::uint64_t total = race::count_occurrences(stream_log->copy(), token) +
                              race::count_occurrences(hook.stdout_text, token);
  if (total != 1) {
    throw std::runtime_error("the token was delivered " + std::to_string(total) + " times");
  }
  run.ms[verdict] = laps.next();
  home.reset();
  run.ms[release] = laps.next();
  return run;
}

// The nearest-rank percentile.
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<std::size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
  return values[rank];
}

struct Summary {
  double median;
  double p90;
  double max;
};

Summary summarize(const std::vector<double> &values) {
  return {percentile(values, 0.5), percentile(values, 0.9), percentile(values, 1.0)};
}

std::vector<double> column(const std::vector<Run> &runs, auto value_of) {
  std::vector<double> values;
  values.reserve(runs.size());
  for (const Run &run : runs) {
    values.push_back(value_of(run));
  }
  return values;
}

void print_row(const char *name, const Summary &summary) {
  std::printf("  %-22s %9.2f %9.2f %9.2f\n", name, summary.median, summary.p90, summary.max);
}

std::string histogram(const std::vector<Run> &runs, auto key_of) {
  std::map<std::string, int> counts;
  for (const Run &run : runs) {
    ++counts[key_of(run)];
  }
  std::string text;
  for (const auto &[key, count] : counts) {
    text += (text.empty() ? "" : ", ") + key + ": " + std::to_string(count);
  }
  return text;
}

void report(const std::vector<Run> &runs) {
  std::printf("  %-22s %9s %9s %9s   (ms, %zu runs)\n", "phase", "median", "p90", "max",
              runs.size());
  for (std::size_t phase = 0; phase < phase_count; ++phase) {
    print_row(phase_names[phase],
              summarize(column(runs, [&](const Run &run) { return run.ms[phase]; })));
  }
  const auto total_of = [](const Run &run) {
    double total = 0;
    for (const double lap : run.ms) {
      total += lap;
    }
    return total;
  };
  const auto overhead =
      summarize(column(runs, [&](const Run &run) { return total_of(run) - fixed_sleeps_ms; }));
  const auto start_to_info = summarize(column(runs, [](const Run &run) {
    return run.ms[listener_start] + run.ms[start_pause] + run.ms[info_json];
  }));
  const auto stop_to_reap = summarize(column(
      runs, [](const Run &run) { return run.ms[stop] + run.ms[exit_wait] + run.ms[kill_reap]; }));
  const auto total = summarize(column(runs, total_of));
  print_row("start to info.json", start_to_info);
  print_row("stop to reap", stop_to_reap);
  print_row("total", total);
  print_row("overhead (total-550)", overhead);
  std::printf("  delivery-wait iterations: %s\n", histogram(runs, [](const Run &run) {
                                                    return std::to_string(run.delivery_iterations);
                                                  }).c_str());
  std::printf("  token first seen in: %s\n", histogram(runs, [](const Run &run) {
                                               return std::string(run.token_seen_in);
                                             }).c_str());
  std::printf("  exit-wait checks: %s\n", histogram(runs, [](const Run &run) {
                                            return std::to_string(run.exit_checks);
                                          }).c_str());
  std::printf("RESULT runs=%zu total_median_ms=%.2f total_p90_ms=%.2f overhead_median_ms=%.2f\n",
              runs.size(), total.median, total.p90, overhead.median);
}

struct Options {
  int runs = 20;
  std::string tool = RACE_BENCH_STANDIN;
};

Options parse_options(int argc, char **argv) {
  Options options;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string_view name = argv[index];
    const std::string_view value = argv[index + 1];
    if (name == "--runs") {
      const auto [end, error] =
          std::from_chars(value.data(), value.data() + value.size(), options.runs);
      if (error != std::errc() || end != value.data() + value.size() || options.runs < 1) {
        throw std::invalid_argument("--runs takes a positive number");
      }
    } else if (name == "--tool") {
      options.tool = value;
    } else {
      throw std::invalid_argument("unknown option: " + std::string(name));
    }
  }
  if (argc % 2 == 0) {
    throw std::invalid_argument("usage: race_phases [--runs N] [--tool PATH]");
  }
  return options;
}

} // namespace

int main(int argc, char **argv) {
  try {
    const Options options = parse_options(argc, argv);
    std::vector<Run> runs;
    runs.reserve(static_cast<std::size_t>(options.runs));
    for (int index = 0; index < options.runs; ++index) {
      runs.push_back(run_case(options.tool));
    }
    report(runs);
  } catch (const race::CaseFailure &failure) {
    std::fprintf(stderr, "race_phases: the case failed: %s\n", failure.report().c_str());
    return 1;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "race_phases: %s\n", error.what());
    return 1;
  }
  return 0;
}
