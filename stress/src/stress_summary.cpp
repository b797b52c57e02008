// The stress runner's figures: rates, intervals, run times, the summary as text and JSON.
#include <race/fs.hpp>
#include <race/stress_options.hpp>
#include <race/stress_summary.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace race::stress {
namespace {

// The two-sided 95 % quantile of the standard normal distribution.
constexpr double z95 = 1.959963984540054;

// Run times are kept to the millisecond up to a minute.
constexpr std::chrono::milliseconds::rep kept_milliseconds = 60'000;

// How many kept files the text names; the JSON names them all.
constexpr std::size_t files_listed = 20;

double seconds_of(std::chrono::milliseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

double rate_per_second(std::uint64_t runs, std::chrono::milliseconds elapsed) {
  const double seconds = seconds_of(elapsed);
  return seconds > 0 ? static_cast<double>(runs) / seconds : 0.0;
}

std::string printed(const char *format, double value) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), format, value);
  return text.data();
}

// A rate as a percentage with three significant digits: "0.05 %".
std::string percent(double fraction) { return printed("%.3g", fraction * 100.0) + " %"; }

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

std::string rate_line(const Summary &summary) {
  if (summary.runs() == 0) {
    return "failure rate: no run completed\n";
  }
  const Interval interval = failure_rate_interval(summary.failed, summary.runs());
  const double rate = static_cast<double>(summary.failed) / static_cast<double>(summary.runs());
  if (summary.failed == 0) {
    return "failure rate: 0 %, at most " + percent(interval.high) +
           " with 95 % confidence (rule of three: 3/" + format_count(summary.runs()) + ")\n";
  }
  return "failure rate: " + percent(rate) + ", 95 % interval " + percent(interval.low) + " to " +
         percent(interval.high) + " (Wilson)\n";
}

std::string kinds_text(const Summary &summary) {
  if (summary.failures_by_kind.empty()) {
    return {};
  }
  // Most frequent first.
  std::vector<std::pair<std::string, std::uint64_t>> kinds(summary.failures_by_kind.begin(),
                                                           summary.failures_by_kind.end());
  std::stable_sort(kinds.begin(), kinds.end(),
                   [](const auto &a, const auto &b) { return a.second > b.second; });
  std::string text = "failures by kind:\n";
  for (const auto &[kind, count] : kinds) {
    std::string shown = format_count(count);
    shown.insert(0, shown.size() < 8 ? 8 - shown.size() : 0, ' ');
    text.append(shown).append("  ").append(kind).append("\n");
  }
  return text;
}

std::string files_text(const Summary &summary) {
  if (summary.failure_files.empty()) {
    return {};
  }
  std::string text = "failing runs kept:\n";
  const std::size_t listed = std::min(summary.failure_files.size(), files_listed);
  for (std::size_t index = 0; index < listed; ++index) {
    text += "  " + path_to_utf8(summary.failure_files[index]) + "\n";
  }
  if (summary.failure_files.size() > listed) {
    text += "  and " + format_count(summary.failure_files.size() - listed) + " more beside them\n";
  }
  return text;
}

double cpu_ms_per_run(const Summary &summary) {
  const std::uint64_t ended = summary.runs() + summary.interrupted;
  if (ended == 0) {
    return 0;
  }
  return std::chrono::duration<double, std::milli>(summary.runner_cpu).count() /
         static_cast<double>(ended);
}

} // namespace

Interval wilson_interval(std::uint64_t failures, std::uint64_t runs) {
  if (runs == 0) {
    return {0, 1};
  }
  const auto n = static_cast<double>(runs);
  const double p = static_cast<double>(failures) / n;
  const double z2 = z95 * z95;
  const double scale = 1 + z2 / n;
  const double center = (p + z2 / (2 * n)) / scale;
  const double half = z95 / scale * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n));
  return {failures == 0 ? 0.0 : std::max(0.0, center - half),
          failures == runs ? 1.0 : std::min(1.0, center + half)};
}

double rule_of_three(std::uint64_t runs) {
  return runs <= 3 ? 1.0 : 3.0 / static_cast<double>(runs);
}

Interval failure_rate_interval(std::uint64_t failures, std::uint64_t runs) {
  if (failures == 0) {
    return {0, rule_of_three(runs)};
  }
  return wilson_interval(failures, runs);
}

void RunTimes::add(std::chrono::milliseconds duration) {
  if (counts_.empty()) {
    counts_.resize(kept_milliseconds + 1);
  }
  const auto index =
      std::clamp<std::chrono::milliseconds::rep>(duration.count(), 0, kept_milliseconds);
  ++counts_[static_cast<std::size_t>(index)];
  shortest_ = count_ == 0 ? duration : std::min(shortest_, duration);
  ++count_;
  longest_ = std::max(longest_, duration);
}

std::chrono::milliseconds RunTimes::percentile(double q) const {
  const auto rank = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))));
  std::uint64_t seen = 0;
  for (std::size_t index = 0; index + 1 < counts_.size(); ++index) {
    seen += counts_[index];
    if (seen >= rank) {
      return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(index));
    }
  }
  return longest_;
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
    figures.timing_failures += timing_explained(kind) ? count : 0;
  }
  figures.slowest_timing_failure = slowest_timing_failure;
  figures.load_per_core = load_per_core;
  figures.nemesis = base_seed.has_value();
  return figures;
}

