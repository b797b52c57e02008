// Whether the machine was too full for the race case's fixed timing: how far
// runs stretched past the case's own pauses, which failures timing alone
// explains, and the system's load average per core. The rule is pure
// (judge_load), so that a table of cases pins it down; only the load average
// comes from the system (stress_load_posix.cpp, stress_load_win32.cpp).
#pragma once

#include <race/case/case_facts.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace race::stress {

// The race case's fixed pauses: the wait before it reads the listener's
// info.json (a listener that has not written it by then fails the run,
// whatever the tool does), and the wait before the hook check. A run takes
// at least both; what it takes beyond them is the work of the program and the
// tool, and their waits for a processor.
inline constexpr std::chrono::milliseconds case_info_wait = listener_start_pause;
inline constexpr std::chrono::milliseconds case_hook_pause = hook_check_pause;
inline constexpr std::chrono::milliseconds case_pauses = case_info_wait + case_hook_pause;

// A failure that the case's fixed timing alone explains on a machine too full
// to start the listener in time: "info.json missing: ...".
bool timing_explained(std::string_view kind);

// What the rule looks at.
struct LoadFigures {
  std::uint64_t passed = 0;             // runs that passed, whose times follow
  std::chrono::milliseconds fastest{0}; // of the passed runs
  std::chrono::milliseconds median{0};
  std::chrono::milliseconds p99{0};
  std::uint64_t timing_failures = 0;                   // failures that timing_explained
  std::chrono::milliseconds slowest_timing_failure{0}; // the longest of their runs
  std::optional<double> load_per_core; // the highest seen, where the system tells it
  // The nemesis paused the runs' tools: runs are long on purpose, and how
  // long the slowest 1 % took tells nothing of the machine.
  bool nemesis = false;
};

// The rule (docs/hunting.md, "When the machine is too full"). The machine was too
// full for the case's fixed timing when
// - slow passes: even the fastest pass ran case_info_wait or more past the
//   case's pauses, or, of at least least_passes_for_p99 passes, the slowest
//   1 % ran twice that past them (not with the nemesis, whose pauses make
//   runs long on purpose): work that slow lets a listener miss its wait now
//   and then;
// - slow failures: a timing-explained failure's own run took twice
//   case_info_wait or more: it spent as long again outside its one wait as
//   the wait itself (such a run takes just over case_info_wait where the
//   machine keeps up);
// - loaded: some failures are timing-explained, and the load average per
//   core reached full_load_per_core. The load average alone names nothing:
//   where other systems' tasks, or tasks waiting for the disk, count in it,
//   it can run far above what slows the runs.
inline constexpr std::uint64_t least_passes_for_p99 = 10;
inline constexpr double full_load_per_core = 4.0;

struct LoadVerdict {
  bool slow_passes = false;
  bool slow_failures = false;
  bool loaded = false;
  bool too_full() const noexcept { return slow_passes || slow_failures || loaded; }
};

LoadVerdict judge_load(const LoadFigures &figures);

// For the progress line when too full, what showed it: "machine too full:
// fastest pass 2s458ms; a timing-explained failure took 1s648ms, 1
// timing-explained"; empty otherwise.
std::string load_note(const LoadFigures &figures);

// The summary's lines (each ended by a line feed): the figures, and when too
// full, what showed it and what that means for the failures.
std::string load_text(const LoadFigures &figures);

// The system's load average over the last minute divided by the cores; none
// where the system does not tell it.
std::optional<double> system_load_per_core();

} // namespace race::stress
