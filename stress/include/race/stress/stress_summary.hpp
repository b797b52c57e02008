// What a stress run found, and the figures people and CI read off it: the
// progress line, the summary with the failure rate's 95 % interval, and the
// same summary as JSON.
#pragma once

#include <race/stress/stress_identity.hpp>
#include <race/stress/stress_load.hpp>
#include <race/stress/stress_outcome.hpp>
#include <race/stress/stress_shard.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace race::stress {

// A range of failure rates (fractions of 1).
struct Interval {
  double low = 0;
  double high = 0;
};

// Wilson's score interval for failures in runs at 95 % (z = 1.96); [0, 1]
// for no runs.
Interval wilson_interval(std::uint64_t failures, std::uint64_t runs);

// The "rule of three": with no failure in n runs, 3/n bounds the rate from
// above at 95 % (at most 1).
double rule_of_three(std::uint64_t runs);

// The 95 % interval that the summary gives: the rule of three when no run
// failed, Wilson's otherwise.
Interval failure_rate_interval(std::uint64_t failures, std::uint64_t runs);

// Why the runner stopped launching runs.
enum class StopReason {
  runs_done,     // --runs reached
  time_up,       // --for reached
  failure,       // --stop-on-failure, and a run failed
  interrupted,   // Ctrl-C, a termination request, the console closing
  cannot_start,  // the program could not be started
  cannot_record, // a failure could not be saved in the failures folder
};

// How long runs took, to the millisecond up to a minute.
class RunTimes {
public:
  void add(std::chrono::milliseconds duration);
  std::uint64_t count() const noexcept { return count_; }
  // The shortest time within which at least the fraction q of the runs
  // ended (nearest rank); the longest run beyond the last millisecond kept.
  std::chrono::milliseconds percentile(double q) const;
  std::chrono::milliseconds longest() const noexcept { return longest_; }
  std::chrono::milliseconds shortest() const noexcept { return shortest_; }

  // The kept milliseconds that some run took, with how many runs took them
  // (the last one: that long or longer).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> buckets() const;
  // Run times as buckets() gave them, with the shortest and longest run.
  static RunTimes restored(const std::vector<std::pair<std::uint64_t, std::uint64_t>> &buckets,
                           std::chrono::milliseconds shortest, std::chrono::milliseconds longest);
  // Adds the other's runs to these.
  void merge(const RunTimes &other);

private:
  // Only the milliseconds that some run took, so that a summary of a few
  // runs stays small; the last one, a minute, stands for that or longer.
  std::map<std::uint64_t, std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  std::chrono::milliseconds longest_{0};
  std::chrono::milliseconds shortest_{0};
};

// One runner's part of a summary: a merged summary has one for each runner
// whose runs it adds up.
struct ShardPart {
  Shard shard;
  std::optional<std::uint32_t> base_seed; // with the nemesis
  std::optional<SeedRange> seeds;         // with the nemesis: the seeds it gave its runs
  std::chrono::system_clock::time_point started;
  std::chrono::milliseconds elapsed{0};
  std::uint64_t runs = 0;
  std::uint64_t failed = 0;
  std::vector<std::filesystem::path> failure_files;
};

struct Summary {
  std::string program;
  ProgramIdentity identity;
  std::vector<std::string> args;
  unsigned jobs = 0;
  std::string schedule = "plain";         // "plain", "pauses" or "gate"
  std::optional<std::uint32_t> base_seed; // with the nemesis: the base of the runs' seeds
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::uint64_t interrupted = 0;        // neither passed nor failed
  std::uint64_t left_behind = 0;        // runs that left files in their temporary folder
  std::string tool_pace;                // as measured for the pauses schedule; empty when not
  std::set<std::string> plans_left_out; // the nemesis's, at the tool's pace
  std::map<std::string, std::uint64_t> failures_by_kind;
  RunTimes run_times;                                  // of the runs that passed or failed
  RunTimes passed_times;                               // of the runs that passed
  std::chrono::milliseconds slowest_timing_failure{0}; // of the timing-explained failures
  std::optional<double> load_per_core;              // the highest seen, where the system tells it
  std::vector<std::filesystem::path> failure_files; // in the order they were written
  std::uint64_t failures_not_kept = 0;              // failed beyond the cap of their kind
  std::chrono::milliseconds elapsed{0};
  std::chrono::nanoseconds runner_cpu{0}; // the runner's own, children excluded
  StopReason stop_reason = StopReason::runs_done;
  std::vector<ShardPart> shards; // the runners whose runs these are

  void count(const Classification &classification, std::chrono::milliseconds duration);
  // A sample of the system's load average per core; the highest is kept.
  void note_load(std::optional<double> sample);
  std::uint64_t runs() const noexcept { return passed + failed; }
  // The stop condition came before any run started (as --for 1ms may).
  bool no_run_started() const noexcept;
  LoadFigures load_figures() const;
};

// "1m12s: 3 840 runs, 2 failed, 53.1 runs/s, 16 running", and the note on the
// machine's load (load_note) when there is one.
std::string progress_line(std::chrono::milliseconds elapsed, std::uint64_t runs,
                          std::uint64_t failed, std::size_t running, const std::string &load = {});

// The summary for people, several lines, each ended by a line feed.
std::string summary_text(const Summary &summary);

// The summary as one JSON object ("race_stress summary 3"); it holds all
// that merge_summaries needs to add it to others.
std::string summary_json(const Summary &summary);

// A summary that isn't one: what() says why.
class SummaryError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A summary read back from its JSON ("race_stress summary 3", or 2, which
// kept every failure). Counts must be whole numbers in range, times not
// negative, no key given twice, and the runs, kinds, run times and shards
// must add up as a runner writes them. Throws SummaryError naming the
// field.
Summary summary_from_json(std::string_view text);

// "runs done", "time up", ...: as the summary shows the reason.
std::string stop_reason_text(StopReason reason);

// 0 when every run passed and the runs were done, 1 when any run failed
// (or could not be started or kept), 130 when interrupted before that, and
// no_run_exit_status when no run started at all.
int exit_status(const Summary &summary);

// Nothing was tested: as a wrong command line is.
inline constexpr int no_run_exit_status = 2;

} // namespace race::stress
