// The stress runner's figures: rates, intervals, run times, the summary as text and JSON.
#include <race/fs.hpp>
#include <race/stress_failures.hpp>
#include <race/stress_options.hpp>
#include <race/stress_summary.hpp>
#include <race/text.hpp>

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

constexpr std::array all_stop_reasons{StopReason::runs_done,    StopReason::time_up,
                                      StopReason::failure,      StopReason::interrupted,
                                      StopReason::cannot_start, StopReason::cannot_record};

} // namespace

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

namespace {

// Shown beside what came from one shard, when the runs came from several or
// from a shard of a split.
bool sharded(const Summary &summary) {
  return summary.shards.size() > 1 ||
         (summary.shards.size() == 1 && summary.shards.front().shard.count > 1);
}

// "shard 2/4"; for many: "shards: 1/4, 2/4, 4/4" and the missing ones, or
// only how many of the split there are when they are many.
std::string shards_text(const Summary &summary) {
  if (!sharded(summary)) {
    return {};
  }
  if (summary.shards.size() == 1) {
    return "shard " + shard_text(summary.shards.front().shard) + "\n";
  }
  constexpr std::size_t most_named = 10;
  const unsigned split = summary.shards.front().shard.count;
  std::vector<bool> present(split + 1, false);
  std::string named;
  for (const ShardPart &part : summary.shards) {
    present[std::min(part.shard.index, split)] = true;
    if (summary.shards.size() <= most_named) {
      named += (named.empty() ? "" : ", ") + shard_text(part.shard);
    }
  }
  std::string missing;
  std::size_t missing_count = 0;
  for (unsigned index = 1; index <= split; ++index) {
    if (!present[index] && ++missing_count <= most_named) {
      missing += (missing.empty() ? "" : ", ") + shard_text({index, split});
    }
  }
  std::string text = "shards: " + format_count(summary.shards.size()) + " of " +
                     format_count(split) + (named.empty() ? "" : " (" + named + ")") + "\n";
  if (missing_count > 0) {
    text += "missing shards: " + missing + (missing_count > most_named ? " and more" : "") + "\n";
  }
  return text;
}

std::string nemesis_text(const Summary &summary) {
  if (!summary.base_seed) {
    return {};
  }
  const bool one_base =
      std::all_of(summary.shards.begin(), summary.shards.end(), [&summary](const ShardPart &part) {
        return part.base_seed == summary.base_seed;
      });
  if (!one_base) {
    std::string text = "nemesis: base seeds";
    for (const ShardPart &part : summary.shards) {
      text.append(" ").append(part.base_seed ? std::to_string(*part.base_seed) : "none");
      text.append(" (").append(shard_text(part.shard)).append(")");
    }
    return text + "\n";
  }
  const std::string seed = std::to_string(*summary.base_seed);
  const Shard first = summary.shards.empty() ? Shard{} : summary.shards.front().shard;
  std::string shard;
  std::string again = "these runs";
  if (summary.shards.size() > 1) {
    shard = " --shard I/" + std::to_string(first.count);
    again = "shard I's runs";
  } else if (sharded(summary)) {
    shard = " --shard " + shard_text(first);
  }
  return "nemesis: base seed " + seed + " (race_stress --nemesis --seed " + seed + shard +
         " gives " + again + " their seeds again)\n";
}

std::string tool_text(const Summary &summary) {
  if (!summary.identity.tool) {
    return {};
  }
  std::string text = "tool: " + *summary.identity.tool;
  if (summary.identity.tool_fault) {
    text += " (" + *summary.identity.tool_fault + ")";
  }
  return text + "\n";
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

// Each kept file with the shard it came from, where there are shards.
std::vector<std::string> kept_lines(const Summary &summary) {
  std::vector<std::string> lines;
  if (!sharded(summary)) {
    for (const auto &file : summary.failure_files) {
      lines.push_back(path_to_utf8(file));
    }
    return lines;
  }
  for (const ShardPart &part : summary.shards) {
    for (const auto &file : part.failure_files) {
      lines.push_back(path_to_utf8(file) + " (shard " + shard_text(part.shard) + ")");
    }
  }
  return lines;
}

std::string files_text(const Summary &summary) {
  if (summary.failure_files.empty()) {
    return {};
  }
  std::string text = "failing runs kept:\n";
  const std::vector<std::string> lines = kept_lines(summary);
  const std::size_t listed = std::min(lines.size(), files_listed);
  for (std::size_t index = 0; index < listed; ++index) {
    text += "  " + lines[index] + "\n";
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

std::vector<std::pair<std::uint64_t, std::uint64_t>> RunTimes::buckets() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
  for (std::size_t index = 0; index < counts_.size(); ++index) {
    if (counts_[index] != 0) {
      kept.emplace_back(index, counts_[index]);
    }
  }
  return kept;
}

RunTimes RunTimes::restored(const std::vector<std::pair<std::uint64_t, std::uint64_t>> &buckets,
                            std::chrono::milliseconds shortest, std::chrono::milliseconds longest) {
  RunTimes times;
  for (const auto &[ms, count] : buckets) {
    if (count == 0) {
      continue;
    }
    if (times.counts_.empty()) {
      times.counts_.resize(kept_milliseconds + 1);
    }
    times.counts_[static_cast<std::size_t>(
        std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(kept_milliseconds)))] += count;
    times.count_ += count;
  }
  if (times.count_ > 0) {
    times.shortest_ = shortest;
    times.longest_ = longest;
  }
  return times;
}

void RunTimes::merge(const RunTimes &other) {
  if (other.count_ == 0) {
    return;
  }
  if (counts_.empty()) {
    counts_.resize(kept_milliseconds + 1);
  }
  for (std::size_t index = 0; index < other.counts_.size(); ++index) {
    counts_[index] += other.counts_[index];
  }
  shortest_ = count_ == 0 ? other.shortest_ : std::min(shortest_, other.shortest_);
  longest_ = std::max(longest_, other.longest_);
  count_ += other.count_;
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
  if (summary.left_behind > 0) {
    text += "left behind: " + format_count(summary.left_behind) +
            " runs left files in their temporary folder (removed after them)\n";
  }
  if (summary.no_run_started()) {
    text += "no run started: the stop condition came before the first run\n";
  }
  text += shards_text(summary);
  text += tool_text(summary);
  text += nemesis_text(summary);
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

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr std::string_view summary_format = "race_stress summary 2";

json optional_json(const auto &value) { return value ? json(*value) : json(); }

json paths_json(const std::vector<std::filesystem::path> &paths) {
  json list = json::array();
  for (const auto &path : paths) {
    list.push_back(path_to_utf8(path));
  }
  return list;
}

json run_times_json(const RunTimes &times) {
  json buckets = json::array();
  for (const auto &[ms, count] : times.buckets()) {
    buckets.push_back({ms, count});
  }
  return {{"buckets", buckets},
          {"shortest", times.shortest().count()},
          {"longest", times.longest().count()}};
}

std::int64_t unix_ms(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<milliseconds>(time.time_since_epoch()).count();
}

json shard_json(const ShardPart &part) {
  json seeds;
  if (part.seeds) {
    seeds = {
        {"first", part.seeds->first}, {"step", part.seeds->step}, {"count", part.seeds->count}};
  }
  return {{"shard", shard_text(part.shard)},
          {"base_seed", optional_json(part.base_seed)},
          {"seeds", seeds},
          {"started", utc_timestamp(part.started)},
          {"started_unix_ms", unix_ms(part.started)},
          {"elapsed_ms", part.elapsed.count()},
          {"runs", part.runs},
          {"failed", part.failed},
          {"failure_files", paths_json(part.failure_files)}};
}

} // namespace

std::string summary_json(const Summary &summary) {
  const Interval interval = failure_rate_interval(summary.failed, summary.runs());
  const LoadFigures load = summary.load_figures();
  const LoadVerdict verdict = judge_load(load);
  json shards = json::array();
  for (const ShardPart &part : summary.shards) {
    shards.push_back(shard_json(part));
  }
  const json document = {
      {"format", summary_format},
      {"program", summary.program},
      {"args", summary.args},
      {"build", summary.identity.build},
      {"tool", optional_json(summary.identity.tool)},
      {"tool_fault", optional_json(summary.identity.tool_fault)},
      {"nemesis", summary.base_seed.has_value()},
      {"base_seed", optional_json(summary.base_seed)},
      {"jobs", summary.jobs},
      {"runs", summary.runs()},
      {"passed", summary.passed},
      {"failed", summary.failed},
      {"interrupted", summary.interrupted},
      {"left_behind", summary.left_behind},
      {"failures_by_kind", summary.failures_by_kind},
      {"failure_files", paths_json(summary.failure_files)},
      {"shards", shards},
      {"elapsed_seconds", seconds_of(summary.elapsed)},
      {"elapsed_ms", summary.elapsed.count()},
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
      {"run_times", run_times_json(summary.run_times)},
      {"passed_run_times", run_times_json(summary.passed_times)},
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
        {"load_per_core", optional_json(load.load_per_core)}}},
      {"runner_cpu_ms_per_run", cpu_ms_per_run(summary)},
      {"runner_cpu_ns", summary.runner_cpu.count()},
      {"stopped", stop_reason_text(summary.stop_reason)},
  };
  // Kinds and arguments come from outside: bytes that are not UTF-8 are shown
  // replaced rather than refused.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

template <typename T> T member(const json &object, const char *name) {
  if (!object.is_object() || !object.contains(name)) {
    throw SummaryError(std::string("it has no \"") + name + "\"");
  }
  try {
    return object.at(name).get<T>();
  } catch (const json::exception &) {
    throw SummaryError(std::string("its \"") + name + "\" is not what a summary holds");
  }
}

template <typename T> std::optional<T> optional_member(const json &object, const char *name) {
  if (object.is_object() && object.contains(name) && object.at(name).is_null()) {
    return std::nullopt;
  }
  return member<T>(object, name);
}

std::vector<std::filesystem::path> paths_of(const json &object, const char *name) {
  std::vector<std::filesystem::path> paths;
  for (const auto &path : member<std::vector<std::string>>(object, name)) {
    paths.push_back(path_from_utf8(path));
  }
  return paths;
}

RunTimes run_times_of(const json &object, const char *name) {
  const json times = member<json>(object, name);
  return RunTimes::restored(
      member<std::vector<std::pair<std::uint64_t, std::uint64_t>>>(times, "buckets"),
      milliseconds(member<milliseconds::rep>(times, "shortest")),
      milliseconds(member<milliseconds::rep>(times, "longest")));
}

StopReason stop_reason_of(const std::string &text) {
  for (const StopReason reason : all_stop_reasons) {
    if (stop_reason_text(reason) == text) {
      return reason;
    }
  }
  throw SummaryError("its \"stopped\" is " + race::quoted(text) + ", no reason a runner stops for");
}

ShardPart shard_of(const json &object) {
  ShardPart part;
  try {
    part.shard = parse_shard(member<std::string>(object, "shard"));
  } catch (const UsageError &) {
    throw SummaryError("a shard of it is " + race::quoted(member<std::string>(object, "shard")) +
                       ", not I/N");
  }
  part.base_seed = optional_member<std::uint32_t>(object, "base_seed");
  if (const auto seeds = optional_member<json>(object, "seeds")) {
    part.seeds =
        SeedRange{member<std::uint64_t>(*seeds, "first"), member<std::uint64_t>(*seeds, "step"),
                  member<std::uint64_t>(*seeds, "count")};
  }
  part.started = std::chrono::system_clock::time_point(
      milliseconds(member<std::int64_t>(object, "started_unix_ms")));
  part.elapsed = milliseconds(member<milliseconds::rep>(object, "elapsed_ms"));
  part.runs = member<std::uint64_t>(object, "runs");
  part.failed = member<std::uint64_t>(object, "failed");
  part.failure_files = paths_of(object, "failure_files");
  return part;
}

} // namespace

