// One run of the stress runner: how it ended, and what that makes it: a
// pass, a failure of some kind, or an interrupted run that is neither.
#pragma once

#include <race/case/run_result.hpp>
#include <race/support/process.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace race::stress {

// How one run of the program ended, as the runner saw it.
struct RunRecord {
  std::uint64_t number = 0;                  // from 1, in the order the runs started
  std::optional<std::uint64_t> nemesis_seed; // given to the run, with the nemesis
  std::optional<std::string> tool_pace;      // "--tool-pace=...", when the runner gave one
  std::chrono::system_clock::time_point started;
  std::chrono::milliseconds duration{0};
  std::optional<std::string> start_error; // it could not be started: why
  std::optional<std::string> wait_error;  // the wait for it failed: why (it was killed)
  Output output;
  bool hung = false;        // still running at the time limit, so it was stopped
  bool interrupted = false; // stopped because the runner was interrupted
  bool killed = false;      // stopped by force, after it had been asked to end
  // What a race program said on its result channel; what made it unreadable.
  std::optional<RunResult> result;
  std::optional<std::string> result_error;
  // A GoogleTest program without the channel: the tests its report says ran.
  std::optional<std::uint64_t> tests_run;
  bool left_behind = false; // it left files in its temporary folder
};

enum class Verdict { passed, failed, interrupted };

struct Classification {
  Verdict verdict = Verdict::passed;
  std::string kind; // what failed, when it failed
};

// What the run makes: a run that ended because the runner asked it to is
// interrupted unless it passed first; a hang is a failure whatever followed.
// Otherwise, in this order: a signal or crash, the result it gave on its
// result channel (a program with one is judged by it alone, never by its
// output, which holds the tool's), a clean exit 0 (a pass, unless something
// it started kept its output open), the first failure message in its report,
// and at last its bare exit code.
Classification classify(const RunRecord &run, std::chrono::milliseconds time_limit);

// Why a run that ended by itself tested nothing, so that no verdict of it can
// count: a race program that ran no case or more than one, or that did not
// take the nemesis seed it was given; a GoogleTest program whose report says
// no test ran, or that was given GoogleTest options and left no report. None
// for a run that counts, and for one that crashed, hung or was stopped.
std::optional<std::string> why_untested(const RunRecord &run, const std::vector<std::string> &args);

// How many tests a GoogleTest JSON report says ran (skipped ones not
// counted); none when the text is no such report.
std::optional<std::uint64_t> tests_run_in_report(std::string_view report);

// How the run ended, for people: "exit code 1", "killed by signal 9",
// "exit status 0xC0000005", "could not start: ...", "could not wait for it:
// ...".
std::string describe_end(const RunRecord &run);

// The first line of the first failure message in a GoogleTest report: the
// line after "<file>:<line>: Failure" (or "<file>(<line>): error:") and an
// optional "Failed"; "Failed" for a message without text.
std::optional<std::string> first_failure_line(std::string_view report);

// A failure message made into a kind that groups: the variable tail after
// "; " (a command's standard error, say) cut off, run names and race tokens
// shown without their process id and time, temporary folders' random names
// masked, and at most 200 bytes.
std::string kind_of_message(std::string_view line);

} // namespace race::stress
