// What a stress run found: the summary that each run adds to, why the
// runner stopped, and the exit status that makes. The summary is shown in
// stress_summary_text.hpp and written and read as JSON in
// stress_summary_json.hpp.
#pragma once

#include <race/stress/stress_identity.hpp>
#include <race/stress/stress_load.hpp>
#include <race/stress/stress_outcome.hpp>
#include <race/stress/stress_shard.hpp>
#include <race/stress/stress_statistics.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace race::stress {

// Why the runner stopped launching runs.
enum class StopReason {
  runs_done,     // --runs reached
  time_up,       // --for reached
  failure,       // --stop-on-failure, and a run failed
  interrupted,   // Ctrl-C, a termination request, the console closing
  cannot_start,  // the program could not be started
  cannot_record, // a failure could not be saved in the failures folder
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

// "runs done", "time up", ...: as the summary shows the reason.
std::string stop_reason_text(StopReason reason);

// The runner's own CPU time per run that ended, interrupted ones included:
// they cost it as much as any other.
double cpu_ms_per_run(const Summary &summary);

// 0 when every run passed and the runs were done, 1 when any run failed
// (or could not be started or kept), 130 when interrupted before that, and
// no_run_exit_status when no run started at all.
int exit_status(const Summary &summary);

// Nothing was tested: as a wrong command line is.
inline constexpr int no_run_exit_status = 2;

} // namespace race::stress
