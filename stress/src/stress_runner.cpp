// The stress runner: copies at a time, their limits, and what becomes of each run.
#include <race/stress/stress_load.hpp>
#include <race/stress/stress_pace.hpp>
#include <race/stress/stress_runner.hpp>
#include <race/stress/stress_summary_text.hpp>
#include <race/stress/stress_text.hpp>
#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/stdio.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace race::stress {

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr auto terminal_progress_interval = 1s;
constexpr auto plain_progress_interval = 10s;
// How long a copy that was asked to end may take to clean up after itself
// (its sandbox, its tool processes) before it is killed.
constexpr auto end_grace = 10s;

std::chrono::milliseconds since(steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start);
}

// The files of a run's folder.
const fs::path temporary_folder_name = "tmp";
const fs::path result_file_name = "result.json";
const fs::path report_file_name = "gtest.json";

// The run's own temporary folder, result file and GoogleTest report.
void give_run_folder(Command &command, const fs::path &folder) {
  const std::string temporary = path_to_utf8(folder / temporary_folder_name);
  command.set_env("TMPDIR", temporary).set_env("TMP", temporary).set_env("TEMP", temporary);
  command.set_env(std::string(result_file_variable), path_to_utf8(folder / result_file_name));
  command.set_env("GTEST_OUTPUT", "json:" + path_to_utf8(folder / report_file_name));
}

std::optional<std::string> read_if_there(const fs::path &file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) {
    return std::nullopt;
  }
  return read_file(file);
}

// What the run's folder holds once the run has ended, into the record; then
// the folder goes.
void collect(const fs::path &folder, RunRecord &record) {
  try {
    if (const auto result = read_if_there(folder / result_file_name)) {
      record.result = run_result_from_json(*result);
    }
  } catch (const std::exception &error) {
    record.result_error = error.what();
  }
  try {
    if (const auto report = read_if_there(folder / report_file_name)) {
      record.tests_run = tests_run_in_report(*report);
    }
  } catch (const std::exception &) {
    // An unreadable report tells nothing: the run is judged without it.
  }
  std::error_code error;
  record.left_behind = !fs::is_empty(folder / temporary_folder_name, error) && !error;
  remove_tree(folder);
}

} // namespace

Console::Console(bool terminal, Sink sink) : terminal_(terminal), sink_(std::move(sink)) {}

std::chrono::milliseconds Console::progress_interval() const noexcept {
  return terminal_ ? terminal_progress_interval : plain_progress_interval;
}

void Console::progress(const std::string &line) {
  if (!terminal_) {
    write(line + "\n");
    return;
  }
  // Blanks cover what is left of a longer line before.
  const std::size_t cover = shown_ > line.size() ? shown_ - line.size() : 0;
  write("\r" + line + std::string(cover, ' '));
  shown_ = line.size() + cover;
}

