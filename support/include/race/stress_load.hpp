// Whether the machine was too full for the race case's fixed timing: how far
// passed runs stretched past the fastest ones, the system's load average per
// core, and which failures timing alone explains. The rule is pure (judge_load),
// so that a table of cases pins it down; only the load average comes from the
// system (stress_load_posix.cpp, stress_load_win32.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace race::stress {

// How long the race case gives the listener to write its info.json: a run
// whose listener starts later than that fails, whatever the tool does.
inline constexpr std::chrono::milliseconds case_info_wait{500};

// A failure that the case's fixed timing alone explains on a machine too full
// to start the listener in time: "info.json missing: ...".
bool timing_explained(std::string_view kind);

// What the rule looks at.
struct LoadFigures {
  std::uint64_t passed = 0;             // runs that passed, whose times follow
  std::chrono::milliseconds fastest{0}; // the case's floor, as the fastest pass shows it
  std::chrono::milliseconds median{0};  // of the passed runs
  std::chrono::milliseconds p99{0};     // of the passed runs
  std::optional<double> load_per_core;  // the highest seen, where the system tells it
  std::uint64_t timing_failures = 0;    // failures of a kind that timing_explained
};

struct LoadVerdict {
  bool stretched = false; // the slowest passes ran far past the fastest
  bool loaded = false;    // timing-explained failures, with the load average per core high
  bool too_full() const noexcept { return stretched || loaded; }
};

// The rule (README, "Hunting a rare race"): the machine was too full for the
// case's fixed timing when
// - stretched: at least least_passed_for_stretch runs passed, and the slowest
//   1 % of them took stretch_limit or more past the fastest (twice as long as
//   the case gives the listener to start: steps that late make a listener
//   miss its 500 ms now and then), or
// - loaded: some failures are timing-explained, and the load average per core
//   reached full_load_per_core while the runs went on. The load average alone
//   names nothing: where other systems' tasks or tasks that wait for the disk
//   count in it, it can be far higher than what slows the runs.
inline constexpr std::uint64_t least_passed_for_stretch = 10;
inline constexpr std::chrono::milliseconds stretch_limit = 2 * case_info_wait;
inline constexpr double full_load_per_core = 4.0;

LoadVerdict judge_load(const LoadFigures &figures);

// For the progress line, when too full: "machine too full: fastest pass
// 560ms, median 1s200ms, 99 % within 1s900ms; load 8.10 per core, 2
// timing-explained"; empty otherwise.
std::string load_note(const LoadFigures &figures);

// The summary's lines (each ended by a line feed): the figures, and when too
// full what that means for the failures.
std::string load_text(const LoadFigures &figures);

// The system's load average over the last minute divided by the cores; none
// where the system does not tell it.
std::optional<double> system_load_per_core();

} // namespace race::stress
