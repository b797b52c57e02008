// The summary as JSON: written, and read back with every field checked.
#include <race/stress/stress_load.hpp>
#include <race/stress/stress_statistics.hpp>
#include <race/stress/stress_summary_json.hpp>
#include <race/stress/stress_text.hpp>
#include <race/stress/stress_usage_error.hpp>
#include <race/support/fs.hpp>
#include <race/support/text.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <set>

namespace race::stress {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Writes a Summary as a JSON document and rebuilds one from such a document, refusing whatever
// does not fit. Reading goes in stages: parse_strictly yields the JSON, check_format settles that
// it is a known summary, the read_ functions fill the Summary through Field, and check_sums then
// compares the totals with each other. Field carries the path of a value along with it, so a
// refusal can name the place. Most refusals are thrown as SummaryError. Rates, percentiles and
// load verdicts are written for other readers and are not read back, since they follow from the
// counts and times.
constexpr std::string_view summary_format = "race_stress summary 3";

// No run time or start is this far from zero: 31 700 years in milliseconds,
// well within every sum the merge makes.
constexpr std::uint64_t longest_time_ms = 1'000'000'000'000'000;

// An absent value is written as null, not left out, because the reader's Field::at refuses a
// missing key.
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
  // Each bucket becomes a two-element array [ms, count], the shape that run_times_of insists on.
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
  // A default json is null, and it stays so for a shard without seeds; seeds_of reads that back as
  // no range.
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
  // The interval depends on the failures: the rule of three without any, Wilson otherwise. The
  // "method" entry below repeats that choice and must change with failure_rate_interval.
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
      {"schedule", summary.schedule},
      {"nemesis", summary.base_seed.has_value()},
      {"base_seed", optional_json(summary.base_seed)},
      {"jobs", summary.jobs},
      {"runs", summary.runs()},
      {"passed", summary.passed},
      {"failed", summary.failed},
      {"interrupted", summary.interrupted},
      {"left_behind", summary.left_behind},
      {"tool_pace", summary.tool_pace},
      {"plans_left_out", summary.plans_left_out},
      {"failures_by_kind", summary.failures_by_kind},
      {"failure_files", paths_json(summary.failure_files)},
      {"failures_not_kept", summary.failures_not_kept},
      {"shards", shards},
      {"elapsed_seconds", std::chrono::duration<double>(summary.elapsed).count()},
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

using Count = std::uint64_t;
constexpr Count most_count = std::numeric_limits<Count>::max();

// A value of the summary with where it sits ("shards[0].failed"), so that a
// refusal names the field.
class Field {
public:
  // Keeps a reference to the value, so the parsed document must outlive every Field made from it.
  Field(const json &value, std::string path) : value_(value), path_(std::move(path)) {}

  bool has(const char *name) const { return value_.is_object() && value_.contains(name); }

  // Tests has first, so that a missing key, or a value that is no object, ends in a SummaryError
  // with the full path instead of an exception of the JSON library. Under "load", the key
  // "load_per_core" gets the path "load.load_per_core".
  Field at(const char *name) const {
    const std::string path = path_.empty() ? name : path_ + "." + name;
    if (!has(name)) {
      throw SummaryError("it has no " + race::quoted(path));
    }
    return {value_.at(name), path};
  }

  // Callers keep index below list_size, which also refuses a value that is not an array.
  Field at(std::size_t index) const {
    return {value_.at(index), path_ + "[" + std::to_string(index) + "]"};
  }

  bool is_null() const { return value_.is_null(); }
  const json &value() const { return value_; }
  const std::string &path() const { return path_; }

  // A whole number from least to most; a negative one, a fraction or a
  // number beyond 64 bits is refused, never cut or wrapped.
  Count whole(Count least = 0, Count most = most_count) const {
    // Stays empty for whatever is not a whole number, so that one test below refuses a wrong type
    // and a wrong range alike. The parser stores a number too large for 64 bits as a floating one,
    // so neither branch takes it, and 1.0 is refused for the same reason.
    std::optional<Count> number;
    if (value_.is_number_unsigned()) {
      number = value_.get<Count>();
    } else if (value_.is_number_integer() && value_.get<std::int64_t>() >= 0) {
      number = static_cast<Count>(value_.get<std::int64_t>());
    }
    if (!number || *number < least || *number > most) {
      throw SummaryError("its " + name() + " is " + shown() + ", not a whole number from " +
                         std::to_string(least) + " to " + std::to_string(most));
    }
    return *number;
  }