void Console::print(const std::string &text) {
  if (shown_ > 0) {
    std::string blank(shown_ + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    write(blank);
    shown_ = 0;
  }
  write(text);
}

void Console::write(std::string_view bytes) noexcept {
  try {
    sink_(bytes);
  } catch (const std::exception &) {
    // A closed terminal or pipe: the runs go on, and their failures are
    // still kept in files.
  }
}

// One running copy, from its launch to its end. The worker that owns it
// publishes its child for the watching thread while it waits for it; every
// field is read and written under the shared mutex.
struct Runner::RunningCopy {
  std::uint64_t number = 0;
  steady_clock::time_point started;
  Child *child = nullptr;
  std::optional<steady_clock::time_point> asked_to_end;
  bool hung = false;
  bool interrupted = false;
  bool killed = false;
};

// What the workers, the watching thread and the interrupter share.
struct Runner::Coordination {
  std::mutex mutex;
  std::condition_variable changed;
  bool interrupt_requested = false;
  bool launching = true;
  bool ending_all = false; // interrupted: every copy is asked to end
  std::optional<StopReason> stop_reason;
  std::uint64_t launched = 0;
  std::optional<std::uint64_t> run_limit;
  std::optional<steady_clock::time_point> launch_deadline;
  std::vector<RunningCopy *> running;
  std::deque<FinishedRun> finished;
  std::size_t workers_left = 0;
  std::optional<std::string> untested; // the first run that tested nothing: why
  // The tool's pace, with the pauses schedule unless the command gives one.
  std::optional<PaceMeter> pace;

  void stop_launching(StopReason reason) {
    launching = false;
    if (!stop_reason) {
      stop_reason = reason;
    }
  }

  // Whether a worker may launch another run now.
  bool may_launch() {
    if (launching && run_limit && launched >= *run_limit) {
      stop_launching(StopReason::runs_done);
    }
    if (launching && launch_deadline && steady_clock::now() >= *launch_deadline) {
      stop_launching(StopReason::time_up);
    }
    return launching;
  }

  // Forcibly ends the copy and what it started.
  static void kill(RunningCopy &copy) {
    try {
      copy.child->kill();
    } catch (const std::exception &) {
      // Gone already: the worker's wait tells.
    }
    copy.killed = true;
  }

  // Asks the copy to end and clean up after itself: an interruption, as
  // the user's Ctrl-C would be. Where it cannot be asked, it is killed.
  static void ask_to_end(RunningCopy &copy) {
    copy.asked_to_end = steady_clock::now();
    try {
      copy.child->interrupt();
    } catch (const std::exception &) {
      kill(copy);
    }
  }

  void end_all() {
    ending_all = true;
    if (launching || !running.empty()) {
      stop_reason = StopReason::interrupted;
    }
    launching = false;
    for (RunningCopy *copy : running) {
      copy->interrupted = true;
      if (copy->child != nullptr && !copy->asked_to_end) {
        ask_to_end(*copy);
      }
    }
  }

  // A copy past its time limit is a hang: asked to end, then killed when it
  // does not within the grace. Returns when this needs looking at again.
  steady_clock::time_point enforce_limits(std::chrono::milliseconds time_limit,
                                          steady_clock::time_point next_look) {
    const auto now = steady_clock::now();
    for (RunningCopy *copy : running) {
      if (copy->child == nullptr || copy->killed) {
        continue;
      }
      if (!copy->asked_to_end && now - copy->started >= time_limit) {
        copy->hung = true;
        ask_to_end(*copy);
      } else if (copy->asked_to_end && now - *copy->asked_to_end >= end_grace) {
        kill(*copy);
      }
      if (!copy->killed) {
        next_look = std::min(next_look, copy->asked_to_end ? *copy->asked_to_end + end_grace
                                                           : copy->started + time_limit);
      }
    }
    return next_look;
  }
};

Runner::Runner(const Options &options, Console &console, FailureArchive &failures)
    : options_(options), console_(console), failures_(failures), command_(options.program),
      command_line_(command_line_text(options.program, options.args)),
      work_folder_(create_private_temp_dir()), coordination_(std::make_shared<Coordination>()) {
  command_.args = options.args;
  command_.set_stdio(Stdio::null, Stdio::pipe, Stdio::pipe);
  coordination_->run_limit = options.runs;
  summary_.program = options.program;
  summary_.args = options.args;
  summary_.jobs = options.jobs;
  summary_.schedule = schedule_name(options.schedule);
  if (options.nemesis) {
    summary_.base_seed = options.base_seed.value_or(0);
  }
  const bool pace_given =
      std::any_of(options.args.begin(), options.args.end(), [](const auto &arg) {
        return std::string_view(arg).starts_with(tool_pace_option);
      });
  if (options.nemesis && options.schedule == Schedule::pauses && !pace_given) {
    coordination_->pace.emplace();
  }
}

Runner::~Runner() { remove_tree(work_folder_); }

std::function<void()> Runner::interrupter() const {
  return [shared = coordination_] {
    {
      const std::lock_guard lock(shared->mutex);
      shared->interrupt_requested = true;
    }
    shared->changed.notify_all();
  };
}

Summary Runner::run() {
  const auto began = steady_clock::now();
  const auto began_on_the_wall = system_clock::now();
  const auto cpu_before = own_cpu_time();
  if (options_.duration) {
    coordination_->launch_deadline = began + *options_.duration;
  }
  coordination_->workers_left = options_.jobs;
  std::vector<std::jthread> workers;
  workers.reserve(options_.jobs);
  for (unsigned index = 0; index < options_.jobs; ++index) {
    workers.emplace_back([this] { work(); });
  }

  summary_.note_load(system_load_per_core());
  auto next_progress = began + console_.progress_interval();
  std::unique_lock lock(coordination_->mutex);
  for (;;) {
    while (!coordination_->finished.empty()) {
      const FinishedRun run = std::move(coordination_->finished.front());
      coordination_->finished.pop_front();
      lock.unlock();
      const bool kept = count_and_keep(run.record, run.classification);
      lock.lock();
      if (!kept) {
        coordination_->stop_launching(StopReason::cannot_record);
      }
    }
    if (coordination_->interrupt_requested && !coordination_->ending_all) {
      coordination_->end_all();
    }
    if (coordination_->workers_left == 0 && coordination_->finished.empty()) {
      break;
    }
    if (steady_clock::now() >= next_progress) {
      const std::size_t running = coordination_->running.size();
      lock.unlock();
      summary_.note_load(system_load_per_core());
      console_.progress(progress_line(since(began), summary_.runs(), summary_.failed, running,
                                      load_note(summary_.load_figures())));
      lock.lock();
      while (next_progress <= steady_clock::now()) {
        next_progress += console_.progress_interval();
      }
    }
    const auto wake = coordination_->enforce_limits(options_.timeout, next_progress);
    coordination_->changed.wait_until(lock, wake);
  }
  lock.unlock();
  workers.clear();

  summary_.note_load(system_load_per_core());
  summary_.elapsed = since(began);
  summary_.runner_cpu = own_cpu_time() - cpu_before;
  summary_.stop_reason = coordination_->stop_reason.value_or(StopReason::runs_done);
  if (coordination_->pace) {
    summary_.tool_pace = coordination_->pace->text();
  }
  summary_.shards = {this_shard_part(began_on_the_wall)};
  if (coordination_->untested) {
    throw UntestedRun(*coordination_->untested);
  }
  return summary_;
}

ShardPart Runner::this_shard_part(system_clock::time_point started) const {
  ShardPart part;
  part.shard = options_.shard.value_or(Shard{});
  part.base_seed = summary_.base_seed;
  if (summary_.base_seed) {
    part.seeds =
        seed_range(*summary_.base_seed, part.shard, summary_.runs() + summary_.interrupted);
  }
  part.started = started;
  part.elapsed = summary_.elapsed;
  part.runs = summary_.runs();
  part.failed = summary_.failed;
  part.failure_files = summary_.failure_files;
  return part;
}

void Runner::work() {
  for (;;) {
    RunningCopy copy;
    {
      const std::lock_guard lock(coordination_->mutex);
      if (!coordination_->may_launch()) {
        break;
      }
      copy.number = ++coordination_->launched;
      copy.started = steady_clock::now();
      coordination_->running.push_back(&copy);
    }
    RunRecord record = run_once(copy);
    Classification classification = classify(record, options_.timeout);
    const std::optional<std::string> untested = why_untested(record, options_.args);
    {
      const std::lock_guard lock(coordination_->mutex);
      std::erase(coordination_->running, &copy);
      // Before this worker launches again: with one job, each run is timed
      // from every run before it.
      if (coordination_->pace && record.result && record.result->timeline) {
        coordination_->pace->add(*record.result->timeline);
      }
      if (untested) {
        // Nothing more is launched, and every copy is asked to end.
        if (!coordination_->untested) {
          coordination_->untested = "run " + std::to_string(record.number) +
                                    " tested nothing: " + *untested + "\n  " + command_line_;
        }
        coordination_->stop_launching(StopReason::interrupted);
        coordination_->interrupt_requested = true;
      } else {
        // Before any worker launches again: no run starts after the failure
        // that stops the runner.
        if (const auto stop = stop_reason_after(record, classification)) {
          coordination_->stop_launching(*stop);
        }
        coordination_->finished.push_back({std::move(record), std::move(classification)});
      }
    }
    coordination_->changed.notify_all();
  }
  {
    const std::lock_guard lock(coordination_->mutex);
    --coordination_->workers_left;
  }
  coordination_->changed.notify_all();
}

RunRecord Runner::run_once(RunningCopy &copy) {
  RunRecord record;
  record.number = copy.number;
  record.started = system_clock::now();
  Command command = command_;
  if (summary_.base_seed) {
    record.nemesis_seed =
        run_seed(*summary_.base_seed, record.number, options_.shard.value_or(Shard{}));
    command.arg(nemesis_seed_argument(*record.nemesis_seed));
    if (options_.schedule == Schedule::gate) {
      command.arg(std::string(schedule_option) + "gate");
    }
    record.tool_pace = pace_so_far();
    if (record.tool_pace) {
      command.arg(*record.tool_pace);
    }
  }
  const fs::path folder = work_folder_ / ("run-" + std::to_string(record.number));
  std::optional<Child> child;
  try {
    fs::create_directories(folder / temporary_folder_name);
    give_run_folder(command, folder);
    child.emplace(Child::start(command));
  } catch (const std::exception &error) {
    record.start_error = error.what();
    remove_tree(folder);
    return record;
  }
  publish(copy, &*child);
  try {
    record.output = child->wait_with_output(std::nullopt, default_pipe_grace, kept_output);
  } catch (const std::exception &error) {
    record.wait_error = error.what();
    try {
      child->kill();
      child->wait();
    } catch (const std::exception &) {
      // Nothing more can be done for a child that cannot be waited for.
    }
  }
  unpublish(copy, record);
  record.duration = since(copy.started);
  collect(folder, record);
  return record;
}

void Runner::publish(RunningCopy &copy, Child *child) {
  {
    const std::lock_guard lock(coordination_->mutex);
    copy.child = child;
    // Started while the runner was being interrupted: it ends at once too.
    if (coordination_->ending_all) {
      copy.interrupted = true;
      Coordination::ask_to_end(copy);
    }
  }
  // The watching thread sets its next look by the time limits of the
  // children it knows: it must learn of this one's.
  coordination_->changed.notify_all();
}

void Runner::unpublish(RunningCopy &copy, RunRecord &record) {
  const std::lock_guard lock(coordination_->mutex);
  copy.child = nullptr;
  record.hung = copy.hung;
  record.interrupted = copy.interrupted;
  record.killed = copy.killed;
}

std::optional<StopReason> Runner::stop_reason_after(const RunRecord &record,
                                                    const Classification &classification) const {
  if (classification.verdict != Verdict::failed) {
    return std::nullopt;
  }
  if (record.start_error) {
    return StopReason::cannot_start;
  }
  if (options_.stop_on_failure) {
    return StopReason::failure;
  }
  return std::nullopt;
}

std::optional<std::string> Runner::pace_so_far() const {
  const std::lock_guard lock(coordination_->mutex);
  return coordination_->pace ? coordination_->pace->argument() : std::nullopt;
}

void Runner::note_left_out(const RunRecord &record) {
  if (record.result && record.result->timeline) {
    const std::vector<std::string> &left_out = record.result->timeline->left_out;
    summary_.plans_left_out.insert(left_out.begin(), left_out.end());
  }
}

bool Runner::count_and_keep(const RunRecord &record, const Classification &classification) {
  summary_.count(classification, record.duration);
  if (record.left_behind) {
    ++summary_.left_behind;
  }
  note_left_out(record);
  if (classification.verdict != Verdict::failed) {
    return true;
  }
  try {
    keep_failure(record, classification);
  } catch (const std::exception &error) {
    console_.print(escape_controls("run " + std::to_string(record.number) + " failed (" +
                                   classification.kind +
                                   "), and its file could not be written in " +
                                   path_to_utf8(failures_.folder()) + ": " + error.what() +
                                   "; its report follows on standard error") +
                   "\n");
    try {
      const FailureText text = failure_file_text(record, classification, command_line_);
      for (const std::string_view piece : text.pieces()) {
        write_stderr(piece);
      }
    } catch (const std::exception &) {
      // Standard error is gone as well; the count above still holds it.
    }
    return false;
  }
  return true;
}

void Runner::keep_failure(const RunRecord &record, const Classification &classification) {
  if (!failures_.room_for(classification.kind)) {
    ++summary_.failures_not_kept;
    return;
  }
  const auto file = failures_.keep(record, classification, command_line_, system_clock::now());
  summary_.failure_files.push_back(file);
  const std::string last =
      failures_.room_for(classification.kind) ? "" : " (the last of its kind kept: see --keep)";
  console_.print("run " + std::to_string(record.number) + " failed after " +
                 format_duration(record.duration) + ": " + escape_controls(classification.kind) +
                 "\n  kept in " + escape_controls(path_to_utf8(file)) + last + "\n");
}

} // namespace race::stress