std::string format_count(std::uint64_t count) {
  std::string digits = std::to_string(count);
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), 1, ' ');
  }
  return digits;
}

std::string progress_line(std::chrono::milliseconds elapsed, std::uint64_t runs,
                          std::uint64_t failed, std::size_t running, const std::string &load) {
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  std::string line = format_duration(whole_seconds) + ": " + format_count(runs) + " runs, " +
                     format_count(failed) + " failed, " +
                     printed("%.1f", rate_per_second(runs, elapsed)) + " runs/s, " +
                     format_count(running) + " running";
  if (!load.empty()) {
    line += "; " + load;
  }
  return line;
}

std::string summary_text(const Summary &summary) {
  std::string text = format_count(summary.runs()) + " runs in " + format_duration(summary.elapsed) +
                     ", " + printed("%.1f", rate_per_second(summary.runs(), summary.elapsed)) +
                     " runs/s with " + format_count(summary.jobs) +
                     " at a time; stopped: " + stop_reason_text(summary.stop_reason) + "\n";
  text += "passed " + format_count(summary.passed) + ", failed " + format_count(summary.failed) +
          ", interrupted " + format_count(summary.interrupted) + "\n";
  if (summary.no_run_started()) {
    text += "no run started: the stop condition came before the first run\n";
  }
  if (summary.base_seed) {
    text += "nemesis: base seed " + std::to_string(*summary.base_seed) +
            " (race_stress --nemesis --seed " + std::to_string(*summary.base_seed) +
            " gives these runs their seeds again)\n";
  }
  text += rate_line(summary);
  if (summary.run_times.count() > 0) {
    text += "run time: median " + format_duration(summary.run_times.percentile(0.5)) +
            ", 99 % within " + format_duration(summary.run_times.percentile(0.99)) + ", longest " +
            format_duration(summary.run_times.longest()) + "\n";
    text += load_text(summary.load_figures());
  }
  text += kinds_text(summary);
  text += files_text(summary);
  text += "runner: " + printed("%.2f", cpu_ms_per_run(summary)) + " ms of CPU per run\n";
  return text;
}

std::string summary_json(const Summary &summary) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto &file : summary.failure_files) {
    files.push_back(path_to_utf8(file));
  }
  const Interval interval = failure_rate_interval(summary.failed, summary.runs());
  const LoadFigures load = summary.load_figures();
  const LoadVerdict verdict = judge_load(load);
  const nlohmann::json json = {
      {"format", "race_stress summary 1"},
      {"program", summary.program},
      {"args", summary.args},
      {"nemesis", summary.base_seed.has_value()},
      {"base_seed", summary.base_seed ? nlohmann::json(*summary.base_seed) : nlohmann::json()},
      {"jobs", summary.jobs},
      {"runs", summary.runs()},
      {"passed", summary.passed},
      {"failed", summary.failed},
      {"interrupted", summary.interrupted},
      {"failures_by_kind", summary.failures_by_kind},
      {"failure_files", files},
      {"elapsed_seconds", seconds_of(summary.elapsed)},
      {"runs_per_second", rate_per_second(summary.runs(), summary.elapsed)},
      {"failure_rate", summary.runs() == 0 ? 0.0
                                           : static_cast<double>(summary.failed) /
                                                 static_cast<double>(summary.runs())},
      {"failure_rate_95",
       {{"low", interval.low},
        {"high", interval.high},
        {"method", summary.failed == 0 ? "rule of three" : "wilson"}}},
      {"run_ms",
       {{"median", summary.run_times.percentile(0.5).count()},
        {"p99", summary.run_times.percentile(0.99).count()},
        {"max", summary.run_times.longest().count()}}},
      {"load",
       {{"too_full", verdict.too_full()},
        {"slow_passes", verdict.slow_passes},
        {"slow_failures", verdict.slow_failures},
        {"loaded", verdict.loaded},
        {"case_pauses_ms", case_pauses.count()},
        {"passed_run_ms",
         {{"fastest", load.fastest.count()},
          {"median", load.median.count()},
          {"p99", load.p99.count()}}},
        {"timing_failures", load.timing_failures},
        {"slowest_timing_failure_ms", load.slowest_timing_failure.count()},
        {"load_per_core",
         load.load_per_core ? nlohmann::json(*load.load_per_core) : nlohmann::json(nullptr)}}},
      {"runner_cpu_ms_per_run", cpu_ms_per_run(summary)},
      {"stopped", stop_reason_text(summary.stop_reason)},
  };
  // Kinds and arguments come from outside: bytes that are not UTF-8 are shown
  // replaced rather than refused.
  return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int exit_status(const Summary &summary) {
  if (summary.failed > 0) {
    return 1;
  }
  if (summary.no_run_started()) {
    return no_run_exit_status;
  }
  return summary.stop_reason == StopReason::interrupted ? 130 : 0;
}

} // namespace race::stress
