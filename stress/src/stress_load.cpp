// The rule that names a machine too full for the race case's fixed timing,
// and how its figures are shown.
#include <race/stress/stress_load.hpp>
#include <race/stress/stress_text.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace race::stress {
namespace {

// The failures that the case's fixed timing alone can explain.
constexpr std::array timing_kinds{info_json_missing};

// Judges from the figures of a stress run whether the machine was too full for the case's timing,
// and puts that into words. judge_load joins the tests of pass times, slow_floor and slow_tail,
// with two that count only when a timing-explained failure exists. load_note and load_text both
// ask its verdict first and then take their list of signs from overload_signs, which goes by the
// same tests, so that the words agree with the verdict.
std::string per_core(double load) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.2f", load);
  return std::string(text.data()) + " per core";
}

// The case's pauses are spent even on an idle machine, so they come off before the rest is held
// against the wait. Without a pass there is no fastest one to judge.
bool slow_floor(const LoadFigures &figures) {
  return figures.passed > 0 && figures.fastest - case_pauses >= case_info_wait;
}

// The tail gets twice the wait that the floor gets, and counts only with enough passes and without
// the nemesis.
bool slow_tail(const LoadFigures &figures) {
  return !figures.nemesis && figures.passed >= least_passes_for_p99 &&
         figures.p99 - case_pauses >= 2 * case_info_wait;
}

// What showed that the machine was too full, each in a few words.
std::vector<std::string> overload_signs(const LoadFigures &figures) {
  std::vector<std::string> shown;
  if (slow_floor(figures)) {
    shown.push_back("fastest pass " + format_duration(figures.fastest));
  }
  if (slow_tail(figures)) {
    shown.push_back("99 % of passes within " + format_duration(figures.p99));
  }
  // The pass tests are asked one by one above, because slow_passes does not say which of the two
  // held.
  const LoadVerdict verdict = judge_load(figures);
  if (verdict.slow_failures) {
    shown.push_back("a timing-explained failure took " +
                    format_duration(figures.slowest_timing_failure));
  }
  if (verdict.loaded) {
    shown.push_back("load " + per_core(*figures.load_per_core));
  }
  return shown;
}

std::string joined(const std::vector<std::string> &parts) {
  std::string text;
  for (const std::string &part : parts) {
    text += (text.empty() ? "" : "; ") + part;
  }
  return text;
}

} // namespace

// The colon must follow at once, so a longer word with the same start does not match.
bool timing_explained(std::string_view kind) {
  return std::ranges::any_of(timing_kinds, [kind](std::string_view start) {
    return kind.starts_with(start) && kind.substr(start.size()).starts_with(':');
  });
}

LoadVerdict judge_load(const LoadFigures &figures) {
  LoadVerdict verdict;
  verdict.slow_passes = slow_floor(figures) || slow_tail(figures);
  // Unlike the passes, a failure's time is compared whole, with no pauses taken off.
  verdict.slow_failures =
      figures.timing_failures > 0 && figures.slowest_timing_failure >= 2 * case_info_wait;
  // A high load alone is no sign: it needs a timing-explained failure beside it, and a system that
  // tells its load.
  verdict.loaded = figures.timing_failures > 0 && figures.load_per_core &&
                   *figures.load_per_core >= full_load_per_core;
  return verdict;
}

std::string load_note(const LoadFigures &figures) {
  if (!judge_load(figures).too_full()) {
    return {};
  }
  std::string note = "machine too full: " + joined(overload_signs(figures));
  if (figures.timing_failures > 0) {
    note += ", " + format_count(figures.timing_failures) + " timing-explained";
  }
  return note;
}

std::string load_text(const LoadFigures &figures) {
  std::string text = "load: ";
  if (figures.passed == 0) {
    text += "no run passed";
  } else {
    text += "fastest pass " + format_duration(figures.fastest) + ", median " +
            format_duration(figures.median) + ", 99 % within " + format_duration(figures.p99);
  }
  text += ", against the case's " + format_duration(case_pauses) + " of pauses";
  text += figures.load_per_core ? "; load average up to " + per_core(*figures.load_per_core)
                                : "; no load average from this system";
  text += "\n";
  if (!judge_load(figures).too_full()) {
    return text;
  }
  text += "machine too full for the case's fixed timing (it gives the listener " +
          format_duration(case_info_wait) +
          " to write info.json): " + joined(overload_signs(figures));
  if (figures.timing_failures > 0) {
    text += "; " + format_count(figures.timing_failures) +
            (figures.timing_failures == 1 ? " failure" : " failures") +
            " that timing alone explains (info.json missing)\n";
  } else {
    // Without such failures the signs listed above can only be those of the pass times.
    text += "; runs may fail for that alone: use fewer --jobs or a quieter machine\n";
  }
  return text;
}

} // namespace race::stress
