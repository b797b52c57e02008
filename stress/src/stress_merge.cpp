// Adding the summaries of many runners up into one, and what refuses it.
#include <race/stress/stress_merge.hpp>
#include <race/stress/stress_summary_json.hpp>
#include <race/stress/stress_text.hpp>
#include <race/support/fs.hpp>
#include <race/support/text.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <map>
#include <system_error>

namespace race::stress {
namespace {

using std::chrono::milliseconds;

std::string shown(const std::optional<std::string> &text) {
  return text ? race::quoted(*text) : "none";
}

std::string args_text(const std::vector<std::string> &args) {
  std::string text;
  for (const std::string &arg : args) {
    if (!text.empty()) {
      text += ' ';
    }
    text += race::quoted(arg);
  }
  return text.empty() ? "none" : text;
}

// Throws when the summary ran something else than the first one did.
void check_same_program(const SummaryFile &first, const SummaryFile &other) {
  const Summary &a = first.summary;
  const Summary &b = other.summary;
  const auto refuse = [&](const std::string &what, const std::string &theirs,
                          const std::string &ours) {
    throw MergeError(other.name + ": a summary of " + what + " " + theirs + ", not " + ours +
                     " as in " + first.name);
  };
  if (b.program != a.program) {
    refuse("another program:", race::quoted(b.program), race::quoted(a.program));
  }
  if (b.args != a.args) {
    refuse("the program with other arguments:", args_text(b.args), args_text(a.args));
  }
  if (b.identity.build != a.identity.build) {
    refuse("another build of the program:", b.identity.build, a.identity.build);
  }
  if (b.identity.tool != a.identity.tool) {
    refuse("another tool:", shown(b.identity.tool), shown(a.identity.tool));
  }
  if (b.identity.tool_fault != a.identity.tool_fault) {
    refuse("another build of the tool:", shown(b.identity.tool_fault),
           shown(a.identity.tool_fault));
  }
  if (b.schedule != a.schedule) {
    throw MergeError(other.name + ": runs with the schedule " + b.schedule + ", and " + first.name +
                     " has runs with the schedule " + a.schedule);
  }
}

struct PartOf {
  const ShardPart *part;
  const std::string *file;
};

std::string pair_text(const PartOf &later, const PartOf &earlier) {
  return *later.file + ": shard " + shard_text(later.part->shard) + " and " +
         (*earlier.file == *later.file ? "its" : *earlier.file + "'s") + " shard " +
         shard_text(earlier.part->shard);
}

// Throws when two parts are of different splits, the same shard, or gave
// the same seed.
void check_disjoint(const std::vector<PartOf> &parts) {
  std::map<unsigned, const PartOf *> by_index;
  for (const PartOf &part : parts) {
    if (part.part->shard.count != parts.front().part->shard.count) {
      throw MergeError(pair_text(part, parts.front()) + " are of different splits");
    }
    const auto [earlier, first_time] = by_index.emplace(part.part->shard.index, &part);
    if (!first_time) {
      throw MergeError(pair_text(part, *earlier->second) +
                       " are the same shard (two runners given one --shard, or one summary "
                       "twice)");
    }
  }
  // Shards of one split and one base never share a seed: their seeds differ
  // modulo the split. Only shards that drew different bases need looking at.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const ShardPart &a = *parts[j].part;
      const ShardPart &b = *parts[i].part;
      if (a.base_seed != b.base_seed && a.seeds && b.seeds && seeds_overlap(*a.seeds, *b.seeds)) {
        throw MergeError(pair_text(parts[i], parts[j]) + " gave runs the same nemesis seeds");
      }
    }
  }
}

// The reason of the whole: the gravest of the parts'.
StopReason gravest(StopReason a, StopReason b) {
  constexpr std::array order{StopReason::runs_done,    StopReason::time_up,
                             StopReason::failure,      StopReason::interrupted,
                             StopReason::cannot_start, StopReason::cannot_record};
  const auto rank = [&order](StopReason reason) {
    return std::find(order.begin(), order.end(), reason) - order.begin();
  };
  return rank(a) >= rank(b) ? a : b;
}

// From the first shard's start to the last one's end.
milliseconds whole_elapsed(const std::vector<ShardPart> &parts) {
  const auto first = std::min_element(parts.begin(), parts.end(), [](const auto &a, const auto &b) {
                       return a.started < b.started;
                     })->started;
  milliseconds whole{0};
  for (const ShardPart &part : parts) {
    whole = std::max(whole,
                     std::chrono::duration_cast<milliseconds>(part.started - first) + part.elapsed);
  }
  return whole;
}

