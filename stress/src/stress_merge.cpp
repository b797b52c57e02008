// Adding the summaries of many runners up into one, and what refuses it.
#include <race/stress_merge.hpp>
#include <race/text.hpp>

#include <algorithm>
#include <array>
#include <map>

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
  if (b.base_seed.has_value() != a.base_seed.has_value()) {
    throw MergeError(other.name + ": runs " + (b.base_seed ? "with" : "without") +
                     " the nemesis, and " + first.name + " has runs " +
                     (a.base_seed ? "with" : "without") + " it");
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

void add(Summary &whole, const Summary &part) {
  whole.jobs += part.jobs;
  whole.passed += part.passed;
  whole.failed += part.failed;
  whole.interrupted += part.interrupted;
  whole.left_behind += part.left_behind;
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
  whole.runner_cpu += part.runner_cpu;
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
  whole.base_seed = first.base_seed;
  whole.stop_reason = first.stop_reason;
  for (const SummaryFile &file : files) {
    add(whole, file.summary);
  }
  whole.elapsed = whole_elapsed(whole.shards);
  return whole;
}

} // namespace race::stress
