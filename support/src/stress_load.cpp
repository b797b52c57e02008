// The rule that names an overloaded machine, and how its figures are shown.
#include <race/stress_load.hpp>
#include <race/stress_options.hpp>
#include <race/stress_summary.hpp>

#include <array>
#include <cstdio>

namespace race::stress {
namespace {

// Kinds' beginnings that the case's fixed timing alone can explain.
constexpr std::array timing_kinds{std::string_view("info.json missing:")};

std::string per_core(double load) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.2f", load);
  return std::string(text.data()) + " per core";
}

std::string passes_text(const LoadFigures &figures) {
  return "fastest pass " + format_duration(figures.fastest) + ", median " +
         format_duration(figures.median) + ", 99 % within " + format_duration(figures.p99);
}

} // namespace

// Matches by beginning, so whatever follows the colon in a kind does not matter.
bool timing_explained(std::string_view kind) {
  for (const std::string_view start : timing_kinds) {
    if (kind.starts_with(start)) {
      return true;
    }
  }
  return false;
}

// Judges by two independent signs: passing runs that spread widely, and a high load together with
// failures that timing explains. A high load without such a failure does not count.
LoadVerdict judge_load(const LoadFigures &figures) {
  LoadVerdict verdict;
  // The spread is taken from the fastest pass to the 99th percentile, so the slowest one percent
  // cannot set it off; too few passes give no verdict.
  verdict.stretched =
      figures.passed >= least_passed_for_stretch && figures.p99 - figures.fastest >= stretch_limit;
  // The optional load is tested before it is read; a system without a load average never counts as
  // loaded.
  verdict.loaded = figures.timing_failures > 0 && figures.load_per_core &&
                   *figures.load_per_core >= full_load_per_core;
  return verdict;
}

std::string load_note(const LoadFigures &figures) {
  const LoadVerdict verdict = judge_load(figures);
  if (!verdict.too_full()) {
    return {};
  }
  std::string note = "machine too full";
  // The first reason follows a colon and a second one a semicolon, so a load of 1.5 standing alone
  // reads "machine too full: load 1.50 per core".
  std::string separator = ": ";
  if (verdict.stretched) {
    note += separator + passes_text(figures);
    separator = "; ";
  }
  if (verdict.loaded) {
    // A loaded verdict implies that the load has a value, so it needs no test here.
    note += separator + "load " + per_core(*figures.load_per_core);
  }
  if (figures.timing_failures > 0) {
    note += ", " + format_count(figures.timing_failures) + " timing-explained";
  }
  return note;
}

std::string load_text(const LoadFigures &figures) {
  std::string text = "load: ";
  // Without a passing run there are no pass times to show.
  text += figures.passed == 0 ? "no run passed" : passes_text(figures);
  text += figures.load_per_core ? "; load average up to " + per_core(*figures.load_per_core)
                                : "; no load average from this system";
  text += "\n";
  if (!judge_load(figures).too_full()) {
    return text;
  }
  text += "machine too full for the case's fixed timing (it gives the listener " +
          format_duration(case_info_wait) + " to write info.json): ";
  // With no timing failure only the spread can have led here, because the load sign requires one;
  // the text then warns of failures to come instead of counting them.
  if (figures.timing_failures > 0) {
    text += format_count(figures.timing_failures) +
            (figures.timing_failures == 1 ? " failure" : " failures") +
            " that timing alone explains (info.json missing)\n";
  } else {
    text += "runs may fail for that alone; use fewer --jobs or a quieter machine\n";
  }
  return text;
}

} // namespace race::stress
