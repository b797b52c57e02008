// Where the race case's time goes: the case itself, run against the tool,
// with a clock reading at the end of each phase. Repeated; prints the median,
// 90th percentile and maximum of each phase in milliseconds and a summary
// line starting with "RESULT".
//
//   race_phases [--runs N] [--tool PATH]     (default: 20 runs, the stand-in)
#include <race/case/failure.hpp>
#include <race/case/stream_hook_race.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using race::case_phase_count;
using race::CasePhase;

// The limits of the race program's own build.
constexpr std::chrono::seconds command_limit = 60s;
constexpr std::chrono::seconds stop_limit = 30s;
// The pauses that the case makes whatever the tool does; report() takes them off each run's total
// to leave the overhead. The label of that row spells the sum out as a literal, so a changed pause
// needs a changed label.
constexpr double fixed_sleeps_ms =
    std::chrono::duration<double, std::milli>(race::listener_start_pause + race::hook_check_pause)
        .count();

struct Run {
  // Indexed by the value of CasePhase; a phase that never reports its end stays at 0.
  std::array<double, case_phase_count> ms{};
};

// Milliseconds from one phase's end to the next.
class PhaseClock final : public race::CaseObserver {
public:
  // One clock reading both ends this lap and starts the next, so no time falls between phases and
  // the laps add up to the whole run. A phase reported twice would keep only its later lap.
  void phase_ended(CasePhase phase) override {
    const auto now = Clock::now();
    run_.ms.at(static_cast<std::size_t>(phase)) =
        std::chrono::duration<double, std::milli>(now - last_).count();
    last_ = now;
  }
  const Run &run() const { return run_; }

private:
  Run run_;
  // The first lap runs from construction, so the clock has to be made right before the case
  // starts.
  Clock::time_point last_ = Clock::now();
};

// One run of the case; throws CaseFailure when it fails.
Run run_case(const std::string &tool) {
  PhaseClock clock;
  race::stream_and_hook_check_deliver_exactly_once({tool, command_limit, stop_limit}, &clock);
  // Copied out here, since run() refers into the clock, which ends with this function.
  return clock.run();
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

void report(const std::vector<Run> &runs) {
  std::printf("  %-22s %9s %9s %9s   (ms, %zu runs)\n", "phase", "median", "p90", "max",
              runs.size());
  for (std::size_t phase = 0; phase < case_phase_count; ++phase) {
    // The names are looked up by the same index as the laps, so their order has to follow
    // CasePhase.
    print_row(race::case_phase_names.at(phase),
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
  // Laps are added within each run before ranking, because medians do not add up: laps of (1, 1),
  // (2, 9) and (9, 2) have medians 2 and 2, but their sums have median 11.
  const auto start_to_info = summarize(column(runs, [](const Run &run) {
    return run.ms.at(static_cast<std::size_t>(CasePhase::listener_start)) +
           run.ms.at(static_cast<std::size_t>(CasePhase::start_pause)) +
           run.ms.at(static_cast<std::size_t>(CasePhase::info_json));
  }));
  const auto stop_to_reap = summarize(column(runs, [](const Run &run) {
    return run.ms.at(static_cast<std::size_t>(CasePhase::stop)) +
           run.ms.at(static_cast<std::size_t>(CasePhase::exit_wait)) +
           run.ms.at(static_cast<std::size_t>(CasePhase::shutdown));
  }));
  const auto total = summarize(column(runs, total_of));
  print_row("start to info.json", start_to_info);
  print_row("stop to reap", stop_to_reap);
  print_row("total", total);
  print_row("overhead (total-550)", overhead);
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
      // The whole text has to be a number: "20x" stops early and is refused, as are 0 and values
      // too large for an int. At least one run is what percentile() relies on.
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
  // The program's name counts in argc, so complete pairs make it odd; an even count means a last
  // option without a value, which the loop above has passed over.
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
    // Reached only when every run succeeded; one failed run ends the program with status 1 and no
    // RESULT line.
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
