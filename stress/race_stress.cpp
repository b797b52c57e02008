// race_stress: runs the race program (or another test program) over and
// over, many copies at a time, each run a fresh process, to find a rare
// race. It keeps the whole output of every failing run in a file of its own,
// shows its progress, and ends with a summary: runs, failures by kind, and
// the failure rate with its 95 % interval. "race_stress merge" adds the
// summaries of many runners (one shard each) up into one.
#include "race_stress_build_settings.hpp"

#include <race/stress/stress_failures.hpp>
#include <race/stress/stress_identity.hpp>
#include <race/stress/stress_merge.hpp>
#include <race/stress/stress_options.hpp>
#include <race/stress/stress_runner.hpp>
#include <race/stress/stress_summary.hpp>
#include <race/stress/stress_summary_json.hpp>
#include <race/stress/stress_summary_text.hpp>
#include <race/stress/stress_text.hpp>
#include <race/support/fs.hpp>
#include <race/support/interrupt.hpp>
#include <race/support/os.hpp>
#include <race/support/stdio.hpp>
#include <race/support/syscall_gate.hpp>
#include <race/support/text.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace stress = race::stress;

// A wrong command line, or a runner that could not set up or write its
// summary (unless a run failed: that comes first).
constexpr int usage_exit_status = 2;

// Beyond the race program's own limits on every step it waits for.
constexpr auto default_time_limit = 5min;

// The folder of the race programs built with this runner.
race::fs::path race_programs_folder() {
  const race::fs::path self = race::current_executable_path();
  return (self.parent_path() / race::path_from_utf8(stress::build::race_programs_folder))
      .lexically_normal();
}

// The observed race program built with this runner (the race program that
// also records the timeline of a failing run, and takes a nemesis's seed),
// and the runner's other defaults.
stress::Defaults defaults() {
  const race::fs::path self = race::current_executable_path();
  const auto race_program =
      race_programs_folder() / race::path_from_utf8("stream_hook_race_observed");
  return stress::Defaults{
      stress::default_jobs(std::thread::hardware_concurrency()),
      race::path_to_utf8(race_program) + race::path_to_utf8(self.extension()),
      race::path_from_utf8("race-stress-failures"),
      default_time_limit,
      !race::SyscallGate::unavailable().has_value(),
  };
}

stress::Options read_command_line(int argc, char **argv) {
  std::vector<std::string> args = race::utf8_arguments(argc, argv);
  args.erase(args.begin());
  return stress::parse_options(args, defaults());
}

std::string json_failure(const race::fs::path &file, const std::string &why) {
  return "cannot write the JSON summary to " + race::quoted(race::path_to_utf8(file)) + ": " + why;
}

// The JSON summary is written at the end, by a new file renamed over the
// path: the path must name a file or nothing, in a folder where a file can be
// made now, so that hours of runs do not end in a summary that cannot be
// written.
void check_json_target(const race::fs::path &file) {
  std::error_code error;
  const auto status = race::fs::status(file, error);
  if (race::fs::is_directory(status)) {
    throw std::runtime_error(json_failure(file, "it is a folder"));
  }
  if (race::fs::exists(status) && !race::fs::is_regular_file(status)) {
    throw std::runtime_error(json_failure(file, "it is not a regular file"));
  }
  const auto folder = race::fs::absolute(file).parent_path();
  const std::string shown_folder = race::quoted(race::path_to_utf8(folder));
  const auto folder_status = race::fs::status(folder, error);
  if (folder_status.type() == race::fs::file_type::not_found) {
    throw std::runtime_error(json_failure(file, "its folder " + shown_folder + " does not exist"));
  }
  if (race::fs::exists(folder_status) && !race::fs::is_directory(folder_status)) {
    throw std::runtime_error(json_failure(file, shown_folder + " is not a folder"));
  }
  try {
    stress::probe_writable(folder);
  } catch (const std::system_error &failure) {
    throw std::runtime_error(json_failure(file, "no file can be made in " + shown_folder + ": " +
                                                    failure.code().message()));
  }
}

// The program, made absolute so that each failure's file names it whole, and
// the JSON summary's path: both are checked before the first run.
void check_paths(stress::Options &options) {
  const auto program = race::fs::absolute(race::path_from_utf8(options.program));
  if (!race::fs::is_regular_file(program)) {
    throw std::runtime_error("no such program: " + race::path_to_utf8(program));
  }
  options.program = race::path_to_utf8(program);
  if (options.json_file) {
    check_json_target(*options.json_file);
  }
}

// Writes the JSON summary; false, with the reason on standard error, when it
// cannot.
bool write_json(const race::fs::path &file, const stress::Summary &summary) {
  try {
    race::write_file_atomic(file, stress::summary_json(summary));
    return true;
  } catch (const std::exception &error) {
    race::write_stderr("race_stress: " + json_failure(file, error.what()) + "\n");
    return false;
  }
}

std::string plan_text(const stress::Options &options) {
  std::string until = "until interrupted";
  if (options.runs) {
    until = stress::format_count(*options.runs) + " runs";
  } else if (options.duration) {
    until = "for " + stress::format_duration(*options.duration);
  }
  std::string nemesis;
  if (options.base_seed) {
    nemesis = "  schedule " + std::string(stress::schedule_name(options.schedule)) +
              ", base seed " + std::to_string(*options.base_seed) + "\n";
  }
  return "race_stress: " +
         stress::escape_controls(race::command_line_text(options.program, options.args)) + "\n" +
         "  " + std::to_string(options.jobs) + " at a time, " + until + "; failing runs go to " +
         stress::escape_controls(race::path_to_utf8(options.failures_dir)) + "\n" + nemesis;
}

