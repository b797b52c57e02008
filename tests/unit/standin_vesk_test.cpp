// The stand-in tool as the race test drives it: real vesk processes on a
// sandbox state folder.
#include "child_commands.hpp"
#include "test_paths.hpp"

#include <race/fs.hpp>
#include <race/process.hpp>
#include <race/sandbox.hpp>
#include <race/stdio.hpp>
#include <race/text.hpp>
#include <race/tool.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using EnvList = std::vector<std::pair<std::string, std::string>>;

const auto process_limit = 60s;

// Poses as a listener: takes the lock file named by the argument, says so,
// and holds it until it is killed.
RACE_CHILD_COMMAND(pose_as_listener) {
  auto lock = race::FileLock::try_acquire(race::path_from_utf8(args.at(0)));
  race::write_stdout(lock ? "locked\n" : "busy\n");
  std::this_thread::sleep_for(10min);
  return 0;
}

// Everything under a folder: each path with the content of each file.
std::map<std::string, std::string> snapshot(const fs::path &root) {
  std::map<std::string, std::string> entries;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    const std::string name = race::path_to_utf8(entry.path());
    entries[name] = entry.is_regular_file() ? race::read_file(entry.path()) : "<folder>";
  }
  return entries;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// What a child says first: its output up to the first line feed.
std::string first_line(race::Pipe &pipe) {
  std::string text;
  char buffer[64];
  while (text.find('\n') == std::string::npos) {
    const std::size_t count = pipe.read(buffer);
    if (count == 0) {
      break;
    }
    text.append(buffer, count);
  }
  return text;
}

bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A running vesk process whose standard output is collected on a thread of
// its own; killed and reaped when released, unless it has exited.
class Running {
public:
  explicit Running(race::Command command) : process_(start(std::move(command))) {
    reader_ = std::thread([this, out = *process_.child().take_stdout()]() mutable {
      char buffer[4096];
      try {
        while (const std::size_t count = out.read(buffer)) {
          const std::lock_guard lock(mutex_);
          output_.append(buffer, count);
        }
      } catch (const std::exception &) {
        // The output ends here; what came so far stays.
      }
    });
  }
  Running(Running &&) = delete;
  ~Running() {
    process_.kill_and_reap();
    reader_.join();
  }

  std::string output() const {
    const std::lock_guard lock(mutex_);
    return output_;
  }

  // The exit code once the process has exited, or nothing when it still
  // runs after the limit.
  std::optional<int> exit_code_within(std::chrono::milliseconds limit) {
    std::optional<int> code;
    wait_until(
        [&] {
          const race::ExitCheck check = process_.child().try_wait();
          if (check.outcome == race::ExitCheck::Outcome::exited) {
            code = check.exit_code;
          }
          return check.outcome != race::ExitCheck::Outcome::running;
        },
        limit);
    return code;
  }

private:
  static race::Child start(race::Command command) {
    command.stdin_mode = race::Stdio::null;
    command.stdout_mode = race::Stdio::pipe;
    return race::Child::start(command);
  }

  race::ReapOnExit process_;
  mutable std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

class Vesk : public ::testing::Test {
protected:
  race::SandboxHome home_{race::create_private_temp_dir()};
  fs::path state_ = home_.path() / ".qrn";

  // vesk with its state in the sandbox, and nothing of the user's own home.
  race::Command vesk(std::vector<std::string> args, const EnvList &env = {}) const {
    race::Command command(race::build::standin_exe);
    command.args = std::move(args);
    const std::string home = race::path_to_utf8(home_.path());
    command.set_env("HOME", home).set_env("USERPROFILE", home);
    command.set_env("QRN_HOME", race::path_to_utf8(state_));
    command.set_env("VESK_SESSION_ID", "");
    for (const auto &[name, value] : env) {
      command.set_env(name, value);
    }
    return command;
  }

  // Runs vesk to its end with the input on its standard input.
  race::Output run(std::vector<std::string> args, std::string_view input = "",
                   const EnvList &env = {}) const {
    race::Command command = vesk(std::move(args), env);
    command.stdin_mode = race::Stdio::pipe;
    command.stdout_mode = race::Stdio::pipe;
    command.stderr_mode = race::Stdio::pipe;
    race::Child child = race::Child::start(command);
    try {
      child.take_stdin()->write_all(input);
    } catch (const std::system_error &) {
      // vesk may refuse its arguments before it reads its input.
    }
    return child.wait_with_output(process_limit);
  }