// The sum, or a MergeError naming the file and the field when it would not
// fit: a count that wrapped round could hide every failure.
template <typename Count>
Count sum(Count whole, Count part, const SummaryFile &file, std::string_view field) {
  if (part > std::numeric_limits<Count>::max() - whole) {
    throw MergeError(file.name + ": its \"" + std::string(field) +
                     "\" added to the others' goes beyond " +
                     std::to_string(std::numeric_limits<Count>::max()));
  }
  return whole + part;
}

void add(Summary &whole, const SummaryFile &file) {
  const Summary &part = file.summary;
  whole.jobs = sum(whole.jobs, part.jobs, file, "jobs");
  whole.passed = sum(whole.passed, part.passed, file, "passed");
  whole.failed = sum(whole.failed, part.failed, file, "failed");
  sum(whole.passed, whole.failed, file, "runs");
  whole.interrupted = sum(whole.interrupted, part.interrupted, file, "interrupted");
  whole.failures_not_kept =
      sum(whole.failures_not_kept, part.failures_not_kept, file, "failures_not_kept");
  whole.left_behind = sum(whole.left_behind, part.left_behind, file, "left_behind");
  // Each kind is at most the failures, and each run time at most the runs:
  // their sums fit when those do.
  for (const auto &[kind, count] : part.failures_by_kind) {
    whole.failures_by_kind[kind] += count;
  }
  whole.run_times.merge(part.run_times);
  whole.passed_times.merge(part.passed_times);
  whole.slowest_timing_failure =
      std::max(whole.slowest_timing_failure, part.slowest_timing_failure);
  whole.note_load(part.load_per_core);
  whole.failure_files.insert(whole.failure_files.end(), part.failure_files.begin(),
                             part.failure_files.end());
  whole.runner_cpu = std::chrono::nanoseconds(
      sum(whole.runner_cpu.count(), part.runner_cpu.count(), file, "runner_cpu_ns"));
  whole.stop_reason = gravest(whole.stop_reason, part.stop_reason);
  whole.shards.insert(whole.shards.end(), part.shards.begin(), part.shards.end());
}

} // namespace

Summary merge_summaries(const std::vector<SummaryFile> &files) {
  if (files.empty()) {
    throw MergeError("no summary to merge");
  }
  std::vector<PartOf> parts;
  for (const SummaryFile &file : files) {
    check_same_program(files.front(), file);
    for (const ShardPart &part : file.summary.shards) {
      parts.push_back({&part, &file.name});
    }
  }
  check_disjoint(parts);

  const Summary &first = files.front().summary;
  Summary whole;
  whole.program = first.program;
  whole.args = first.args;
  whole.identity = first.identity;
  whole.schedule = first.schedule;
  whole.base_seed = first.base_seed;
  whole.stop_reason = first.stop_reason;
  for (const SummaryFile &file : files) {
    add(whole, file);
  }
  whole.elapsed = whole_elapsed(whole.shards);
  return whole;
}

namespace {

// The file's bytes, when it is a regular file of at most
// largest_summary_file bytes: a FIFO would never end, and a device or a
// huge file would fill the memory. Throws MergeError.
std::string summary_bytes(const std::string &name) {
  const auto cannot_read = [&name](const std::string &why) {
    return MergeError(name + ": cannot read it: " + why);
  };
  const std::filesystem::path file = race::path_from_utf8(name);
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (error) {
    throw cannot_read(error.message());
  }
  if (!std::filesystem::is_regular_file(status)) {
    throw cannot_read("it is not a regular file");
  }
  const auto too_large =
      cannot_read("it is larger than " + format_count(largest_summary_file) + " bytes");
  if (std::filesystem::file_size(file, error) > largest_summary_file && !error) {
    throw too_large;
  }
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    throw cannot_read("it cannot be opened");
  }
  // Read in pieces up to the limit, for a file that grew since.
  std::string text;
  std::array<char, 65536> piece{};
  while (stream.read(piece.data(), piece.size()) || stream.gcount() > 0) {
    text.append(piece.data(), static_cast<std::size_t>(stream.gcount()));
    if (text.size() > largest_summary_file) {
      throw too_large;
    }
  }
  if (stream.bad()) {
    throw cannot_read("reading it failed");
  }
  return text;
}

} // namespace

SummaryFile read_summary_file(const std::string &name) {
  const std::string text = summary_bytes(name);
  try {
    return {name, summary_from_json(text)};
  } catch (const SummaryError &error) {
    throw MergeError(name + ": not a race_stress summary: " + error.what());
  }
}

} // namespace race::stress
