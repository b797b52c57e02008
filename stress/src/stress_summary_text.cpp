// The summary for people: the progress line and the summary at the end.
#include <race/stress/stress_load.hpp>
#include <race/stress/stress_statistics.hpp>
#include <race/stress/stress_summary_text.hpp>
#include <race/stress/stress_text.hpp>
#include <race/support/fs.hpp>

#include <algorithm>
#include <array>
#include <cstdio>

namespace race::stress {
namespace {

// How many kept files the text names; the JSON names them all.
constexpr std::size_t files_listed = 20;

// The format must take exactly one double. Output beyond 63 characters is cut, since snprintf
// leaves room for the ending zero.
std::string printed(const char *format, double value) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), format, value);
  return text.data();
}

// A rate as a percentage with three significant digits: "0.05 %".
std::string percent(double fraction) { return printed("%.3g", fraction * 100.0) + " %"; }

// Shown beside what came from one shard, when the runs came from several or
// from a shard of a split.
bool sharded(const Summary &summary) {
  // A single shard 1/1 is the whole work, so it counts as not sharded and no shard is shown.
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
  // The first shard's split stands for all of them in the lines below.
  const unsigned split = summary.shards.front().shard.count;
  // One entry more than the split, so that indexes from 1 to split are used as they are and entry
  // 0 stays idle.
  std::vector<bool> present(split + 1, false);
  std::string named;
  for (const ShardPart &part : summary.shards) {
    // The min keeps the index inside present when a part comes from a larger split than the first
    // one.
    present[std::min(part.shard.index, split)] = true;
    if (summary.shards.size() <= most_named) {
      named += (named.empty() ? "" : ", ") + shard_text(part.shard);
    }
  }
  std::string missing;
  std::size_t missing_count = 0;
  for (unsigned index = 1; index <= split; ++index) {
    // Every absent shard is counted, but only the first ten are named; the count then decides
    // whether " and more" follows. With 1/4, 2/4 and 4/4 present, the line names 3/4.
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
  // Also true without any shard, where the summary's own base seed is all there is.
  const bool one_base =
      std::all_of(summary.shards.begin(), summary.shards.end(), [&summary](const ShardPart &part) {
        return part.base_seed == summary.base_seed;
      });
  if (!one_base) {
    // No single command gives these runs again, so each shard is listed with its own base seed and
    // no command is shown.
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
  // With several shards the command keeps a literal I, for the reader to replace by the shard
  // wanted. A lone shard of a split is filled in, and unsharded runs need no --shard at all.
  if (summary.shards.size() > 1) {
    shard = " --shard I/" + std::to_string(first.count);
    again = "shard I's runs";
  } else if (sharded(summary)) {
    shard = " --shard " + shard_text(first);
  }
  return "schedule: " + summary.schedule + ", base seed " + seed + " (race_stress --schedule " +
         summary.schedule + " --seed " + seed + shard + " gives " + again + " their seeds again)\n";
}

// The pace the pauses were timed from, and the plans that cannot land at it.
std::string pace_text(const Summary &summary) {
  std::string text;
  if (!summary.tool_pace.empty()) {
    text += "tool pace: " + summary.tool_pace + "\n";
  }
  if (!summary.plans_left_out.empty()) {
    std::string names;
    for (const std::string &name : summary.plans_left_out) {
      names += (names.empty() ? "" : ", ") + name;
    }
    text += "left out at this pace: " + escape_controls(names) + "\n";
  }
  return text;
}

std::string tool_text(const Summary &summary) {
  if (!summary.identity.tool) {
    return {};
  }
  std::string text = "tool: " + escape_controls(*summary.identity.tool);
  if (summary.identity.tool_fault) {
    text += " (" + escape_controls(*summary.identity.tool_fault) + ")";
  }
  return text + "\n";
}

std::string rate_line(const Summary &summary) {
  // Returns before the division below, which would be 0 / 0.
  if (summary.runs() == 0) {
    return "failure rate: no run completed\n";
  }
  const Interval interval = failure_rate_interval(summary.failed, summary.runs());
  const double rate = static_cast<double>(summary.failed) / static_cast<double>(summary.runs());
  // Without failures only an upper bound can be given: 300 runs read "at most 1 %", with 3/300
  // beside it. The text names the rule that failure_rate_interval picks for this case and has to
  // stay in step with it.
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
  // Stable, so kinds with equal counts keep the order they have in failures_by_kind and the text
  // stays the same from one call to the next.
  std::stable_sort(kinds.begin(), kinds.end(),
                   [](const auto &a, const auto &b) { return a.second > b.second; });
  std::string text = "failures by kind:\n";
  for (const auto &[kind, count] : kinds) {
    std::string shown = format_count(count);
    // Pads the count on the left to 8 characters, so "12" gets 6 spaces. The comparison keeps the
    // unsigned subtraction from wrapping for longer counts.
    shown.insert(0, shown.size() < 8 ? 8 - shown.size() : 0, ' ');
    text.append(shown).append("  ").append(escape_controls(kind)).append("\n");
  }
  return text;
}

// Each kept file with the shard it came from, where there are shards.
std::vector<std::string> kept_lines(const Summary &summary) {
  // Without shards the lines come from the summary's own list; with them they come from each
  // part's list, the only place that ties a file to its shard.
  std::vector<std::string> lines;
  if (!sharded(summary)) {
    for (const auto &file : summary.failure_files) {
      lines.push_back(escape_controls(path_to_utf8(file)));
    }
    return lines;
  }
  for (const ShardPart &part : summary.shards) {
    for (const auto &file : part.failure_files) {
      lines.push_back(escape_controls(path_to_utf8(file)) + " (shard " + shard_text(part.shard) +
                      ")");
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
  // What remains is counted from failure_files: 25 files with 20 listed give "and 5 more". The
  // comparison also guards the unsigned subtraction.
  if (summary.failure_files.size() > listed) {
    text += "  and " + format_count(summary.failure_files.size() - listed) + " more beside them\n";
  }
  return text;
}

} // namespace

std::string progress_line(std::chrono::milliseconds elapsed, std::uint64_t runs,
                          std::uint64_t failed, std::size_t running, const std::string &load) {
  // Only the time shown is cut to whole seconds; the rate is worked out from the exact elapsed
  // time, so it is right within the first second too.
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  std::string line = format_duration(whole_seconds) + ": " + format_count(runs) + " runs, " +
                     format_count(failed) + " failed, " +
                     printed("%.1f", rate_per_second(runs, elapsed)) + " runs/s, " +
                     format_count(running) + " running";
  // The load text comes ready-made from the caller, and an empty one adds no separator.
  if (!load.empty()) {
    line += "; " + load;
  }
  return line;
}

std::string summary_text(const Summary &summary) {
  // The text is built by appending: the helpers above return either nothing or complete lines with
  // their line end, so a part that does not apply leaves no gap. Their order here is the order on
  // screen.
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
  text += pace_text(summary);
  text += rate_line(summary);
  // Without a timed run the percentiles would have no run to describe, so the run time and load
  // lines are left out together.
  if (summary.run_times.count() > 0) {
    text += "run time: median " + format_duration(summary.run_times.percentile(0.5)) +
            ", 99 % within " + format_duration(summary.run_times.percentile(0.99)) + ", longest " +
            format_duration(summary.run_times.longest()) + "\n";
    text += load_text(summary.load_figures());
  }
  text += kinds_text(summary);
  text += files_text(summary);
  if (summary.failures_not_kept > 0) {
    text += "failures not kept: " + format_count(summary.failures_not_kept) +
            " (beyond --keep of their kind)\n";
  }
  // Printed even when no run ended; cpu_ms_per_run gives 0 then.
  text += "runner: " + printed("%.2f", cpu_ms_per_run(summary)) + " ms of CPU per run\n";
  return text;
}

} // namespace race::stress
