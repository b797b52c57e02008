// The summary that each run adds to, and the exit status it makes.
#include <race/stress/stress_summary.hpp>

#include <algorithm>

namespace race::stress {

// Tallies ended runs by verdict and derives the load figures and the exit status from the tallies.
// Summary::count puts passes and failures into run_times but only passes into passed_times, while
// an interrupted run is counted without its time. The stop reason matters as well: it separates a
// session that was interrupted from one whose stop condition came before any run.
std::string stop_reason_text(StopReason reason) {
  switch (reason) {
  case StopReason::runs_done:
    return "runs done";
  case StopReason::time_up:
    return "time up";
  case StopReason::failure:
    return "failure";
  case StopReason::interrupted:
    return "interrupted";
  case StopReason::cannot_start:
    return "cannot start";
  case StopReason::cannot_record:
    return "cannot record";
  }
  return "unknown";
}

void Summary::count(const Classification &classification, std::chrono::milliseconds duration) {
  switch (classification.verdict) {
  case Verdict::passed:
    ++passed;
    run_times.add(duration);
    passed_times.add(duration);
    break;
  case Verdict::failed:
    ++failed;
    ++failures_by_kind[classification.kind];
    run_times.add(duration);
    if (timing_explained(classification.kind)) {
      slowest_timing_failure = std::max(slowest_timing_failure, duration);
    }
    break;
  case Verdict::interrupted:
    ++interrupted;
    break;
  }
}

void Summary::note_load(std::optional<double> sample) {
  // Keeps the highest sample seen; a missing sample changes nothing.
  if (sample && (!load_per_core || *sample > *load_per_core)) {
    load_per_core = sample;
  }
}

bool Summary::no_run_started() const noexcept {
  return runs() == 0 && interrupted == 0 && stop_reason != StopReason::interrupted;
}

LoadFigures Summary::load_figures() const {
  LoadFigures figures;
  figures.passed = passed_times.count();
  figures.fastest = passed_times.shortest();
  figures.median = passed_times.percentile(0.5);
  figures.p99 = passed_times.percentile(0.99);
  for (const auto &[kind, count] : failures_by_kind) {
    // Only the kinds that timing can explain are summed, the same test that guards
    // slowest_timing_failure.
    figures.timing_failures += timing_explained(kind) ? count : 0;
  }
  figures.slowest_timing_failure = slowest_timing_failure;
  figures.load_per_core = load_per_core;
  figures.nemesis = base_seed.has_value();
  return figures;
}

double cpu_ms_per_run(const Summary &summary) {
  // Interrupted runs share the divisor, as the runner spent CPU on them too.
  const std::uint64_t ended = summary.runs() + summary.interrupted;
  if (ended == 0) {
    return 0;
  }
  return std::chrono::duration<double, std::milli>(summary.runner_cpu).count() /
         static_cast<double>(ended);
}

int exit_status(const Summary &summary) {
  // Failures outrank the stop reason: one failed run gives 1 even if the session was then
  // interrupted. An interruption before any run ended gives 130, because no_run_started is false
  // for it.
  if (summary.failed > 0) {
    return 1;
  }
  if (summary.no_run_started()) {
    return no_run_exit_status;
  }
  return summary.stop_reason == StopReason::interrupted ? 130 : 0;
}

} // namespace race::stress