// With the nemesis and no base seed given, one drawn at random.
void draw_base_seed(stress::Options &options) {
  if (options.nemesis && !options.base_seed) {
    std::uint32_t seed = 0;
    race::fill_random(&seed, sizeof seed);
    options.base_seed = seed;
  }
}

// The tool that the program drives: --tool, or the one that the race
// programs built with race_stress were built against when it is one of them.
std::optional<std::string> tool_of(const stress::Options &options) {
  if (options.tool) {
    return race::path_to_utf8(race::fs::absolute(race::path_from_utf8(*options.tool)));
  }
  const race::fs::path program = race::path_from_utf8(options.program);
  const std::string name = race::path_to_utf8(program.stem());
  if (program.parent_path() == race_programs_folder() &&
      (name == "stream_hook_race" || name == "stream_hook_race_observed")) {
    return std::string(stress::build::tool_exe);
  }
  return std::nullopt;
}

stress::ProgramIdentity identity_of(const stress::Options &options) {
  stress::ProgramIdentity identity;
  identity.build = stress::build_identity(race::path_from_utf8(options.program));
  identity.tool = tool_of(options);
  if (identity.tool) {
    identity.tool_fault = stress::tool_fault_of(race::path_from_utf8(*identity.tool));
  }
  return identity;
}

// The failures folder's index page; one that cannot be written is reported,
// and the failures' own files stand.
void write_index(const stress::FailureArchive &failures, const stress::Options &options) {
  std::string heading = "race_stress: failing runs of " + options.program;
  if (options.shard) {
    heading += ", shard " + stress::shard_text(*options.shard);
  }
  try {
    failures.write_index(heading);
  } catch (const std::exception &error) {
    race::write_stderr(stress::escape_controls("race_stress: cannot write the index of " +
                                               race::path_to_utf8(failures.folder()) + ": " +
                                               error.what()) +
                       "\n");
  }
}

int run_stress(const stress::Options &options) {
  const stress::ProgramIdentity identity = identity_of(options);
  stress::FailureArchive failures(options.failures_dir, options.keep);
  stress::Console console(race::stdout_is_terminal(), race::write_stdout);
  stress::Runner runner(options, console, failures);
  race::install_interrupt_notice(runner.interrupter());

  console.print(plan_text(options));
  stress::Summary summary = runner.run();
  summary.identity = identity;
  console.print(stress::summary_text(summary));
  write_index(failures, options);
  const int status = stress::exit_status(summary);
  if (options.json_file && !write_json(*options.json_file, summary) && status == 0) {
    return usage_exit_status;
  }
  return status;
}

// race_stress merge [--json FILE] SUMMARY.json...: the merged summary, and
// the exit status of a single runner with those runs.
int run_merge(const std::vector<std::string> &args) {
  std::optional<race::fs::path> json_file;
  std::vector<std::string> names;
  for (std::size_t index = 0; index < args.size(); ++index) {
    if (args[index] == "--json" || args[index].starts_with("--json=")) {
      if (args[index] == "--json" && index + 1 == args.size()) {
        throw stress::UsageError("--json needs a value");
      }
      json_file =
          race::path_from_utf8(args[index] == "--json" ? args[++index] : args[index].substr(7));
    } else if (args[index].starts_with("-") && args[index] != "-") {
      throw stress::UsageError("merge: unknown option: " + args[index]);
    } else {
      names.push_back(args[index]);
    }
  }
  if (names.empty()) {
    throw stress::UsageError("merge needs the summaries to merge: race_stress merge A.json B.json");
  }
  if (json_file) {
    check_json_target(*json_file);
  }
  std::vector<stress::SummaryFile> files;
  files.reserve(names.size());
  for (const std::string &name : names) {
    files.push_back(stress::read_summary_file(name));
  }
  const stress::Summary merged = stress::merge_summaries(files);
  race::write_stdout(stress::summary_text(merged));
  const int status = stress::exit_status(merged);
  if (json_file && !write_json(*json_file, merged) && status == 0) {
    return usage_exit_status;
  }
  return status;
}

} // namespace

int main(int argc, char **argv) {
  try {
    if (argc > 1 && std::string_view(argv[1]) == "merge") {
      std::vector<std::string> args = race::utf8_arguments(argc, argv);
      args.erase(args.begin(), args.begin() + 2);
      return run_merge(args);
    }
    stress::Options options = read_command_line(argc, argv);
    if (options.help) {
      race::write_stdout(stress::usage_text(defaults()));
      return 0;
    }
    check_paths(options);
    draw_base_seed(options);
    return run_stress(options);
  } catch (const stress::MergeError &error) {
    race::write_stderr("race_stress merge: " + stress::escape_controls(error.what()) + "\n");
  } catch (const stress::UsageError &error) {
    race::write_stderr("race_stress: " + stress::escape_controls(error.what()) +
                       "\n(race_stress --help lists the options)\n");
  } catch (const std::exception &error) {
    race::write_stderr("race_stress: " + stress::escape_controls(error.what()) + "\n");
  }
  return usage_exit_status;
}
