// The stress runner's command line: its options, durations and help text.
#include <race/case/case_facts.hpp>
#include <race/stress/stress_options.hpp>
#include <race/stress/stress_text.hpp>
#include <race/support/fs.hpp>
#include <race/support/text.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace race::stress {
namespace {

using std::chrono::milliseconds;

// Turns the runner's argument list into Options, with the readers of numbers, durations and
// schedule names that this needs, and builds the help text. parse_options starts from the caller's
// defaults, walks the options with one ArgumentWalk and hands what is left to take_program; only
// then does it settle the schedule, whose default depends on the program. Text that does not fit
// ends in a UsageError. Durations are summed as doubles in milliseconds, each number times the
// factor kept here beside its unit's name.
struct Unit {
  std::string_view name;
  double milliseconds;
};

// "ms" before "m", so that the longer name wins.
constexpr std::array units{Unit{"ms", 1.0}, Unit{"h", 3'600'000.0}, Unit{"m", 60'000.0},
                           Unit{"s", 1'000.0}};

// Ten years: far beyond any run, and far from overflowing the count.
constexpr double longest_duration_ms = 10.0 * 366 * 24 * 3'600'000.0;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number of the form digits[.digits] at the front of the text.
std::optional<double> take_number(std::string_view &text) {
  // The text moves on only once a number has been read in full; on failure it stays as it was.
  std::size_t length = 0;
  while (length < text.size() && (is_digit(text[length]) || text[length] == '.')) {
    ++length;
  }
  const std::string_view number = text.substr(0, length);
  // Refuses ".5", "5." and "1.2.3". The test for empty comes first, as front() and back() need a
  // character.
  if (number.empty() || number.front() == '.' || number.back() == '.' ||
      std::count(number.begin(), number.end(), '.') > 1) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number too large for a double is reported as an error here, and so is refused too.
  if (error != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  text.remove_prefix(length);
  return value;
}

// Takes the unit off the front and gives its length in milliseconds: "m5s" gives 60000 and leaves
// "5s" for the next number.
std::optional<double> take_unit(std::string_view &text) {
  for (const Unit &unit : units) {
    if (text.starts_with(unit.name)) {
      text.remove_prefix(unit.name.size());
      return unit.milliseconds;
    }
  }
  return std::nullopt;
}

// Reads a whole decimal number between least and most, both allowed. std::from_chars takes no sign
// or leading space for an unsigned type, so "-1" and "+1" are refused.
std::uint64_t parse_count(std::string_view option, std::string_view text, std::uint64_t most,
                          std::uint64_t least = 1) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The check of end refuses a number with something after it, such as "12x".
  if (error != std::errc() || end != text.data() + text.size() || value < least || value > most) {
    throw UsageError(std::string(option) + " needs a whole number from " + std::to_string(least) +
                     " to " + std::to_string(most) + ", not \"" + std::string(text) + "\"");
  }
  return value;
}

// Puts the option's name before the message, since parse_duration does not know which option it
// reads for.
milliseconds parse_duration_of(std::string_view option, std::string_view text) {
  try {
    return parse_duration(text);
  } catch (const UsageError &error) {
    throw UsageError(std::string(option) + ": " + error.what());
  }
}

// Walks the runner's arguments; an option's value may follow it or be given
// after "=".
class ArgumentWalk {
public:
  // Keeps a reference only: the argument list must outlive the walk.
  explicit ArgumentWalk(const std::vector<std::string> &args) : args_(args) {}

  bool done() const { return next_ >= args_.size(); }
  // Needs done() to be false; there is no check here.
  const std::string &peek() const { return args_[next_]; }
  std::vector<std::string> rest() const {
    return {args_.begin() + static_cast<std::ptrdiff_t>(next_), args_.end()};
  }
  void skip() { ++next_; }

  // The option's name, with an "=value" part set aside for value().
  std::string take_option() {
    // A value set aside for the option before must not pass to this one, hence the reset.
    std::string option = args_[next_++];
    inline_value_.reset();
    // Split at the first "=" only: "--tool=a=b" gives the name "--tool" and the value "a=b".
    if (const auto equals = option.find('='); equals != std::string::npos) {
      inline_value_ = option.substr(equals + 1);
      option.erase(equals);
    }
    return option;
  }

  // The value after "=" comes first, even an empty one; otherwise the next argument is taken,
  // whatever it begins with. Call it once for each option, after take_option(), as it uses the
  // value up.
  std::string value(const std::string &option) {
    if (inline_value_) {
      return *std::exchange(inline_value_, std::nullopt);
    }
    if (done()) {
      throw UsageError(option + " needs a value");
    }
    return args_[next_++];
  }

  // For options that are plain switches: "--nemesis=yes" is refused rather than read as
  // "--nemesis".
  void expect_no_value(const std::string &option) const {
    if (inline_value_) {
      throw UsageError(option + " takes no value");
    }
  }

private:
  const std::vector<std::string> &args_;
  std::size_t next_ = 0;
  std::optional<std::string> inline_value_;
};

// This bound also lets parse_options narrow the count to unsigned without loss.
constexpr std::uint64_t most_jobs = 4096;

// The 32-bit type sets the range: 4294967296 does not fit, and std::from_chars reports it. Unlike
// the counts, 0 is allowed.
std::uint32_t parse_seed(std::string_view option, std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw UsageError(std::string(option) + " needs a whole number from 0 to 4294967295, not \"" +
                     std::string(text) + "\"");
  }
  return value;
}

// The program and, after "--", its arguments: what follows the options.
void take_program(ArgumentWalk &walk, Options &options) {
  // The program may be left out: with "--" first, the default one stays and only its arguments are
  // set.
  if (!walk.done() && walk.peek() != "--") {
    options.program = walk.peek();
    walk.skip();
    if (options.program.empty()) {
      throw UsageError("the program's path is empty");
    }
  }
  // Only "--" may follow the program. All after it goes to the program untouched, also a second
  // "--".
  if (!walk.done()) {
    if (walk.peek() != "--") {
      throw UsageError("arguments for the program go after \"--\": " + walk.peek());
    }
    walk.skip();
    options.args = walk.rest();
  }
}

} // namespace

// Adds up pairs of number and unit until the text is used up: "1h30m" is 3600000 + 30 * 60000 =
// 5400000 ms. The units may come in any order and more than once.
milliseconds parse_duration(std::string_view text) {
  // Quoted now, because the loop eats the text that the messages must show whole.
  const std::string shown = quoted(text);
  if (text.empty()) {
    throw UsageError("a duration needs a number and a unit (h, m, s, ms), as in 90s or 1h30m");
  }
  double total = 0;
  while (!text.empty()) {
    const std::optional<double> number = take_number(text);
    if (!number) {
      throw UsageError("not a duration: " + shown + " (try 90s, 10m or 1h30m)");
    }
    const std::optional<double> unit = take_unit(text);
    if (!unit) {
      throw UsageError("a unit (h, m, s, ms) must follow each number: " + shown);
    }
    total += *number * *unit;
  }
  // Checked before the rounding: a total beyond the range of the integer type could not be
  // converted.
  if (total > longest_duration_ms) {
    throw UsageError("duration too long: " + shown);
  }
  // To the nearest millisecond, halves up: "0.5ms" becomes 1 ms, while "0.4ms" and "0s" become 0
  // and are refused below.
  const auto rounded = static_cast<milliseconds::rep>(std::llround(total));
  if (rounded < 1) {
    throw UsageError("a duration must be at least 1ms: " + shown);
  }
  return milliseconds(rounded);
}

// Sixteen runs for each core; a count of 0 is taken as one core, so the result is at least 16 for
// it.
unsigned default_jobs(unsigned cores) { return 16 * std::max(cores, 1U); }

// These names are also what parse_schedule accepts, so changing one changes the command line.
std::string_view schedule_name(Schedule schedule) {
  switch (schedule) {
  case Schedule::plain:
    return "plain";
  case Schedule::pauses:
    return "pauses";
  case Schedule::gate:
    break;
  }
  return "gate";
}

namespace {

// Compares with each schedule's own name, in exact case. A new schedule must be added to this list
// to be accepted.
Schedule parse_schedule(const std::string &text) {
  for (const Schedule schedule : {Schedule::plain, Schedule::pauses, Schedule::gate}) {
    if (schedule_name(schedule) == text) {
      return schedule;
    }
  }
  throw UsageError("--schedule takes plain, pauses or gate, not " + race::quoted(text));
}

// --nemesis is --schedule pauses; the two must not disagree.
void choose_schedule(std::optional<Schedule> &chosen, Schedule schedule) {
  // Naming the same schedule twice is fine; "--nemesis" with "--schedule gate" is refused in
  // either order.
  if (chosen && *chosen != schedule) {
    throw UsageError("--nemesis means --schedule pauses: give one schedule");
  }
  chosen = schedule;
}

} // namespace

// The seed follows seed_option directly in decimal, with nothing put between them.
std::string nemesis_seed_argument(std::uint64_t seed) {
  return std::string(seed_option) + std::to_string(seed);
}

// For most options a later one replaces an earlier: "--jobs 2 --jobs 4" leaves 4. "--help" only
// sets a flag, so the arguments after it are still checked and may throw.
Options parse_options(const std::vector<std::string> &args, const Defaults &defaults) {
  Options options;
  options.jobs = defaults.jobs;
  options.program = defaults.program;
  options.failures_dir = defaults.failures_dir;
  options.timeout = defaults.timeout;

  // Kept apart from the options so that a schedule not given can be told from one chosen.
  std::optional<Schedule> schedule;
  ArgumentWalk walk(args);
  // The options end at "--" or at the first argument without a leading "-". One placed after the
  // program, as in "prog --jobs 4", therefore reaches take_program, which refuses it.
  while (!walk.done() && walk.peek().starts_with("-") && walk.peek() != "--") {
    const std::string option = walk.take_option();
    if (option == "--jobs") {
      options.jobs = static_cast<unsigned>(parse_count(option, walk.value(option), most_jobs));
    } else if (option == "--runs") {
      options.runs =
          parse_count(option, walk.value(option), std::numeric_limits<std::uint64_t>::max());
    } else if (option == "--for") {
      options.duration = parse_duration_of(option, walk.value(option));
    } else if (option == "--timeout") {
      options.timeout = parse_duration_of(option, walk.value(option));
    } else if (option == "--failures") {
      options.failures_dir = path_from_utf8(walk.value(option));
    } else if (option == "--keep") {
      // The least is 0 here, unlike for the other counts: keeping no failing run is a valid
      // choice.
      options.keep =
          parse_count(option, walk.value(option), std::numeric_limits<std::uint64_t>::max(), 0);
    } else if (option == "--json") {
      options.json_file = path_from_utf8(walk.value(option));
    } else if (option == "--nemesis") {
      walk.expect_no_value(option);
      choose_schedule(schedule, Schedule::pauses);
    } else if (option == "--schedule") {
      choose_schedule(schedule, parse_schedule(walk.value(option)));
    } else if (option == "--seed") {
      options.base_seed = parse_seed(option, walk.value(option));
    } else if (option == "--shard") {
      options.shard = parse_shard(walk.value(option));
    } else if (option == "--tool") {
      options.tool = walk.value(option);
    } else if (option == "--stop-on-failure") {
      walk.expect_no_value(option);
      options.stop_on_failure = true;
    } else if (option == "--help" || option == "-h") {
      walk.expect_no_value(option);
      options.help = true;
    } else {
      throw UsageError("unknown option: " + option);
    }
  }
  // Neither is needed; both stay unset when not given.
  if (options.runs && options.duration) {
    throw UsageError("--runs and --for cannot be given together");
  }
  take_program(walk, options);
  const Schedule strongest = defaults.gate_available ? Schedule::gate : Schedule::pauses;
  // A schedule given by hand wins. Otherwise the program decides, compared as text: another
  // spelling of the default program's path counts as another program and gets plain.
  options.schedule =
      schedule.value_or(options.program == defaults.program ? strongest : Schedule::plain);
  // True for the gate as well as for the pauses, since both draw on a seed.
  options.nemesis = options.schedule != Schedule::plain;
  // Can only be checked now: "--seed" without a schedule is fine for the default program, but not
  // for another, which falls back to plain.
  if (options.base_seed && !options.nemesis) {
    throw UsageError("--seed sets the runs' seeds: it needs a schedule other than plain");
  }
  return options;
}

// Shows the values from the same defaults that parse_options starts from. The default schedule is
// worked out here a second time, so a change to that rule must be made in both places.
std::string usage_text(const Defaults &defaults) {
  return "usage: race_stress [--jobs N] [--runs N | --for DURATION] [--timeout DURATION]\n"
         "                   [--failures DIR] [--keep N] [--stop-on-failure] [--json FILE]\n"
         "                   [--schedule plain|pauses|gate | --nemesis] [--seed N]\n"
         "                   [--shard I/N] [--tool PATH]\n"
         "                   [PROGRAM [-- ARGS...]]\n"
         "       race_stress merge SUMMARY.json... [--json FILE]\n"
         "\n"
         "Runs PROGRAM over and over, each run a fresh process, up to N at a time, and\n"
         "keeps the full output of every failing run.\n"
         "\n"
         "  PROGRAM            the program to run (default: " +
         defaults.program +
         ")\n"
         "  ARGS               arguments for each run, such as a --gtest_filter\n"
         "  --jobs N           runs at a time (default: " +
         std::to_string(defaults.jobs) +
         ")\n"
         "  --runs N           stop launching after N runs\n"
         "  --for DURATION     stop launching after DURATION (90s, 10m, 1h30m)\n"
         "                     (without either: until interrupted)\n"
         "  --timeout DURATION a run still going after DURATION is a hang: it is\n"
         "                     interrupted, then killed (default: " +
         format_duration(defaults.timeout) +
         ")\n"
         "  --failures DIR     where failing runs are kept, one file each\n"
         "                     (default: " +
         path_to_utf8(defaults.failures_dir) +
         ")\n"
         "  --keep N           keep at most N failing runs of each kind; the rest are\n"
         "                     counted, not kept (default: " +
         std::to_string(default_keep) +
         ")\n"
         "  --stop-on-failure  stop launching at the first failure\n"
         "  --json FILE        also write the summary to FILE as JSON\n"
         "  --schedule S       how each run's timing is driven: plain (the case's own),\n"
         "                     pauses (the nemesis pauses and resumes the tool's\n"
         "                     processes as a seed drawn for the run says) or gate\n"
         "                     (the tool's system calls are held and let go in an\n"
         "                     order the seed draws; Linux). PROGRAM must then take\n"
         "                     --nemesis-seed=S (and --schedule=gate), as the observed\n"
         "                     race program does. Default: the strongest this system\n"
         "                     offers (" +
         std::string(schedule_name(defaults.gate_available ? Schedule::gate : Schedule::pauses)) +
         ") for the default PROGRAM, plain for another\n"
         "  --nemesis          the same as --schedule pauses\n"
         "  --seed N           the base seed of the runs' seeds (0 to 4294967295;\n"
         "                     default: drawn at random); a run's seed is N * 2^32\n"
         "                     plus its number less one (with --shard I/N: its\n"
         "                     number less one, times N, plus I less one)\n"
         "  --shard I/N        this machine is shard I of N: with the nemesis, its\n"
         "                     runs' seeds are its own (give every shard the same\n"
         "                     --seed); the summary names the shard\n"
         "  --tool PATH        the tool the program drives, for the summary (default:\n"
         "                     the one the race programs built with race_stress drive,\n"
         "                     when PROGRAM is one of them)\n"
         "\n"
         "race_stress merge adds the JSON summaries of many runners (the shards of one\n"
         "split) up into one summary, as text and, with --json, as JSON. It refuses\n"
         "summaries of different programs, tools or builds and overlapping shards.\n"
         "\n"
         "Each output of a run is kept up to its first 4 MiB and its last 4 MiB; the\n"
         "failure's file says how much was cut out between them.\n"
         "\n"
         "Exit status: 0 when every run passed, 1 when a run failed (also when the JSON\n"
         "summary could not be written then), 2 for a usage or set-up error, a summary\n"
         "that could not be written, or a stop that came before any run started, 130\n"
         "when interrupted before the runs were done with no run failed.\n";
}

} // namespace race::stress
