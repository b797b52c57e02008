// Shards and the merge of their summaries: each shard's nemesis seeds, the
// sums and the interval of a merge, what the merge refuses, and a split run
// as the recipes run it: shards side by side as processes, then the merge.
#include "child_commands.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

#include <race/stress/stress_merge.hpp>
#include <race/stress/stress_options.hpp>
#include <race/stress/stress_shard.hpp>
#include <race/stress/stress_summary.hpp>
#include <race/stress/stress_summary_json.hpp>
#include <race/stress/stress_summary_text.hpp>
#include <race/stress/stress_text.hpp>
#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>
#include <race/support/text.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace race::stress {
namespace {

using namespace std::chrono_literals;
using race::testing::piped;
using race::testing::TempDir;

// The seeds of every shard of a split, each run a few times: no seed is
// given twice, and together they are those of one runner that ran all the
// runs (shard 1 of 1), so a split hunts exactly where one machine would.
TEST(ShardSeeds, TheShardsOfASplitNeverShareASeed) {
  // With 1000 shards of 40 runs the largest split gives out 40,000 seeds for each base.
  constexpr std::uint64_t runs_each = 40;
  for (const std::uint32_t base : {0U, 7U, 0xffff'fffeU}) {
    for (const unsigned count : {1U, 2U, 3U, 4U, 7U, 64U, 1000U}) {
      // The set gathers the seeds of the whole split, so a failed insert means that this shard or
      // an earlier one already gave that seed.
      std::set<std::uint64_t> given;
      for (unsigned index = 1; index <= count; ++index) {
        const Shard shard{index, count};
        // The range describes a shard's seeds by first, step and count without listing them. The
        // two checks in the loop tie it to what run_seed really gives, since the merge relies on
        // ranges alone.
        const SeedRange range = seed_range(base, shard, runs_each);
        for (std::uint64_t run = 1; run <= runs_each; ++run) {
          const std::uint64_t seed = run_seed(base, run, shard);
          EXPECT_TRUE(given.insert(seed).second)
              << "base " << base << ", shard " << shard_text(shard) << ", run " << run;
          EXPECT_EQ((seed - range.first) % range.step, 0U);
          EXPECT_LE(seed, range.last());
        }
        // Comparing with earlier shards only covers each pair once. For 1000 shards that is still
        // 499,500 pairs, feasible because no seeds are listed to compare two ranges.
        for (unsigned other = 1; other < index; ++other) {
          EXPECT_FALSE(seeds_overlap(range, seed_range(base, {other, count}, runs_each)))
              << shard_text(shard) << " against " << other;
        }
      }
      std::set<std::uint64_t> one_runner;
      // The single runner does as many runs as the split together, for example 160 for 4 shards.
      // Equal sets mean that no seed was skipped, which a check for duplicates would miss.
      for (std::uint64_t run = 1; run <= runs_each * count; ++run) {
        one_runner.insert(run_seed(base, run));
      }
      EXPECT_EQ(given, one_runner) << "base " << base << ", " << count << " shards";
    }
  }
}

struct OverlapCase {
  const char *name;
  // Ranges are written as first seed, step and count: {0, 2, 4} stands for 0, 2, 4 and 6.
  SeedRange a;
  SeedRange b;
  bool overlap;
};

void PrintTo(const OverlapCase &c, std::ostream *out) { *out << c.name; }

class SeedOverlap : public ::testing::TestWithParam<OverlapCase> {};

// Sharing a seed is symmetric, so each row is asked both ways round, whichever range the search
// starts from.
TEST_P(SeedOverlap, FindsASharedSeedOrNone) {
  const OverlapCase &c = GetParam();
  EXPECT_EQ(seeds_overlap(c.a, c.b), c.overlap);
  EXPECT_EQ(seeds_overlap(c.b, c.a), c.overlap);
}

// In the late meeting, shard 1 reaches 2^33 + 1 after 2,863,311,531 steps of 3, which is within
// its 3,000,000,000 runs; with a million runs it ends at 2,999,997. The range near the top ends
// exactly at the largest 64-bit number, so stepping once beyond its last seed would wrap to a
// small one.
INSTANTIATE_TEST_SUITE_P(
    Table, SeedOverlap,
    ::testing::Values(
        OverlapCase{"one_seed_each_the_same", {5, 1, 1}, {5, 3, 1}, true},
        OverlapCase{"no_seeds", {5, 1, 0}, {5, 1, 10}, false},
        OverlapCase{"apart", {0, 1, 10}, {10, 1, 10}, false},
        OverlapCase{"touching", {0, 1, 11}, {10, 1, 10}, true},
        OverlapCase{"interleaved_odd_and_even", {0, 2, 1000}, {1, 2, 1000}, false},
        OverlapCase{"steps_2_and_3_meet_at_6", {0, 2, 4}, {3, 3, 2}, true},
        OverlapCase{"steps_2_and_3_end_before_6", {0, 2, 3}, {3, 3, 2}, false},
        // From 1 by ones against multiples of 3: the third seed tried meets.
        OverlapCase{"met_at_the_last_remainder_tried", {1, 1, 10}, {0, 3, 10}, true},
        // A split of 3 where one shard's base is 2 above the other's: shard
        // 1's seeds reach shard 2's only after 2^33 / 3 of its runs.
        OverlapCase{"bases_apart_meet_late",
                    {0, 3, 3'000'000'000},
                    {(std::uint64_t{2} << 32U) + 1, 3, 5},
                    true},
        OverlapCase{
            "bases_apart_early", {0, 3, 1'000'000}, {(std::uint64_t{2} << 32U) + 1, 3, 5}, false},
        OverlapCase{
            "near_the_top", {0xffff'ffff'ffff'fff0U, 1, 16}, {0xffff'ffff'ffff'ffffU, 7, 1}, true}),
    [](const ::testing::TestParamInfo<OverlapCase> &instance) { return instance.param.name; });

TEST(ShardOption, ReadsIOfNAndRefusesTheRest) {
  EXPECT_EQ(parse_shard("2/4"), (Shard{2, 4}));
  EXPECT_EQ(parse_shard("1/1"), (Shard{1, 1}));
  // 65536 is the largest split accepted, and the last shard of a split has the index equal to its
  // count.
  EXPECT_EQ(parse_shard("65536/65536"), (Shard{65536, 65536}));
  // Besides malformed text, the list has well-formed numbers out of range: an index of 0, since
  // shards count from 1, an index above the count, and a count one above the largest.
  for (const char *wrong : {"", "2", "0/4", "5/4", "2/", "/4", "2/4/8", "a/4", "2/65537", "-1/4"}) {
    EXPECT_THROW(parse_shard(wrong), UsageError) << wrong;
  }
}

// A runner's summary as a shard of a split: its runs, failures of one kind
// each, when it started and how long it ran.
struct Part {
  // The tables fill this struct by position: index, count, passed, failed, start, elapsed. A
  // member inserted in the middle would shift their figures.
  unsigned index = 1;
  unsigned count = 1;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::chrono::seconds start{0}; // after the first shard's start
  std::chrono::seconds elapsed{0};
};

// A fixed start keeps the summaries the same on each run of the tests and leaves only the offsets
// between shards to matter.
const auto epoch_start = std::chrono::system_clock::time_point(1'797'000'000s);

// Builds what one runner would write, with its totals and its own entry in shards in agreement.
// Without a base seed the schedule is plain and the shard has no seed range.
Summary summary_of(const Part &part, std::optional<std::uint32_t> base_seed = 5) {
  Summary summary;
  summary.program = "/build/case/stream_hook_race_observed";
  summary.args = {"--gtest_brief=1"};
  summary.identity = {"sha256:0123", "/build/standin/vesk", "Seeded fault: hook-check-peek"};
  summary.jobs = 4;
  summary.schedule = base_seed ? "pauses" : "plain";
  summary.base_seed = base_seed;
  for (std::uint64_t run = 0; run < part.passed; ++run) {
    // Times go round from 600 to 606 ms, so the merge has several buckets to add and not a single
    // one.
    summary.count({Verdict::passed, ""}, std::chrono::milliseconds(600 + run % 7));
  }
  for (std::uint64_t run = 0; run < part.failed; ++run) {
    // Kinds alternate, beginning with "both": three failures are two of "both" and one of "lost".
    summary.count({Verdict::failed, run % 2 == 0 ? "both" : "lost"}, 900ms);
    // The folder carries the shard's index, so a name in the merged list shows which shard it must
    // be credited to.
    summary.failure_files.push_back(
        path_from_utf8("f" + std::to_string(part.index) + "/" + std::to_string(run) + ".txt"));
  }
  summary.elapsed = part.elapsed;
  // Three milliseconds for each run makes the merged average 3 however the runs are divided.
  summary.runner_cpu = 3ms * (part.passed + part.failed);
  summary.stop_reason = StopReason::time_up;
  ShardPart own;
  own.shard = {part.index, part.count};
  own.base_seed = base_seed;
  if (base_seed) {
    // The number of seeds is the number of runs counted, so this has to follow the two counting
    // loops.
    own.seeds = seed_range(*base_seed, own.shard, summary.runs());
  }
  own.started = epoch_start + part.start;
  own.elapsed = part.elapsed;
  own.runs = summary.runs();
  own.failed = summary.failed;
  own.failure_files = summary.failure_files;
  // The entry repeats the totals above. Reading the JSON back refuses a summary whose shards do
  // not add up to its runs.
  summary.shards = {own};
  return summary;
}

// Each summary through its JSON, as the merge reads them from files.
Summary merged(const std::vector<Summary> &summaries) {
  std::vector<SummaryFile> files;
  files.reserve(summaries.size());
  for (const Summary &summary : summaries) {
    // Writing and reading back means that a figure lost in the JSON is lost to the merge too, and
    // shows up in these tests.
    files.push_back({"shard-" + shard_text(summary.shards.front().shard) + ".json",
                     summary_from_json(summary_json(summary))});
  }
  return merge_summaries(files);
}

struct MergeCase {
  const char *name;
  std::vector<Part> parts;
  std::uint64_t runs;
  std::uint64_t failed;
  double low; // the 95 % interval, worked out by hand (Wilson; the rule of three for none)
  double high;
  double runs_per_second; // runs over the time from the first start to the last end
};

void PrintTo(const MergeCase &c, std::ostream *out) { *out << c.name; }

class MergeSums : public ::testing::TestWithParam<MergeCase> {};

// The rates must be computed again from the summed counts, because averaging the shards' own
// intervals or speeds would give other figures.
TEST_P(MergeSums, AddUpAndComputeTheIntervalAgain) {
  const MergeCase &c = GetParam();
  std::vector<Summary> summaries;
  for (const Part &part : c.parts) {
    summaries.push_back(summary_of(part));
  }
  const Summary whole = merged(summaries);
  const auto json = nlohmann::json::parse(summary_json(whole));
  EXPECT_EQ(json["runs"], c.runs);
  EXPECT_EQ(json["failed"], c.failed);
  EXPECT_EQ(json["passed"], c.runs - c.failed);
  // The intervals in the table have four decimals, so the tolerance is half a unit of the last
  // one.
  EXPECT_NEAR(json["failure_rate_95"]["low"].get<double>(), c.low, 0.00005);
  EXPECT_NEAR(json["failure_rate_95"]["high"].get<double>(), c.high, 0.00005);
  // Time runs from the first start to the last end. Shards at 0 to 100 s and 50 to 150 s span 150
  // s, so 263 runs give about 1.75 a second, where adding up the elapsed times would give 1.3.
  EXPECT_NEAR(json["runs_per_second"].get<double>(), c.runs_per_second, 0.0001);
  // Jobs add up because the shards are separate runners, each with four.
  EXPECT_EQ(json["jobs"], 4 * c.parts.size());
  std::uint64_t timed = 0;
  // A bucket is a pair of milliseconds and the number of runs that took them. The counts must come
  // to the total of runs, failed ones included.
  for (const auto &bucket : json["run_times"]["buckets"]) {
    timed += bucket[1].get<std::uint64_t>();
  }
  EXPECT_EQ(timed, c.runs) << "run times were lost";
  // The average is weighted by runs. A sum of the shards' averages would give 6 for two shards.
  EXPECT_DOUBLE_EQ(json["runner_cpu_ms_per_run"].get<double>(), 3.0);
  std::uint64_t kinds = 0;
  for (const auto &[kind, count] : json["failures_by_kind"].items()) {
    kinds += count.get<std::uint64_t>();
  }
  EXPECT_EQ(kinds, c.failed);
  EXPECT_EQ(json["failure_files"].size(), c.failed);
  EXPECT_EQ(json["shards"].size(), c.parts.size());
  // A merge exits as a single runner would: 1 as soon as one shard had a failure, else 0.
  EXPECT_EQ(exit_status(whole), c.failed > 0 ? 1 : 0);
}

// Intervals from Newcombe (1998), table I, split over shards.
INSTANTIATE_TEST_SUITE_P(
    HandWorked, MergeSums,
    ::testing::Values(
        // 81 of 263, side by side but the second started 50 s late: 150 s.
        MergeCase{"two_shards_overlapping_in_time",
                  {{1, 2, 90, 40, 0s, 100s}, {2, 2, 92, 41, 50s, 100s}},
                  263,
                  81,
                  0.2553,
                  0.3662,
                  263.0 / 150},
        // 15 of 148 over three shards that started together: the longest.
        MergeCase{"three_shards_together",
                  {{1, 3, 45, 5, 0s, 10s}, {2, 3, 45, 5, 0s, 20s}, {3, 3, 43, 5, 0s, 30s}},
                  148,
                  15,
                  0.0624,
                  0.1605,
                  148.0 / 30},
        // 1 of 29, one shard after the other: 110 s from start to end.
        MergeCase{"shards_one_after_the_other",
                  {{1, 2, 9, 1, 0s, 10s}, {2, 2, 19, 0, 100s, 10s}},
                  29,
                  1,
                  0.0061,
                  0.1718,
                  29.0 / 110},
        // None of 3000: the rule of three, 3/3000.
        MergeCase{"no_failure",
                  {{1, 2, 1000, 0, 0s, 60s}, {2, 2, 2000, 0, 0s, 60s}},
                  3000,
                  0,
                  0.0,
                  0.001,
                  50.0}),
    [](const ::testing::TestParamInfo<MergeCase> &instance) { return instance.param.name; });

TEST(Merge, ListsEveryKeptFileWithItsShardAndAddsTheKinds) {
  // Shard 2 of 3 is left out on purpose. A merge of part of a split is allowed, but its text must
  // name the shard that is missing.
  const Summary whole =
      merged({summary_of({1, 3, 10, 3, 0s, 10s}), summary_of({3, 3, 10, 2, 0s, 10s})});
  // Shard 1 brings two "both" and one "lost", shard 3 one of each, which makes 3 and 2.
  EXPECT_EQ(whole.failures_by_kind,
            (std::map<std::string, std::uint64_t>{{"both", 3}, {"lost", 2}}));
  const std::string text = summary_text(whole);
  for (const char *line :
       {"shards: 2 of 3 (1/3, 3/3)\n", "missing shards: 2/3\n", "  f1/2.txt (shard 1/3)\n",
        "  f3/1.txt (shard 3/3)\n", "tool: /build/standin/vesk (Seeded fault: hook-check-peek)\n",
        "       3  both\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  const std::string nemesis = "schedule: pauses, base seed 5 (race_stress --schedule pauses "
                              "--seed 5 --shard I/3 gives shard I's runs their seeds again)\n";
  EXPECT_NE(text.find(nemesis), std::string::npos) << text;
}

TEST(Merge, OfOneSummaryIsThatSummary) {
  // The whole text is compared, so a merge of one may not reorder, round or recompute anything
  // visible. A shard from the middle of a split shows that its index and its missing neighbours
  // survive too.
  const Summary one = summary_of({2, 4, 30, 3, 0s, 12s});
  EXPECT_EQ(summary_json(merged({one})), summary_json(one));
  EXPECT_EQ(summary_text(merged({one})), summary_text(one));
  // Without a base seed there are no seeds to write, and their absence must also survive the way
  // through the JSON.
  const Summary plain = summary_of({1, 1, 5, 0, 0s, 1s}, std::nullopt);
  EXPECT_EQ(summary_json(merged({plain})), summary_json(plain));
}

// race_stress merge as a program: its refusals, each naming the file and why.
class MergeProgram : public ::testing::Test {
protected:
  TempDir temp_;

  // Returns the path in the spelling that goes on the command line, which is also how the refusals
  // must quote it.
  std::string file(const std::string &name, const std::string &text) {
    const fs::path path = temp_.path() / path_from_utf8(name);
    write_file(path, text);
    return path_to_utf8(path);
  }

  // An empty list is passed on as it is, so a test can run merge with no files at all. A merge
  // that hangs is ended by the limit of 60 s.
  static Output merge(std::vector<std::string> args) {
    Command command(build::race_stress_exe);
    command.arg("merge");
    for (std::string &arg : args) {
      command.arg(std::move(arg));
    }
    return run(piped(command), 60s);
  }
};

struct Refusal {
  const char *name;
  // Functions are used and not ready texts, because the table is built while tests are registered.
  // The summaries are made when the case runs, where a failed expectation in a helper belongs to a
  // test.
  std::function<std::string()> second; // the second file's JSON
  const char *why; // after "race_stress merge: <second file>: "; {first} names the first
  std::function<std::string()> first = nullptr; // by default shard 1/2's
};

void PrintTo(const Refusal &c, std::ostream *out) { *out << c.name; }

// MergeProgram already derives from Test, so the parameter comes through WithParamInterface.
// TestWithParam would bring in a second Test base.
class MergeRefusal : public MergeProgram, public ::testing::WithParamInterface<Refusal> {};

// Changes one thing in a summary that is otherwise valid, so that the refusal can be traced to
// that change.
std::string edited(const Summary &summary, const std::function<void(nlohmann::json &)> &edit) {
  auto json = nlohmann::json::parse(summary_json(summary));
  edit(json);
  return json.dump();
}

// Ten passes and one failure: the figures 10, 1 and 11 in the messages below come from here.
const Part second_shard{2, 2, 10, 1, 0s, 10s};

// Edits the text itself, for what a parsed document cannot hold, such as a key given twice or an
// integer beyond 64 bits. Only the first match changes; with none, the expectation fails and
// replace then throws.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Sets the passes of a summary with one failure, and everything that must
// agree with them.
void set_passed(nlohmann::json &summary, std::uint64_t passed) {
  summary["passed"] = passed;
  summary["runs"] = passed + 1;
  // Each bucket begins with a number, so the library builds arrays of pairs. A list of pairs that
  // begin with strings would become an object.
  summary["run_times"]["buckets"] = {{600, passed}, {900, 1}};
  summary["passed_run_times"]["buckets"] = {{600, passed}};
  // The shard's runs have to follow, or the check on a single file would refuse the summary before
  // the merge adds anything up.
  summary["shards"][0]["runs"] = passed + 1;
}

TEST_P(MergeRefusal, SaysWhichFileAndWhyAndExits2) {
  const Refusal &c = GetParam();
  // The first file is valid in every row, so the refusal must name the second one, even where the
  // two merely disagree.
  const std::string first =
      file("first.json", c.first ? c.first() : summary_json(summary_of({1, 2, 10, 1, 0s, 10s})));
  const std::string second = file("second.json", c.second());
  const Output output = merge({first, second});
  EXPECT_EQ(output.exit_code, 2) << output.out << output.err;
  std::string why = c.why;
  // The path of the first file is known only once the temporary folder exists, so the table holds
  // a placeholder that is filled in here.
  if (const auto at = why.find("{first}"); at != std::string::npos) {
    why.replace(at, std::string_view("{first}").size(), first);
  }
  // Only the first line is compared. If the output has no line feed at all, npos + 1 is 0, the
  // text compared is empty and the check fails.
  EXPECT_EQ(output.err.substr(0, output.err.find('\n') + 1),
            "race_stress merge: " + second + ": " + why + "\n")
      << output.err;
  EXPECT_EQ(output.out, "") << "a refused merge still printed a summary";
}

INSTANTIATE_TEST_SUITE_P(
    Table, MergeRefusal,
    ::testing::Values(
        Refusal{"not_json", [] { return std::string("runs: 12\n"); },
                "not a race_stress summary: it is not JSON"},
        Refusal{"other_json", [] { return std::string(R"({"runs": 12})"); },
                "not a race_stress summary: it is not a race_stress summary (no \"format\")"},
        Refusal{"older_format",
                [] {
                  // The format is named before other members are judged, so an old summary is
                  // reported as old and not as one with wrong members.
                  return edited(summary_of(second_shard),
                                [](auto &j) { j["format"] = "race_stress summary 1"; });
                },
                "not a race_stress summary: its format is \"race_stress summary 1\", not "
                "\"race_stress summary 3\" (written by another race_stress)"},
        Refusal{"a_member_missing",
                [] { return edited(summary_of(second_shard), [](auto &j) { j.erase("shards"); }); },
                "not a race_stress summary: it has no \"shards\""},
        Refusal{"runs_that_do_not_add_up",
                [] { return edited(summary_of(second_shard), [](auto &j) { j["runs"] = 3; }); },
                "not a race_stress summary: its \"runs\" is not \"passed\" plus \"failed\""},
        // A failure must not be erased by a summary that claims minus one.
        Refusal{"a_negative_count",
                [] {
                  return edited(summary_of(second_shard), [](auto &j) {
                    // 12 and -1 still add up to the 11 runs and the kinds are emptied to match, so
                    // the sums alone do not give the negative count away.
                    j["passed"] = 12;
                    j["failed"] = -1;
                    j["failures_by_kind"] = nlohmann::json::object();
                  });
                },
                "not a race_stress summary: its \"failed\" is -1, not a whole number from 0 to "
                "18446744073709551615"},
        Refusal{"a_fraction",
                [] { return edited(summary_of(second_shard), [](auto &j) { j["passed"] = 9.5; }); },
                "not a race_stress summary: its \"passed\" is 9.5, not a whole number from 0 to "
                "18446744073709551615"},
        Refusal{
            "a_count_as_a_float",
            [] { return edited(summary_of(second_shard), [](auto &j) { j["passed"] = 1e30; }); },
            "not a race_stress summary: its \"passed\" is 1e+30, not a whole number from 0 "
            "to 18446744073709551615"},
        Refusal{"a_count_beyond_64_bits",
                [] {
                  // This is 2^64, one more than fits. The parser falls back to a floating-point
                  // number, which is why the message shows 1.8446744073709552e+19 and not the
                  // digits as written.
                  return replaced(summary_json(summary_of(second_shard)), "\"passed\": 10,",
                                  "\"passed\": 18446744073709551616,");
                },
                "not a race_stress summary: its \"passed\" is 1.8446744073709552e+19, not a whole "
                "number from 0 to 18446744073709551615"},
        Refusal{"a_negative_time",
                [] {
                  return edited(summary_of(second_shard),
                                [](auto &j) { j["shards"][0]["elapsed_ms"] = -5; });
                },
                "not a race_stress summary: its \"shards[0].elapsed_ms\" is -5, not a whole "
                "number from 0 to 1000000000000000"},
        Refusal{"a_negative_count_in_a_shard",
                [] {
                  return edited(summary_of(second_shard),
                                [](auto &j) { j["shards"][0]["failed"] = -1; });
                },
                "not a race_stress summary: its \"shards[0].failed\" is -1, not a whole number "
                "from 0 to 18446744073709551615"},
        Refusal{"a_seed_step_of_zero",
                [] {
                  return edited(summary_of(second_shard),
                                [](auto &j) { j["shards"][0]["seeds"]["step"] = 0; });
                },
                "not a race_stress summary: its \"shards[0].seeds.step\" is 0, not a whole number "
                "from 1 to 18446744073709551615"},
        Refusal{"a_duplicate_key",
                [] {
                  // A parsed object holds a key once, so the duplicate has to be noticed while
                  // reading. Otherwise one of the two counts would vanish without a word.
                  return replaced(summary_json(summary_of(second_shard)), "\"failed\": 1,",
                                  "\"failed\": 0, \"failed\": 1,");
                },
                "not a race_stress summary: its \"failed\" is given twice"},
        Refusal{"kinds_that_do_not_add_up",
                [] {
                  return edited(summary_of(second_shard),
                                [](auto &j) { j["failures_by_kind"]["other"] = 1; });
                },
                "not a race_stress summary: its \"failures_by_kind\" add up to 2, not its "
                "\"failed\" (1)"},
        Refusal{"run_times_that_do_not_add_up",
                [] {
                  return edited(summary_of(second_shard), [](auto &j) {
                    // The added bucket claims four runs at 700 ms: 11 and 4 make the 15 of the
                    // message.
                    j["run_times"]["buckets"].push_back(nlohmann::json::array({700, 4}));
                  });
                },
                "not a race_stress summary: its \"run_times\" hold 15 runs, not its \"runs\" "
                "(11)"},
        Refusal{"shards_that_do_not_add_up",
                [] {
                  return edited(summary_of(second_shard),
                                [](auto &j) { j["shards"][0]["runs"] = 5; });
                },
                "not a race_stress summary: its \"shards\" add up to 5 runs, not its "
                "\"runs\" (11)"},
        Refusal{"more_files_than_failures",
                [] {
                  return edited(summary_of(second_shard),
                                [](auto &j) { j["failure_files"].push_back("f2/9.txt"); });
                },
                "not a race_stress summary: its \"failure_files\" name 2 files, more than its "
                "\"failed\" (1)"},
        // Each count in range, the sum past 2^64: refused, not wrapped.
        Refusal{"sums_that_overflow",
                [] {
                  return edited(summary_of(second_shard), [](auto &j) {
                    // The file is consistent in itself, and its runs, one more than its passes,
                    // still fit. Adding the first file's 10 passes gives 2^64 + 4, which would
                    // wrap to 4.
                    set_passed(j, std::numeric_limits<std::uint64_t>::max() - 5);
                  });
                },
                "its \"passed\" added to the others' goes beyond 18446744073709551615"},
        Refusal{"another_program",
                [] {
                  Summary other = summary_of(second_shard);
                  other.program = "/build/case/stream_hook_race";
                  return summary_json(other);
                },
                "a summary of another program: \"/build/case/stream_hook_race\", not "
                "\"/build/case/stream_hook_race_observed\" as in {first}"},
        Refusal{"other_arguments",
                [] {
                  Summary other = summary_of(second_shard);
                  // An empty list of arguments is worded as none in the message, not as an empty
                  // pair of quotes.
                  other.args = {};
                  return summary_json(other);
                },
                "a summary of the program with other arguments: none, not "
                "\"--gtest_brief=1\" as in {first}"},
        Refusal{"another_build",
                [] {
                  Summary other = summary_of(second_shard);
                  // The path of the program stays the same, so only the digest can tell that the
                  // file behind it was another one.
                  other.identity.build = "sha256:4567";
                  return summary_json(other);
                },
                "a summary of another build of the program: sha256:4567, not sha256:0123 as in "
                "{first}"},
        Refusal{"another_tool",
                [] {
                  Summary other = summary_of(second_shard);
                  other.identity.tool = "/opt/vesk";
                  return summary_json(other);
                },
                "a summary of another tool: \"/opt/vesk\", not \"/build/standin/vesk\" as in "
                "{first}"},
        Refusal{"another_fault_build",
                [] {
                  Summary other = summary_of(second_shard);
                  // Here too the path agrees. The line from the tool's help is what tells two
                  // builds at one path apart.
                  other.identity.tool_fault = "This build has no seeded fault.";
                  return summary_json(other);
                },
                "a summary of another build of the tool: \"This build has no seeded fault.\", "
                "not \"Seeded fault: hook-check-peek\" as in {first}"},
        Refusal{"without_the_nemesis",
                [] { return summary_json(summary_of(second_shard, std::nullopt)); },
                "runs with the schedule plain, and {first} has runs with the schedule pauses"},
        Refusal{"at_the_gate",
                [] {
                  Summary other = summary_of(second_shard);
                  // The base seed stays set, so the schedule by itself is enough to keep two
                  // summaries apart.
                  other.schedule = std::string("gate");
                  return summary_json(other);
                },
                "runs with the schedule gate, and {first} has runs with the schedule pauses"},
        Refusal{"the_same_shard",
                [] {
                  // These are the same figures as the default first file, which is how one summary
                  // given twice looks to the merge.
                  return summary_json(summary_of({1, 2, 10, 1, 0s, 10s}));
                },
                "shard 1/2 and {first}'s shard 1/2 are the same shard (two runners given one "
                "--shard, or one summary twice)"},
        Refusal{"another_split",
                [] {
                  return summary_json(summary_of({2, 3, 10, 1, 0s, 10s}));
                },
                "shard 2/3 and {first}'s shard 1/2 are of different splits"},
        // A split of 3 whose shards drew their own bases, 2 apart: shard 1's
        // seeds reach shard 2's after 2^33 / 3 of its runs.
        Refusal{"shared_seeds",
                [] {
                  // With base 2 this shard's first seed is 2^33 + 1, the number that shard 1 with
                  // base 0 reaches after 2,863,311,531 steps of 3.
                  return summary_json(summary_of({2, 3, 10, 1, 0s, 10s}, 2));
                },
                "shard 2/3 and {first}'s shard 1/3 gave runs the same nemesis seeds",
                [] {
                  return edited(summary_of({1, 3, 10, 1, 0s, 10s}, 0),
                                [](auto &j) { j["shards"][0]["seeds"]["count"] = 3'000'000'000U; });
                }}),
    [](const ::testing::TestParamInfo<Refusal> &instance) { return instance.param.name; });

TEST_F(MergeProgram, NeedsSummariesAndReadableFiles) {
  const Output none = merge({});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("merge needs the summaries to merge"), std::string::npos) << none.err;
  const std::string missing = path_to_utf8(temp_.path() / "missing.json");
  const Output unreadable = merge({missing});
  EXPECT_EQ(unreadable.exit_code, 2);
  // Only the start is compared, because the reason after it is the system's own text and varies.
  EXPECT_EQ(unreadable.err.rfind("race_stress merge: " + missing + ": cannot read it: ", 0), 0U)
      << unreadable.err;
}

// Only regular files of a bounded size are read: a FIFO would hang the merge
// and a device or a huge file would fill the memory.
TEST_F(MergeProgram, ReadsOnlyRegularFilesOfBoundedSize) {
  const std::string big = path_to_utf8(temp_.path() / "big.json");
  // The file has to exist before it can be resized, so it is first written empty. Resizing then
  // sets a length one byte over the limit without the test having to hold or write that much.
  fs::resize_file(file("big.json", ""), largest_summary_file + 1);
  const Output oversized = merge({big});
  EXPECT_EQ(oversized.exit_code, 2);
  EXPECT_EQ(oversized.err, "race_stress merge: " + big + ": cannot read it: it is larger than " +
                               format_count(largest_summary_file) + " bytes\n");

  const std::string folder = path_to_utf8(temp_.path());
  const Output not_a_file = merge({folder});
  EXPECT_EQ(not_a_file.exit_code, 2);
  EXPECT_EQ(not_a_file.err,
            "race_stress merge: " + folder + ": cannot read it: it is not a regular file\n");

  const std::string fifo = path_to_utf8(temp_.path() / "fifo");
  Command mkfifo("/usr/bin/mkfifo");
  mkfifo.args = {fifo};
  // The platform is asked first, so that Windows never tries to start mkfifo. Skipping leaves the
  // test here, after the checks for size and folder have already run.
  if (platform_is_windows() || run(mkfifo, 10s).exit_code != 0) {
    GTEST_SKIP() << "this system has no FIFOs in folders";
  }
  // The FIFO has no writer, so a plain open for reading would wait for one, and /dev/zero never
  // reaches an end. Both must be refused by their type before anything is read.
  for (const std::string &device : {fifo, std::string("/dev/zero")}) {
    const Output refused = merge({device});
    EXPECT_EQ(refused.exit_code, 2) << device;
    EXPECT_EQ(refused.err,
              "race_stress merge: " + device + ": cannot read it: it is not a regular file\n");
  }
}

// Names and kinds from a summary reach the terminal with their control
// characters shown, not obeyed.
TEST_F(MergeProgram, PrintsControlCharactersEscaped) {
  Summary summary = summary_of({1, 1, 3, 1, 0s, 1s});
  // The new kind keeps the count of 1, because the kinds must still add up to the one failure or
  // the file would be refused before it is printed.
  summary.failures_by_kind = {{"lost\x1b]0;owned\x07", 1}};
  summary.failure_files = {path_from_utf8("f/\x1b[2Jrun.txt")};
  // The shard has its own list of files, which is kept the same as the summary's.
  summary.shards[0].failure_files = summary.failure_files;
  const Output output = merge({file("sneaky.json", summary_json(summary))});
  // Exit status 1 comes from the failure in the summary and shows that the odd names were
  // accepted, not refused.
  EXPECT_EQ(output.exit_code, 1) << output.err;
  EXPECT_EQ(output.out.find('\x1b'), std::string::npos) << output.out;
  EXPECT_NE(output.out.find("  lost\\x1b]0;owned\\x07\n"), std::string::npos) << output.out;
  EXPECT_NE(output.out.find("  f/\\x1b[2Jrun.txt\n"), std::string::npos) << output.out;

  // A path from the command line goes into the error message, so it needs the same escaping as
  // text from a file.
  const Output refused = merge({path_to_utf8(temp_.path()) + "/missing\x1b[31m.json"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err.find('\x1b'), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("/missing\\x1b[31m.json: cannot read it"), std::string::npos)
      << refused.err;
}

// Ten thousand small summaries hold a few run times each: the merge keeps
// only the milliseconds that some run took, and its figures are those of
// one runner that ran them all.
TEST(MergeTimes, SparseRunTimesAddUpAsOneRunnerWould) {
  RunTimes one_runner;
  RunTimes merged_times;
  for (int shard = 0; shard < 50; ++shard) {
    RunTimes part;
    for (int run = 0; run < 20; ++run) {
      // The multipliers scatter the times from 400 to 1899 ms, so the parts have different
      // buckets, some of which meet in the merge.
      const auto took = std::chrono::milliseconds((shard * 37 + run * 101) % 1500 + 400);
      part.add(took);
      one_runner.add(took);
    }
    if (shard == 7) {
      // One run longer than the bucket limit. With it the 50 parts of 20 runs come to 1001.
      part.add(75s);
      one_runner.add(75s);
    }
    // The shortest and longest times are handed over beside the buckets, because 75 s cannot be
    // recovered from a last bucket that says 60,000 ms.
    const RunTimes restored = RunTimes::restored(part.buckets(), part.shortest(), part.longest());
    merged_times.merge(restored);
  }
  EXPECT_EQ(merged_times.buckets(), one_runner.buckets());
  EXPECT_EQ(merged_times.count(), 1001U);
  // The ends 0 and 1 are included, where an error of one in the rank would leave the range of
  // runs.
  for (const double q : {0.0, 0.25, 0.5, 0.99, 1.0}) {
    EXPECT_EQ(merged_times.percentile(q), one_runner.percentile(q)) << q;
  }
  EXPECT_EQ(merged_times.shortest(), one_runner.shortest());
  EXPECT_EQ(merged_times.longest(), 75s);
  // Times over a minute are counted together in the bucket at 60,000 ms, which keeps the table
  // bounded. Only longest still knows the 75 s.
  EXPECT_EQ(merged_times.buckets().back(), (std::pair<std::uint64_t, std::uint64_t>{60'000, 1}));
}

// Leaves its nemesis seed (its last argument) as a file in the folder, made
// anew: a seed given twice fails the second run that has it.
RACE_CHILD_COMMAND(shard_seed_mark) {
  // The first argument is the folder given after "--"; race_stress adds the seed behind it.
  const fs::path mark = path_from_utf8(args.at(0)) / path_from_utf8(args.at(1));
  if (fs::exists(mark)) {
    std::fputs("tests/x.cpp:1: Failure\nFailed\nseed given twice\n", stdout);
    return 1;
  }
  // The name alone carries the information, so the file stays empty. The test later reads the
  // seeds back as a listing of the folder.
  write_file(mark, "");
  std::fputs("[  PASSED  ] 1 test.\n", stdout);
  return 0;
}

// A split run as the recipes run it: shards side by side, each its own
// process with its own failures folder and summary, then the merge.
class SplitRun : public ::testing::Test {
protected:
  TempDir temp_;

  // The shard writes its summary here and the merge reads it from here, so both sides get the path
  // from this one place.
  fs::path summary_file(unsigned index) const {
    return temp_.path() / path_from_utf8("shard-" + std::to_string(index) + ".json");
  }

  // Each shard needs a failures folder of its own, since a second runner on one in use is refused.
  // The program is put last, so a test can still append "--" and arguments for it.
  Command shard_command(unsigned index, unsigned count, const std::string &program,
                        std::vector<std::string> options) const {
    Command command(build::race_stress_exe);
    command.args = {
        "--shard",
        std::to_string(index) + "/" + std::to_string(count),
        "--failures",
        path_to_utf8(temp_.path() / path_from_utf8("failures-" + std::to_string(index))),
        "--json",
        path_to_utf8(summary_file(index))};
    command.args.insert(command.args.end(), options.begin(), options.end());
    command.args.push_back(program);
    return piped(command);
  }

  // Starts every shard, then waits for them all; their standard outputs.
  static std::vector<Output> run_side_by_side(const std::vector<Command> &commands) {
    std::vector<Child> shards;
    shards.reserve(commands.size());
    // All the shards are started before the first wait. Waiting inside this loop would run them
    // one after another and never let two overlap.
    for (const Command &command : commands) {
      shards.push_back(Child::start(command));
    }
    std::vector<Output> outputs;
    outputs.reserve(shards.size());
    // Waiting in the order of starting keeps outputs lined up with commands, so outputs[0] belongs
    // to shard 1. The limit applies to each wait, not to the whole.
    for (Child &shard : shards) {
      outputs.push_back(shard.wait_with_output(120s));
    }
    return outputs;
  }

  // Passes the summaries in the order of their shards, the order in which the test of the totals
  // collects the files it expects.
  Output merge(unsigned count, const fs::path &json) const {
    Command command(build::race_stress_exe);
    command.args = {"merge", "--json", path_to_utf8(json)};
    for (unsigned index = 1; index <= count; ++index) {
      command.arg(path_to_utf8(summary_file(index)));
    }
    return run(piped(command), 60s);
  }
};

TEST_F(SplitRun, NoTwoShardsRunTheSameSeed) {
  constexpr unsigned count = 4;
  const fs::path seeds = temp_.path() / "seeds";
  fs::create_directory(seeds);
  std::vector<Command> commands;
  for (unsigned index = 1; index <= count; ++index) {
    // Every shard gets the same base seed and only --shard differs, so distinct seeds can come
    // from nothing else.
    Command command = shard_command(index, count, path_to_utf8(current_executable_path()),
                                    {"--nemesis", "--seed", "9", "--runs", "6", "--jobs", "3"});
    // What follows "--" goes to the program and not to race_stress.
    command.args.emplace_back("--");
    command.args.push_back(path_to_utf8(seeds));
    command.set_env("RACE_TEST_CHILD", "shard_seed_mark");
    commands.push_back(command);
  }
  for (const Output &output : run_side_by_side(commands)) {
    // A repeated seed makes the child fail and its shard exit with 1, so this check already covers
    // seeds shared between shards.
    EXPECT_EQ(output.exit_code, 0) << output.out << output.err;
  }
  std::set<std::string> given;
  for (const auto &entry : fs::directory_iterator(seeds)) {
    given.insert(path_to_utf8(entry.path().filename()));
  }
  std::set<std::string> one_runner;
  // Four shards of six runs must leave the 24 files that one runner with base seed 9 would. The
  // names go through nemesis_seed_argument, the text form the programs receive.
  for (std::uint64_t run = 1; run <= std::uint64_t{6} * count; ++run) {
    one_runner.insert(nemesis_seed_argument(run_seed(9, run)));
  }
  EXPECT_EQ(given, one_runner);
  // Summaries from real shards must also pass the merge's own check for shared seeds, which the
  // made-up ones above do not show.
  EXPECT_EQ(merge(count, temp_.path() / "merged.json").exit_code, 0);
}

// Against the observed race program and the fake tool: shard 1's tool
// delivers twice (every run fails, each kept with its shard), the others'
// once. The merged totals are the shards' sums, and the merge of shard 1
// alone is shard 1's summary.
TEST_F(SplitRun, TheMergedTotalsAreTheShardsSums) {
  constexpr unsigned count = 3;
  std::vector<Command> commands;
  for (unsigned index = 1; index <= count; ++index) {
    Command command = shard_command(index, count, build::observed_with_fake_exe,
                                    {"--nemesis", "--seed", "3", "--runs", "2", "--jobs", "2"});
    const std::string sandboxes = path_to_utf8(temp_.path());
    // Systems look for their temporary folder under different variables, so the three are set
    // together and what the runs create there lies beneath temp_.
    command.set_env("TMPDIR", sandboxes).set_env("TMP", sandboxes).set_env("TEMP", sandboxes);
    command.set_env("FAKE_VESK_SCENARIO", index == 1 ? "both" : "stream_once");
    commands.push_back(command);
  }
  // Shard 1 fails every run; the others pass unless the machine is too slow
  // for the case's pauses (as Windows programs under Wine, six at a time, can
  // be), which changes no sum.
  const std::vector<Output> outputs = run_side_by_side(commands);
  EXPECT_EQ(outputs[0].exit_code, 1) << outputs[0].out << outputs[0].err;
  for (const Output &output : outputs) {
    EXPECT_TRUE(output.exit_code == 0 || output.exit_code == 1) << output.out << output.err;
  }

  const fs::path merged_file = temp_.path() / "merged.json";
  const Output merged = merge(count, merged_file);
  EXPECT_EQ(merged.exit_code, 1) << merged.out << merged.err;
  const auto whole = nlohmann::json::parse(read_file(merged_file));
  // The sums are kept as JSON, so each can be compared by name with the member of the merged
  // summary.
  nlohmann::json sums = {{"runs", 0}, {"passed", 0}, {"failed", 0}, {"interrupted", 0}};
  std::map<std::string, std::uint64_t> kinds;
  std::vector<std::string> files;
  // The expected values are gathered from the files the shards wrote, not from constants, so the
  // comparison holds even if a slow machine made some runs fail.
  for (unsigned index = 1; index <= count; ++index) {
    const auto shard = nlohmann::json::parse(read_file(summary_file(index)));
    for (const char *name : {"runs", "passed", "failed", "interrupted"}) {
      sums[name] = sums[name].get<std::uint64_t>() + shard[name].get<std::uint64_t>();
    }
    for (const auto &[kind, number] : shard["failures_by_kind"].items()) {
      kinds[kind] += number.get<std::uint64_t>();
    }
    for (const auto &kept : shard["failure_files"]) {
      files.push_back(kept.get<std::string>());
      // The text must credit each file to the shard that kept it, which the plain list of files in
      // the JSON does not say.
      EXPECT_NE(
          merged.out.find(kept.get<std::string>() + " (shard " + std::to_string(index) + "/3)\n"),
          std::string::npos)
          << merged.out;
    }
  }
  for (const auto &[name, sum] : sums.items()) {
    EXPECT_EQ(whole[name], sum) << name;
  }
  // Three shards of two runs. This fixed figure guards against sums that agree merely because the
  // shards ran too little.
  EXPECT_EQ(whole["runs"], 6);
  // Both runs of shard 1 fail for certain. More failures are accepted, since the other shards
  // depend on the machine's speed.
  EXPECT_GE(whole["failed"].get<int>(), 2);
  EXPECT_EQ(whole["failures_by_kind"], nlohmann::json(kinds));
  EXPECT_EQ(whole["failure_files"], nlohmann::json(files));

  const fs::path alone = temp_.path() / "alone.json";
  Command one(build::race_stress_exe);
  one.args = {"merge", "--json", path_to_utf8(alone), path_to_utf8(summary_file(1))};
  const Output merged_alone = run(piped(one), 60s);
  // The status is that of the failures in shard 1, not of an error in the merge.
  EXPECT_EQ(merged_alone.exit_code, 1);
  // The two files must be equal byte for byte, which also covers the figures the merge computes
  // again.
  EXPECT_EQ(read_file(alone), read_file(summary_file(1)));
  // Only the end is compared, because the runner may have printed other lines before its summary,
  // which a merge has no part in.
  EXPECT_TRUE(outputs[0].out.ends_with(merged_alone.out)) << outputs[0].out << merged_alone.out;
}

} // namespace
} // namespace race::stress