  race::Output hook_check(const std::string &session) const {
    return run({"hook-check"}, R"({"session_id":")" + session + R"("})",
               {{"VESK_SESSION_ID", session}});
  }

  std::unique_ptr<Running> listen(const std::string &run_name, const std::string &pulse = "10",
                                  const EnvList &env = {}) const {
    return std::make_unique<Running>(
        vesk({"poll", run_name, "listen", "--setup", "--pulse-interval", pulse}, env));
  }

  fs::path info_path(const std::string &run_name, const fs::path &state) const {
    return state / "veskery" / run_name / "info.json";
  }

  std::string session_of(const std::string &run_name) const {
    const fs::path info = info_path(run_name, state_);
    EXPECT_TRUE(wait_until([&] { return fs::exists(info); })) << "no info.json";
    return nlohmann::json::parse(race::read_file(info)).at("session_id").get<std::string>();
  }

  void stop(const std::string &run_name) const {
    const race::Output stopped = run({"stop", run_name});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  }
};

TEST_F(Vesk, TheRaceSequenceDeliversTheBodyExactlyOnce) {
  const std::string run_name = race::unique_run_name("stream_hook_race");
  const auto listener = listen(run_name);
  std::this_thread::sleep_for(500ms);
  const std::string session = session_of(run_name);
  const std::string token = "RACE_TOKEN_" + race::unique_run_name("body");

  const race::Output sent = run({"send", run_name, "racesender"}, token + "\n");
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  std::this_thread::sleep_for(50ms);
  const race::Output hook = hook_check(session);
  ASSERT_EQ(hook.exit_code, 0) << hook.err;
  stop(run_name);

  EXPECT_EQ(listener->exit_code_within(5s), 0);
  const std::string stream = listener->output();
  EXPECT_EQ(race::count_occurrences(stream, token) + race::count_occurrences(hook.out, token), 1u)
      << "stream: " << stream << "\nhook: " << hook.out;
}

TEST_F(Vesk, CompetingListenersAndHookChecksDeliverEveryMessageOnceInOrder) {
  const std::string run_name = "contended";
  std::vector<std::unique_ptr<Running>> listeners;
  listeners.push_back(listen(run_name, "1"));
  const std::string session = session_of(run_name);
  listeners.push_back(listen(run_name, "10"));
  listeners.push_back(listen(run_name, "3"));

  std::atomic<bool> sending{true};
  std::vector<std::string> hook_outputs;
  std::thread hook_loop([&] {
    while (sending) {
      hook_outputs.push_back(hook_check(session).out);
    }
  });
  constexpr int messages = 40;
  for (int message = 0; message < messages; ++message) {
    char body[16];
    std::snprintf(body, sizeof body, "msg-%04d", message);
    const race::Output sent = run({"send", run_name, "sender"}, std::string(body) + "\n");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
  }
  sending = false;
  hook_loop.join();
  stop(run_name);
  // Messages that arrived after a listener's last look stay for a hook check.
  hook_outputs.push_back(hook_check(session).out);

  std::vector<std::string> outputs = hook_outputs;
  for (const auto &listener : listeners) {
    EXPECT_EQ(listener->exit_code_within(5s), 0);
    outputs.push_back(listener->output());
  }
  std::map<std::string, int> deliveries;
  for (const std::string &output : outputs) {
    const std::vector<std::string> lines = lines_of(output);
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end())) << output;
    for (const std::string &line : lines) {
      ++deliveries[line];
    }
  }
  EXPECT_EQ(deliveries.size(), static_cast<std::size_t>(messages));
  for (const auto &[body, count] : deliveries) {
    EXPECT_EQ(count, 1) << body;
  }
}

TEST_F(Vesk, InfoJsonIsNeverSeenPartial) {
  const std::string run_name = "info";
  const fs::path info = info_path(run_name, state_);
  std::atomic<bool> watching{true};
  std::atomic<int> complete_reads{0};
  std::vector<std::string> bad_reads;
  std::thread watcher([&] {
    while (watching) {
      std::string text;
      try {
        text = race::read_file(info);
      } catch (const std::system_error &) {
        continue; // not there yet
      }
      const auto document = nlohmann::json::parse(text, nullptr, false);
      if (document.is_object() && document.contains("session_id") &&
          document["session_id"].is_string()) {
        ++complete_reads;
      } else {
        bad_reads.push_back(text);
      }
    }
  });
  std::vector<std::unique_ptr<Running>> listeners;
  for (int i = 0; i < 5; ++i) {
    listeners.push_back(listen(run_name));
  }
  const fs::path sessions = state_ / "veskery" / ".sessions";
  // Every listener has published its session, and the watcher has seen one.
  EXPECT_TRUE(wait_until([&] {
    return fs::exists(sessions) &&
           std::distance(fs::directory_iterator(sessions), fs::directory_iterator()) == 5 &&
           complete_reads > 0;
  }));
  watching = false;
  watcher.join();
  stop(run_name);

  EXPECT_TRUE(bad_reads.empty()) << bad_reads.size() << " partial reads, first: "
                                 << (bad_reads.empty() ? "" : bad_reads.front());
}

