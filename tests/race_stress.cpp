// race_stress: runs the race program (or another test program) over and
// over, many copies at a time, each run a fresh process, to find a rare
// race. It keeps the whole output of every failing run in a file of its own,
// shows its progress, and ends with a summary: runs, failures by kind, and
// the failure rate with its 95 % interval.
#include <race/fs.hpp>
#include <race/interrupt.hpp>
#include <race/os.hpp>
#include <race/stdio.hpp>
#include <race/stress_failures.hpp>
#include <race/stress_options.hpp>
#include <race/stress_runner.hpp>
#include <race/stress_summary.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace stress = race::stress;

// A wrong command line, or a runner that could not set up or write its
// summary.
constexpr int usage_exit_status = 2;

// Beyond the race program's own limits on every step it waits for.
constexpr auto default_time_limit = 5min;

// The race program beside this one, and the runner's other defaults.
stress::Defaults defaults() {
  const race::fs::path self = race::current_executable_path();
  const auto race_program = self.parent_path() / race::path_from_utf8("stream_hook_race");
  return stress::Defaults{
      stress::default_jobs(std::thread::hardware_concurrency()),
      race::path_to_utf8(race_program) + race::path_to_utf8(self.extension()),
      race::path_from_utf8("race-stress-failures"),
      default_time_limit,
  };
}

stress::Options read_command_line(int argc, char **argv) {
  std::vector<std::string> args = race::utf8_arguments(argc, argv);
  args.erase(args.begin());
  return stress::parse_options(args, defaults());
}

// The program, made absolute so that each failure's file names it whole, and
// the JSON file's folder: both must be there before the first run.
void check_paths(stress::Options &options) {
  const auto program = race::fs::absolute(race::path_from_utf8(options.program));
  if (!race::fs::is_regular_file(program)) {
    throw std::runtime_error("no such program: " + race::path_to_utf8(program));
  }
  options.program = race::path_to_utf8(program);
  if (options.json_file) {
    const auto folder = race::fs::absolute(*options.json_file).parent_path();
    if (!race::fs::is_directory(folder)) {
      throw std::runtime_error("no folder for the JSON summary: " + race::path_to_utf8(folder));
    }
  }
}

std::string plan_text(const stress::Options &options) {
  std::string until = "until interrupted";
  if (options.runs) {
    until = stress::format_count(*options.runs) + " runs";
  } else if (options.duration) {
    until = "for " + stress::format_duration(*options.duration);
  }
  return "race_stress: " + stress::command_line_text(options.program, options.args) + "\n" + "  " +
         std::to_string(options.jobs) + " at a time, " + until + "; failing runs go to " +
         race::path_to_utf8(options.failures_dir) + "\n";
}

int run_stress(const stress::Options &options) {
  stress::FailureArchive failures(options.failures_dir);
  stress::Console console(race::stdout_is_terminal(), race::write_stdout);
  stress::Runner runner(options, console, failures);
  race::install_interrupt_notice(runner.interrupter());

  console.print(plan_text(options));
  const stress::Summary summary = runner.run();
  console.print(stress::summary_text(summary));
  if (options.json_file) {
    race::write_file_atomic(*options.json_file, stress::summary_json(summary));
  }
  return stress::exit_status(summary);
}

} // namespace

int main(int argc, char **argv) {
  try {
    stress::Options options = read_command_line(argc, argv);
    if (options.help) {
      race::write_stdout(stress::usage_text(defaults()));
      return 0;
    }
    check_paths(options);
    return run_stress(options);
  } catch (const stress::UsageError &error) {
    race::write_stderr("race_stress: " + std::string(error.what()) +
                       "\n(race_stress --help lists the options)\n");
  } catch (const std::exception &error) {
    race::write_stderr("race_stress: " + std::string(error.what()) + "\n");
  }
  return usage_exit_status;
}