  // Only an explicit null means absent; a missing key has already been refused by at.
  std::optional<Count> optional_whole(Count most = most_count) const {
    return is_null() ? std::nullopt : std::optional<Count>(whole(0, most));
  }

  // The limit is applied before the cast, so the count fits the signed type of milliseconds.
  milliseconds time() const {
    return milliseconds(static_cast<milliseconds::rep>(whole(0, longest_time_ms)));
  }

  std::string text() const {
    if (!value_.is_string()) {
      throw not_what_a_summary_holds();
    }
    return value_.get<std::string>();
  }

  std::optional<std::string> optional_text() const {
    return is_null() ? std::nullopt : std::optional<std::string>(text());
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> all;
    for (std::size_t index = 0; index < list_size(); ++index) {
      all.push_back(at(index).text());
    }
    return all;
  }

  std::size_t list_size() const {
    if (!value_.is_array()) {
      throw not_what_a_summary_holds();
    }
    return value_.size();
  }

  bool flag() const {
    if (!value_.is_boolean()) {
      throw not_what_a_summary_holds();
    }
    return value_.get<bool>();
  }

  std::optional<double> optional_load() const {
    if (is_null()) {
      return std::nullopt;
    }
    // Takes whole and fractional numbers alike, as a load average may be written as 2 or 2.5.
    if (!value_.is_number() || value_.get<double>() < 0) {
      throw SummaryError("its " + name() + " is " + shown() +
                         ", not a load average (a number from 0)");
    }
    return value_.get<double>();
  }

  std::string name() const { return race::quoted(path_); }

  // Returned, not thrown, so that the throw stands at the place of the check and the control flow
  // is plain there.
  SummaryError not_what_a_summary_holds() const {
    return SummaryError("its " + name() + " is not what a summary holds");
  }

private:
  std::string shown() const { return value_.dump(-1, ' ', false, json::error_handler_t::replace); }