TEST_F(Vesk, StopReturnsOnceTheListenerHasExited) {
  // Checked once, at once, as the race case's exit wait does; and in several
  // rounds, since a stop that returned a moment early would show only now
  // and then.
  for (int round = 0; round < 10; ++round) {
    const std::string run_name = "slow" + std::to_string(round);
    const auto listener = listen(run_name, "5000");
    session_of(run_name);

    stop(run_name);

    EXPECT_EQ(listener->exit_code_within(0ms), 0) << "round " << round;
  }
}

TEST_F(Vesk, StopGivesUpOnAListenerThatDoesNotExit) {
  const auto listener = listen("stuck");
  session_of("stuck");
  stop("stuck");
  // Something holds a listener lock and never looks for stop requests.
  const fs::path lock = state_ / "veskery" / "stuck" / "listeners" / "0123.lock";
  race::Command posing =
      race::testing::child_command("pose_as_listener", {race::path_to_utf8(lock)});
  posing.stdout_mode = race::Stdio::pipe;
  race::ReapOnExit holder(race::Child::start(posing));
  race::Pipe said = *holder.child().take_stdout();
  ASSERT_EQ(first_line(said), "locked\n");

  const race::Output stopped = run({"stop", "stuck"});

  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_NE(stopped.err.find("did not exit"), std::string::npos) << stopped.err;
}