Summary summary_from_json(std::string_view text) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception &) {
    throw SummaryError("it is not JSON");
  }
  if (!document.is_object() || !document.contains("format") || !document.at("format").is_string()) {
    throw SummaryError("it is not a race_stress summary (no \"format\")");
  }
  if (const auto format = document.at("format").get<std::string>(); format != summary_format) {
    throw SummaryError("its format is " + race::quoted(format) + ", not " +
                       race::quoted(summary_format) + " (written by another race_stress)");
  }
  Summary summary;
  summary.program = member<std::string>(document, "program");
  summary.args = member<std::vector<std::string>>(document, "args");
  summary.identity.build = member<std::string>(document, "build");
  summary.identity.tool = optional_member<std::string>(document, "tool");
  summary.identity.tool_fault = optional_member<std::string>(document, "tool_fault");
  summary.base_seed = optional_member<std::uint32_t>(document, "base_seed");
  if (member<bool>(document, "nemesis") != summary.base_seed.has_value()) {
    throw SummaryError(R"(its "nemesis" and "base_seed" disagree)");
  }
  summary.jobs = member<unsigned>(document, "jobs");
  summary.passed = member<std::uint64_t>(document, "passed");
  summary.failed = member<std::uint64_t>(document, "failed");
  summary.interrupted = member<std::uint64_t>(document, "interrupted");
  summary.left_behind = optional_member<std::uint64_t>(document, "left_behind").value_or(0);
  summary.failures_by_kind =
      member<std::map<std::string, std::uint64_t>>(document, "failures_by_kind");
  summary.failure_files = paths_of(document, "failure_files");
  for (const json &part : member<json>(document, "shards")) {
    summary.shards.push_back(shard_of(part));
  }
  if (summary.shards.empty()) {
    throw SummaryError("it names no shard");
  }
  summary.elapsed = milliseconds(member<milliseconds::rep>(document, "elapsed_ms"));
  summary.run_times = run_times_of(document, "run_times");
  summary.passed_times = run_times_of(document, "passed_run_times");
  const json load = member<json>(document, "load");
  summary.slowest_timing_failure =
      milliseconds(member<milliseconds::rep>(load, "slowest_timing_failure_ms"));
  summary.load_per_core = optional_member<double>(load, "load_per_core");
  summary.runner_cpu =
      std::chrono::nanoseconds(member<std::chrono::nanoseconds::rep>(document, "runner_cpu_ns"));
  summary.stop_reason = stop_reason_of(member<std::string>(document, "stopped"));
  if (member<std::uint64_t>(document, "runs") != summary.runs()) {
    throw SummaryError(R"(its "runs" is not "passed" plus "failed")");
  }
  return summary;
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
