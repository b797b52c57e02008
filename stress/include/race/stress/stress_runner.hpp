// The stress runner: runs a program over and over, each run a fresh
// process, up to N copies at a time, keeps every failing run, and reports
// as it goes.
//
// One worker thread per copy starts a run and blocks in its wait; the
// calling thread watches them all: it classifies each run that ends, keeps
// the failures, prints progress, stops a run that outlives its time limit
// (asked to end first, killed if it does not), and on an interruption stops
// launching and asks every running copy to end, so that each cleans up
// after itself.
//
// Each run has a folder of its own in the runner's work folder (a private
// temporary folder, removed when the runner goes): its temporary folder
// (TMPDIR, TMP and TEMP), its result file (RACE_RESULT_FILE) and its
// GoogleTest report (GTEST_OUTPUT). What a run leaves in its temporary
// folder is removed after it, and counted as left behind.
#pragma once

#include <race/stress/stress_failures.hpp>
#include <race/stress/stress_options.hpp>
#include <race/stress/stress_summary.hpp>
#include <race/support/fs.hpp>
#include <race/support/process.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace race::stress {

// How much of each output of a run is kept, in memory and in its failure's
// file: the first 4 MiB and the last 4 MiB, so that a run that prints without
// end costs at most 16 MiB while it runs, however long it goes on, and a
// failing run's file is written from those bytes, never from a copy.
inline constexpr OutputCap kept_output{std::size_t{4} << 20, std::size_t{4} << 20};

// The runner's standard output: a progress line, rewritten in place about
// every second on a terminal and printed as a plain line every 10 s
// elsewhere, and messages between. Failing to write is not the runner's
// failure: what cannot be shown is dropped.
class Console {
public:
  using Sink = std::function<void(std::string_view)>;
  Console(bool terminal, Sink sink);

  std::chrono::milliseconds progress_interval() const noexcept;
  void progress(const std::string &line);
  // Whole lines of text; on a terminal, the progress line gives way first.
  void print(const std::string &text);

private:
  void write(std::string_view bytes) noexcept;

  bool terminal_;
  Sink sink_;
  std::size_t shown_ = 0; // length of the progress line on the terminal
};

// A run that tested nothing: the runner stops, as at a wrong command line.
class UntestedRun : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Runner {
public:
  Runner(const Options &options, Console &console, FailureArchive &failures);
  Runner(const Runner &) = delete;
  Runner &operator=(const Runner &) = delete;
  ~Runner();

  // Stops the runner as an interruption does; safe from any thread, also
  // after the runner has gone.
  std::function<void()> interrupter() const;

  // Runs until the runs are done, the time is up, a failure stops it (with
  // --stop-on-failure) or it is interrupted, and every copy has ended.
  // Throws UntestedRun, once every copy has ended, when a run tested
  // nothing (see why_untested).
  Summary run();

private:
  struct Coordination;
  struct RunningCopy;
  struct FinishedRun {
    RunRecord record;
    Classification classification;
  };

  void work();
  RunRecord run_once(RunningCopy &copy);
  void publish(RunningCopy &copy, Child *child);
  void unpublish(RunningCopy &copy, RunRecord &record);
  std::optional<StopReason> stop_reason_after(const RunRecord &record,
                                              const Classification &classification) const;
  // The pace argument for the next run, when the runner measures the pace.
  std::optional<std::string> pace_so_far() const;
  // The nemesis's plans that the run left out at the tool's pace.
  void note_left_out(const RunRecord &record);
  // Counts the run and keeps it if it failed; false when it could not be kept.
  bool count_and_keep(const RunRecord &record, const Classification &classification);
  void keep_failure(const RunRecord &record, const Classification &classification);
  // This runner's part, once its runs are done.
  ShardPart this_shard_part(std::chrono::system_clock::time_point started) const;

  const Options &options_;
  Console &console_;
  FailureArchive &failures_;
  Command command_;
  std::string command_line_;
  fs::path work_folder_;
  std::shared_ptr<Coordination> coordination_;
  Summary summary_;
};

} // namespace race::stress