TEST_F(Vesk, StopOfAnUnknownRunFailsAndCreatesNothing) {
  const race::Output stopped = run({"stop", "nobody"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_NE(stopped.err.find("no such run"), std::string::npos) << stopped.err;
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

struct Refusal {
  std::vector<std::string> args;
  std::string input;
  int exit_code;
  std::string complaint;
};

TEST_F(Vesk, SendRefusesBadInputAndWritesNothing) {
  const auto listener = listen("run");
  session_of("run");
  stop("run");
  const auto before = snapshot(home_.path());
  const Refusal refusals[] = {
      {{"send", "../x", "s"}, "body\n", 2, "invalid run name"},
      {{"send", "a/b", "s"}, "body\n", 2, "invalid run name"},
      {{"send", "a\\b", "s"}, "body\n", 2, "invalid run name"},
      {{"send", "", "s"}, "body\n", 2, "invalid run name"},
      {{"send", "..", "s"}, "body\n", 2, "invalid run name"},
      {{"send", ".sessions", "s"}, "body\n", 2, "invalid run name"},
      {{"send", "c:x", "s"}, "body\n", 2, "invalid run name"},
      {{"send", "run", "../s"}, "body\n", 2, "invalid sender name"},
      {{"send", "run", ""}, "body\n", 2, "invalid sender name"},
      {{"send", "run"}, "body\n", 2, "expected: vesk send RUN SENDER"},
      {{"send", "nosuchrun", "s"}, "body\n", 1, "no such run"},
      {{"send", "run", "s"}, "", 1, "empty message"},
      {{"send", "run", "s"}, "\n", 1, "empty message"},
      {{"send", "run", "s"}, "\r\n", 1, "empty message"},
  };
  for (const Refusal &refusal : refusals) {
    const race::Output sent = run(refusal.args, refusal.input);
    const std::string shown = refusal.args.size() > 1 ? refusal.args[1] : "";
    EXPECT_EQ(sent.exit_code, refusal.exit_code) << shown;
    EXPECT_NE(sent.err.find(refusal.complaint), std::string::npos) << shown << ": " << sent.err;
  }
  EXPECT_EQ(snapshot(home_.path()), before);
}

TEST_F(Vesk, SendDropsOneFinalLineFeedAndHookCheckPrintsEachBodyAsALine) {
  const auto listener = listen("run");
  const std::string session = session_of("run");
  stop("run");
  for (const char *input : {"plain", "line\n", "crlf\r\n", "two\n\n", "a\nb\n", "cr\r"}) {
    const race::Output sent = run({"send", "run", "s"}, input);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  }

  const race::Output hook = hook_check(session);

  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_EQ(hook.out, "plain\nline\ncrlf\ntwo\n\na\nb\ncr\r\n");
  EXPECT_EQ(hook_check(session).out, "") << "delivered twice";
}

TEST_F(Vesk, HookCheckAlwaysExitsZeroAndTouchesNothingForABadSession) {
  const auto listener = listen("run");
  const std::string session = session_of("run");
  stop("run");
  ASSERT_EQ(run({"send", "run", "s"}, "pending\n").exit_code, 0);
  // A file outside the state folder that would lead to the run, were a
  // session id ever used as a path unchecked.
  race::write_file(home_.path() / "planted", "run");
  const std::string planted = "../../../planted";
  const auto before = snapshot(home_.path());
  const std::string unknown = "0123456789abcdef0123456789abcdef";
  const std::pair<std::string, EnvList> attempts[] = {
      {"garbage", {}},
      {"", {}},
      {"[1,2]", {}},
      {R"({"session_id":42})", {}},
      {R"({"session_id":"../../etc"})", {}},
      {R"({"session_id":")" + unknown + R"("})", {}},
      {R"({"session_id":")" + session + "/../" + session + R"("})", {}},
      {R"({"session_id":")" + planted + R"("})", {}},
      {"", {{"VESK_SESSION_ID", planted}}},
      {"", {{"VESK_SESSION_ID", "../../etc"}}},
      {"", {{"VESK_SESSION_ID", unknown}}},
      {"", {{"VESK_SESSION_ID", "../veskery/run/info.json"}}},
      {R"({"session_id":")" + session + R"("})",
       {{"QRN_HOME", ""}, {"HOME", ""}, {"USERPROFILE", ""}}},
  };
  for (const auto &[input, env] : attempts) {
    const race::Output hook = run({"hook-check"}, input, env);
    EXPECT_EQ(hook.exit_code, 0) << input;
    EXPECT_EQ(hook.out, "") << input;
  }
  EXPECT_EQ(snapshot(home_.path()), before);
  EXPECT_EQ(hook_check(session).out, "pending\n");
}

TEST_F(Vesk, StateFallsBackToDotQrnInTheHomeFolder) {
  const std::string home = race::path_to_utf8(home_.path());
  const EnvList fallbacks[] = {
      {{"QRN_HOME", ""}},
      {{"QRN_HOME", ""}, {"HOME", ""}, {"USERPROFILE", home}},
  };
  for (const EnvList &env : fallbacks) {
    const auto listener = listen("fallback", "10", env);
    EXPECT_TRUE(
        wait_until([&] { return fs::exists(info_path("fallback", home_.path() / ".qrn")); }));
    const race::Output stopped = run({"stop", "fallback"}, "", env);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(listener->exit_code_within(5s), 0);
    race::remove_tree(home_.path() / ".qrn");
  }
}

TEST_F(Vesk, CommandLinesThatDoNotFitTheUsageExitTwo) {
  const std::vector<std::string> misfits[] = {
      {},
      {"frobnicate"},
      {"poll", "run"},
      {"poll", "run", "watch"},
      {"poll", "run", "listen", "--pulse-interval"},
      {"poll", "run", "listen", "--pulse-interval", "0"},
      {"poll", "run", "listen", "--pulse-interval", "60001"},
      {"poll", "run", "listen", "--pulse-interval", "10ms"},
      {"poll", "run", "listen", "--verbose"},
      {"poll", "../run", "listen", "--setup"},
      {"stop"},
      {"stop", "a", "b"},
  };
  for (const auto &args : misfits) {
    const race::Output result = run(args);
    EXPECT_EQ(result.exit_code, 2) << testing::PrintToString(args);
    EXPECT_NE(result.err.find("vesk --help"), std::string::npos) << result.err;
  }
  EXPECT_TRUE(fs::is_empty(home_.path()));

  const race::Output not_set_up = run({"poll", "run", "listen"});
  EXPECT_EQ(not_set_up.exit_code, 1);
  EXPECT_NE(not_set_up.err.find("--setup creates it"), std::string::npos) << not_set_up.err;

  const race::Output help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--pulse-interval N"), std::string::npos);
  EXPECT_NE(help.out.find("milliseconds"), std::string::npos);
}

} // namespace
