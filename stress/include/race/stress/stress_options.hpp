// The stress runner's command line: which program to run over and over, how
// many copies at a time, for how many runs or how long, and where the
// failures and the summary go.
#pragma once

#include <race/stress/stress_shard.hpp>
#include <race/stress/stress_usage_error.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace race::stress {

// How each run's timing is driven: the case's own timing; pauses of the
// tool's processes drawn from a seed (the nemesis); or the tool's system
// calls held at a gate and let go in an order drawn from a seed.
enum class Schedule { plain, pauses, gate };

// The schedule's name, as the options and the summary write it.
std::string_view schedule_name(Schedule schedule);

// What the command line does not set.
struct Defaults {
  unsigned jobs = 1;
  std::string program;
  std::filesystem::path failures_dir;
  std::chrono::milliseconds timeout{0};
  // Whether this system can hold a program's system calls at a gate: the
  // default program's hunt is then the gate's, else the pauses'.
  bool gate_available = false;
};

// How many failing runs of each kind are kept unless --keep says otherwise.
inline constexpr std::uint64_t default_keep = 100;

struct Options {
  unsigned jobs = 1;
  // At most one of the two; with neither, the runner goes on until it is
  // interrupted (or, with stop_on_failure, until a run fails).
  std::optional<std::uint64_t> runs;
  std::optional<std::chrono::milliseconds> duration;
  std::chrono::milliseconds timeout{0}; // per run
  std::filesystem::path failures_dir;
  std::uint64_t keep = default_keep; // failing runs kept of each kind
  bool stop_on_failure = false;
  std::optional<std::filesystem::path> json_file;
  // The default program hunts with the strongest schedule this system
  // offers; another program runs plain unless --schedule or --nemesis says.
  Schedule schedule = Schedule::plain;
  // With a schedule other than plain, each run gets a seed
  // (--nemesis-seed=S, and --schedule=gate for the gate), derived from the
  // base seed: given, or drawn at random when the runner starts.
  bool nemesis = false;
  std::optional<std::uint32_t> base_seed;
  // This runner's part of a run over many machines (--shard I/N).
  std::optional<Shard> shard;
  // The tool that the program drives, as the summary names it (--tool).
  std::optional<std::string> tool;
  std::string program;
  std::vector<std::string> args; // for the program
  bool help = false;
};

// The runner's arguments (without its own name). Throws UsageError.
Options parse_options(const std::vector<std::string> &args, const Defaults &defaults);

// The text that --help prints.
std::string usage_text(const Defaults &defaults);

// A duration as one or more numbers with units, largest first: "90s",
// "10m", "1h30m", "1.5h", "250ms". Throws UsageError for anything else,
// and for a duration of 0.
std::chrono::milliseconds parse_duration(std::string_view text);

// The argument that gives a run its seed: "--nemesis-seed=S".
std::string nemesis_seed_argument(std::uint64_t seed);

// How many copies run at a time unless --jobs says otherwise, for a machine
// with the given number of cores (0 when it is unknown).
unsigned default_jobs(unsigned cores);

} // namespace race::stress