  const json &value_;
  std::string path_;
};

// JSON nested deeper than any summary is refused before it costs a deep
// recursion.
constexpr int deepest_nesting = 16;

// The document, with a key given twice in one object refused: which of the
// two a reader takes differs from reader to reader.
json parse_strictly(std::string_view text) {
  // One set of keys for each object that is open at the moment, the innermost at the back. The
  // same key may thus appear in two shards, but not twice in one; arrays need no entry.
  std::vector<std::set<std::string>> keys;
  const json::parser_callback_t check = [&keys](int depth, json::parse_event_t event,
                                                json &parsed) {
    if (depth > deepest_nesting) {
      throw SummaryError("it is nested deeper than a summary is");
    }
    switch (event) {
    case json::parse_event_t::object_start:
      keys.emplace_back();
      break;
    case json::parse_event_t::object_end:
      keys.pop_back();
      break;
    case json::parse_event_t::key:
      if (!keys.back().insert(parsed.get<std::string>()).second) {
        throw SummaryError("its " + race::quoted(parsed.get<std::string>()) + " is given twice");
      }
      break;
    default:
      break;
    }
    // True keeps the value; false would make the parser drop it from the document.
    return true;
  };
  try {
    return json::parse(text, check);
  } catch (const json::exception &) {
    // Only the library's own exceptions are caught here, so the messages that check throws for
    // nesting and repeated keys are not replaced by this one.
    throw SummaryError("it is not JSON");
  }
}

std::vector<std::filesystem::path> paths_of(const Field &field) {
  std::vector<std::filesystem::path> paths;
  for (const auto &path : field.texts()) {
    paths.push_back(path_from_utf8(path));
  }
  return paths;
}

Count added(Count a, Count b, const Field &field, std::string_view what) {
  // Tested by subtraction, since a + b would wrap before it could be compared: with a one below
  // most_count, b = 1 is taken and b = 2 refused.
  if (b > most_count - a) {
    throw SummaryError("its " + field.name() + " " + std::string(what) + " beyond " +
                       std::to_string(most_count));
  }
  return a + b;
}

// Reads what run_times_json wrote. The counts are totalled with a check here because
// RunTimes::restored adds them without one.
RunTimes run_times_of(const Field &field) {
  const Field buckets = field.at("buckets");
  std::vector<std::pair<Count, Count>> kept;
  Count total = 0;
  for (std::size_t index = 0; index < buckets.list_size(); ++index) {
    const Field bucket = buckets.at(index);
    if (bucket.list_size() != 2) {
      throw bucket.not_what_a_summary_holds();
    }
    // The index is spelled std::size_t{0} because a plain 0 is also a null pointer and would fit
    // the at that takes a name. The time may equal kept_milliseconds, the bucket that gathers all
    // longer runs.
    kept.emplace_back(
        bucket.at(std::size_t{0}).whole(0, static_cast<Count>(RunTimes::kept_milliseconds)),
        bucket.at(std::size_t{1}).whole());
    total = added(total, kept.back().second, field, "hold runs");
  }
  const milliseconds shortest = field.at("shortest").time();
  const milliseconds longest = field.at("longest").time();
  // Without runs the two times mean nothing, and restored ignores them too, so their order is not
  // checked.
  if (total > 0 && shortest > longest) {
    throw SummaryError("its " + field.at("shortest").name() + " is more than its " +
                       field.at("longest").name());
  }
  return RunTimes::restored(kept, shortest, longest);
}

// Every reason that stop_reason_text can name belongs here; one left out could be written into a
// summary but not read back.
constexpr std::array all_stop_reasons{StopReason::runs_done,    StopReason::time_up,
                                      StopReason::failure,      StopReason::interrupted,
                                      StopReason::cannot_start, StopReason::cannot_record};

// Matches against stop_reason_text, so the wording lives in one place and writer and reader cannot
// drift apart.
StopReason stop_reason_of(const std::string &text) {
  for (const StopReason reason : all_stop_reasons) {
    if (stop_reason_text(reason) == text) {
      return reason;
    }
  }
  throw SummaryError("its \"stopped\" is " + race::quoted(text) + ", no reason a runner stops for");
}

std::optional<SeedRange> seeds_of(const Field &field) {
  if (field.is_null()) {
    return std::nullopt;
  }
  // A step of at least 1 is needed by the division below and by the remainders that seeds_overlap
  // takes.
  const SeedRange seeds{field.at("first").whole(), field.at("step").whole(1),
                        field.at("count").whole()};
  // Asks whether the last seed, first + (count - 1) * step, fits 64 bits, without computing it. If
  // the top were 255, first 250 and step 4 would allow (255 - 250) / 4 = 1 further step: count 2
  // ends at 254, count 3 is refused. An empty range is let through first, as its count - 1 would
  // wrap.
  if (seeds.count > 0 && seeds.count - 1 > (most_count - seeds.first) / seeds.step) {
    throw SummaryError("its " + field.name() + " run past " + std::to_string(most_count));
  }
  return seeds;
}

ShardPart shard_of(const Field &field) {
  ShardPart part;
  const std::string shard = field.at("shard").text();
  // parse_shard words its refusal for the --shard option, so it is turned into one about the
  // summary.
  try {
    part.shard = parse_shard(shard);
  } catch (const UsageError &) {
    throw SummaryError("a shard of it is " + race::quoted(shard) + ", not I/N");
  }
  // The limit is the width of the base seed, which run_seed shifts into the upper 32 bits of each
  // seed.
  part.base_seed = field.at("base_seed").optional_whole(std::numeric_limits<std::uint32_t>::max());
  part.seeds = seeds_of(field.at("seeds"));
  part.started = std::chrono::system_clock::time_point(field.at("started_unix_ms").time());
  part.elapsed = field.at("elapsed_ms").time();
  part.runs = field.at("runs").whole();
  part.failed = field.at("failed").whole();
  part.failure_files = paths_of(field.at("failure_files"));
  if (part.failed > part.runs) {
    throw SummaryError("its " + field.at("failed").name() + " is more than its " +
                       field.at("runs").name());
  }
  // Fewer files than failures are accepted, since failures may go unkept; more files than failures
  // cannot be true.
  if (part.failure_files.size() > part.failed) {
    throw SummaryError("its " + field.at("failure_files").name() + " name " +
                       std::to_string(part.failure_files.size()) + " files, more than its " +
                       field.at("failed").name() + " (" + std::to_string(part.failed) + ")");
  }
  return part;
}

// The format of the summaries that this runner reads besides its own: they
// kept every failure, so none is counted as not kept.
constexpr std::string_view earlier_format = "race_stress summary 2";

// Must run before any field is read: a summary of another format is then refused by its format,
// not by the first field it happens to lack. It also settles that "format" is a string, which
// read_counts relies on.
void check_format(const json &document) {
  if (!document.is_object() || !document.contains("format") || !document.at("format").is_string()) {
    throw SummaryError("it is not a race_stress summary (no \"format\")");
  }
  const auto format = document.at("format").get<std::string>();
  if (format != summary_format && format != earlier_format) {
    throw SummaryError("its format is " + race::quoted(format) + ", not " +
                       race::quoted(summary_format) + " (written by another race_stress)");
  }
}

void read_identity(const Field &document, Summary &summary) {
  summary.program = document.at("program").text();
  summary.args = document.at("args").texts();
  summary.identity.build = document.at("build").text();
  summary.identity.tool = document.at("tool").optional_text();
  summary.identity.tool_fault = document.at("tool_fault").optional_text();
  summary.base_seed =
      document.at("base_seed").optional_whole(std::numeric_limits<std::uint32_t>::max());
  // "nemesis" only repeats whether there is a base seed, so a disagreement means that one of them
  // was changed.
  if (document.at("nemesis").flag() != summary.base_seed.has_value()) {
    throw SummaryError(R"(its "nemesis" and "base_seed" disagree)");
  }
  // Summaries written before the gate name no schedule: the nemesis's runs
  // were paused.
  summary.schedule = summary.base_seed ? "pauses" : "plain";
  if (document.has("schedule")) {
    summary.schedule = document.at("schedule").text();
  }
  if (summary.schedule != "plain" && summary.schedule != "pauses" && summary.schedule != "gate") {
    throw SummaryError(R"(its "schedule" is none of "plain", "pauses" and "gate")");
  }
  // A plain schedule goes without a base seed and the other two need one: "gate" with a null base
  // seed is refused, and so is "plain" with a seed.
  if ((summary.schedule != "plain") != summary.base_seed.has_value()) {
    throw SummaryError(R"(its "schedule" and "base_seed" disagree)");
  }
}

void read_counts(const Field &document, Summary &summary) {
  // The limit is that of unsigned, so the cast drops nothing.
  summary.jobs =
      static_cast<unsigned>(document.at("jobs").whole(0, std::numeric_limits<unsigned>::max()));
  summary.passed = document.at("passed").whole();
  summary.failed = document.at("failed").whole();
  summary.interrupted = document.at("interrupted").whole();
  // Required of the current format and optional in the earlier one. When a current summary lacks
  // the field, the format test still leads to at, which refuses it by name.
  if (document.has("failures_not_kept") ||
      document.value().at("format").get<std::string>() == summary_format) {
    summary.failures_not_kept = document.at("failures_not_kept").whole();
  }
  // Read only if present, whatever the format; otherwise the Summary keeps its initial value.
  if (document.has("left_behind")) {
    summary.left_behind = document.at("left_behind").whole();
  }
  const Field kinds = document.at("failures_by_kind");
  if (!kinds.value().is_object()) {
    throw kinds.not_what_a_summary_holds();
  }
  for (const auto &[kind, count] : kinds.value().items()) {
    // Kinds are free text and not a fixed set of keys, so the loop takes whatever is there and
    // builds each Field by hand to give a bad count its path.
    summary.failures_by_kind[kind] = Field(count, kinds.path() + "." + kind).whole();
  }
  summary.failure_files = paths_of(document.at("failure_files"));
  const Field shards = document.at("shards");
  for (std::size_t index = 0; index < shards.list_size(); ++index) {
    summary.shards.push_back(shard_of(shards.at(index)));
  }
  // An empty list would get past check_sums when the summary has 0 runs, so it is refused here.
  if (summary.shards.empty()) {
    throw SummaryError("it names no shard");
  }
}

void read_figures(const Field &document, Summary &summary) {
  // Taken from the whole milliseconds, not from "elapsed_seconds", so that the time comes back
  // without rounding.
  summary.elapsed = document.at("elapsed_ms").time();
  summary.run_times = run_times_of(document.at("run_times"));
  summary.passed_times = run_times_of(document.at("passed_run_times"));
  const Field load = document.at("load");
  summary.slowest_timing_failure = load.at("slowest_timing_failure_ms").time();
  summary.load_per_core = load.at("load_per_core").optional_load();
  // Limited to what a signed 64-bit count holds, so the cast cannot turn a large value negative.
  summary.runner_cpu = std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(
      document.at("runner_cpu_ns").whole(0, std::numeric_limits<std::int64_t>::max())));
  summary.stop_reason = stop_reason_of(document.at("stopped").text());
}

std::string differs(const Field &field, const std::string &what, Count found, const Field &other,
                    Count expected) {
  return "its " + field.name() + " " + what + " " + std::to_string(found) + ", not its " +
         other.name() + " (" + std::to_string(expected) + ")";
}

// What every summary claims of itself: the runs are the passes and the
// failures, and each list of them adds up to as many.
void check_sums(const Field &document, const Summary &summary) {
  const Field runs = document.at("runs");
  // The second test catches a sum that wrapped: with passed at most_count and failed at 1 the sum
  // is 0, and a "runs" of 0 would seem to agree. The checks further down use summary.runs() and
  // need this one first.
  if (runs.whole() != summary.passed + summary.failed ||
      summary.passed > most_count - summary.failed) {
    throw SummaryError(R"(its "runs" is not "passed" plus "failed")");
  }
  Count kinds = 0;
  for (const auto &[kind, count] : summary.failures_by_kind) {
    kinds = added(kinds, count, document.at("failures_by_kind"), "add up");
  }
  if (kinds != summary.failed) {
    throw SummaryError(differs(document.at("failures_by_kind"), "add up to", kinds,
                               document.at("failed"), summary.failed));
  }
  // Summary::count adds a time for each pass and failure, and to passed_times for each pass, so
  // the histograms must hold as many runs as the counters say.
  if (summary.run_times.count() != summary.runs()) {
    throw SummaryError("its \"run_times\" hold " + std::to_string(summary.run_times.count()) +
                       " runs, not its \"runs\" (" + std::to_string(summary.runs()) + ")");
  }
  if (summary.passed_times.count() != summary.passed) {
    throw SummaryError("its \"passed_run_times\" hold " +
                       std::to_string(summary.passed_times.count()) +
                       " runs, not its \"passed\" (" + std::to_string(summary.passed) + ")");
  }
  Count shard_runs = 0;
  Count shard_failed = 0;
  for (const ShardPart &part : summary.shards) {
    // Added with a check, because shard counts that wrap could otherwise land on the expected
    // total.
    shard_runs = added(shard_runs, part.runs, document.at("shards"), "add up to runs");
    shard_failed = added(shard_failed, part.failed, document.at("shards"), "add up to failures");
  }
  if (shard_runs != summary.runs()) {
    throw SummaryError("its \"shards\" add up to " + std::to_string(shard_runs) +
                       " runs, not its \"runs\" (" + std::to_string(summary.runs()) + ")");
  }
  if (shard_failed != summary.failed) {
    throw SummaryError("its \"shards\" add up to " + std::to_string(shard_failed) +
                       " failed, not its \"failed\" (" + std::to_string(summary.failed) + ")");
  }
  // At most failed less failures_not_kept files may be named: 5 failures with 2 not kept allow 3.
  // The min keeps the subtraction from wrapping when more are said to be not kept than failed, a
  // case that the last condition refuses. Fewer files are accepted.
  if (summary.failure_files.size() >
          summary.failed - std::min(summary.failed, summary.failures_not_kept) ||
      summary.failures_not_kept > summary.failed) {
    throw SummaryError(
        "its \"failure_files\" name " + std::to_string(summary.failure_files.size()) +
        " files, more than its \"failed\" (" + std::to_string(summary.failed) + ")" +
        (summary.failures_not_kept > 0
             ? " less its \"failures_not_kept\" (" + std::to_string(summary.failures_not_kept) + ")"
             : ""));
  }
}

} // namespace

Summary summary_from_json(std::string_view text) {
  const json parsed = parse_strictly(text);
  check_format(parsed);
  // Refers into parsed, which therefore has to stay alive until the last check. The empty path
  // makes the names of the top-level fields start without a dot.
  const Field document(parsed, "");
  Summary summary;
  read_identity(document, summary);
  read_counts(document, summary);
  read_figures(document, summary);
  // Comes last, as it compares fields that the three readers before it have filled.
  check_sums(document, summary);
  return summary;
}

} // namespace race::stress
