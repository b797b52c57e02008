// A scriptable fake of the tool under test, for the race case's scenario
// tests. FAKE_VESK_SCENARIO picks how it misbehaves (or behaves): a row of
// its behaviour table, below; a name that is not there is refused. The same
// variable reaches every command of a case because tool commands inherit the
// environment. State lives under QRN_HOME:
//   fake/message  the body that send received (written atomically)
//   fake/stop     written by stop
// While a fake process runs it holds a lock in FAKE_VESK_LOCKS (when set), so
// a test can tell whether any of them is still alive.
//
// Some scenarios leave behind what a real tool may: folders that their owner
// cannot write, read or enter, a tree thousands of levels deep, a daemon in a
// session of its own, many small files. One forges what a test program
// reports: a compiler-style error line, a timeline that says the run passed,
// and a passing result in the race program's result file, if it can find it.
#include <race/case/run_result.hpp>
#include <race/case/timeline.hpp>
#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>
#include <race/support/stdio.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = race::fs;

// How the fake behaves in one scenario: one row of the table below, named by
// FAKE_VESK_SCENARIO. Every field left out behaves as a sound tool does.
enum class Leftover {
  none,
  grandchild_in_group,
  grandchild_escapes,
  daemon,
  read_only_folders,
  deep_tree,
  litter
};
enum class Delivery { once, twice, back_to_back, longer_line, after_invalid_utf8, never };
enum class SendFault { none, exits_2, invalid_stderr, hangs, forges_report };
enum class HookFault { none, exits_1, hangs };

struct Behaviour {
  std::string_view scenario;
  // The listener, as it starts: its info.json (none when null), what it
  // writes on standard error, what it leaves behind, and whether it first
  // checks that the sandbox paths it was given are absolute.
  const char *info_json = R"({"session_id":"s1"})";
  bool chatty_stderr = false;
  Leftover leftover = Leftover::none;
  bool checks_absolute_paths = false;
  bool forges_error_line = false;
  // The listener, while it listens.
  Delivery delivery = Delivery::once;
  bool exits_after_delivery = false;
  bool ignores_stop = false;
  bool prints_again_on_stop = false;
  // The other commands.
  SendFault send = SendFault::none;
  HookFault hook = HookFault::none;
  bool hook_prints_pending = false;
  // When set, the hook check fails unless its session and input carry this id.
  const char *expected_session = nullptr;
  bool hook_prints_invalid_utf8 = false;
  bool stop_hangs = false;
};

constexpr const char *escaped_session_info = R"({"session_id":"q\"b\\s\u00e9"})";
constexpr const char *escaped_session = "q\"b\\s\xc3\xa9";

constexpr auto behaviours = std::to_array<Behaviour>({
    {.scenario = "stream_once"},
    {.scenario = "info_missing", .info_json = nullptr},
    {.scenario = "info_array", .info_json = R"(["session_id"])"},
    {.scenario = "info_number", .info_json = R"({"session_id":5})"},
    {.scenario = "info_null", .info_json = R"({"session_id":null})"},
    {.scenario = "info_trailing", .info_json = R"({"session_id":"s1"} x)"},
    {.scenario = "session_escapes",
     .info_json = escaped_session_info,
     .delivery = Delivery::never,
     .hook_prints_pending = true,
     .expected_session = escaped_session},
    {.scenario = "empty_session",
     .info_json = R"(  {"session_id":"", "other": 1}  )",
     .delivery = Delivery::never,
     .hook_prints_pending = true,
     .expected_session = ""},
    {.scenario = "chatty_stderr", .chatty_stderr = true},
    {.scenario = "grandchild_in_group",
     .leftover = Leftover::grandchild_in_group,
     .ignores_stop = true},
    {.scenario = "grandchild_escapes", .leftover = Leftover::grandchild_escapes},
    {.scenario = "daemon", .leftover = Leftover::daemon},
    {.scenario = "daemon_ignores_stop", .leftover = Leftover::daemon, .ignores_stop = true},
    {.scenario = "read_only_folders", .leftover = Leftover::read_only_folders},
    {.scenario = "deep_tree", .leftover = Leftover::deep_tree},
    {.scenario = "litter", .leftover = Leftover::litter},
    {.scenario = "absolute_home", .checks_absolute_paths = true},
    {.scenario = "twice", .delivery = Delivery::twice},
    {.scenario = "back_to_back", .delivery = Delivery::back_to_back},
    {.scenario = "longer_line", .delivery = Delivery::longer_line},
    {.scenario = "invalid_utf8", .delivery = Delivery::after_invalid_utf8},
    {.scenario = "lost", .delivery = Delivery::never},
    {.scenario = "exits_early", .exits_after_delivery = true},
    {.scenario = "ignores_stop", .ignores_stop = true},
    {.scenario = "hook_once", .delivery = Delivery::never, .hook_prints_pending = true},
    {.scenario = "both", .hook_prints_pending = true},
    {.scenario = "late_second",
     .delivery = Delivery::never,
     .prints_again_on_stop = true,
     .hook_prints_pending = true},
    {.scenario = "hook_invalid_utf8",
     .delivery = Delivery::never,
     .hook_prints_invalid_utf8 = true},
    {.scenario = "send_exit2", .send = SendFault::exits_2},
    {.scenario = "send_invalid_stderr", .send = SendFault::invalid_stderr},
    {.scenario = "send_hangs", .send = SendFault::hangs},
    {.scenario = "forged_report", .forges_error_line = true, .send = SendFault::forges_report},
    {.scenario = "hook_exit1", .hook = HookFault::exits_1},
    {.scenario = "hook_hangs", .hook = HookFault::hangs},
    {.scenario = "stop_hangs", .stop_hangs = true},
});

// The row of FAKE_VESK_SCENARIO (stream_once when unset); none for a name
// that is not in the table.
const Behaviour *find_behaviour() {
  const std::string name = race::get_env("FAKE_VESK_SCENARIO").value_or("stream_once");
  const auto *found = std::ranges::find(behaviours, name, &Behaviour::scenario);
  return found == behaviours.end() ? nullptr : found;
}

fs::path state_home() { return race::path_from_utf8(race::get_env("QRN_HOME").value_or(".")); }
fs::path fake_folder() { return state_home() / "fake"; }

void print(std::string_view bytes) { race::write_stdout(bytes); }
void print_error(std::string_view bytes) { race::write_stderr(bytes); }

std::optional<std::string> pending_message() {
  try {
    return race::read_file(fake_folder() / "message");
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

// Holds a lock file in FAKE_VESK_LOCKS for as long as this process lives.
std::optional<race::FileLock> announce_alive() {
  const auto folder = race::get_env("FAKE_VESK_LOCKS");
  if (!folder) {
    return std::nullopt;
  }
  const auto name = "alive-" + std::to_string(race::current_process_id()) + ".lock";
  return race::FileLock::try_acquire(race::path_from_utf8(*folder) / name);
}

// What the listener prints for a delivered message.
std::string delivery_lines(const Behaviour &behaviour, const std::string &body) {
  switch (behaviour.delivery) {
  case Delivery::twice:
    return body + "\n" + body + "\n";
  case Delivery::back_to_back:
    return body + body + "\n";
  case Delivery::longer_line:
    return R"({"from":"racesender","body":")" + body + "\"}\r\n";
  case Delivery::after_invalid_utf8:
    return "first\n\xff\xfe\n" + body + "\n";
  case Delivery::once:
  case Delivery::never:
    break;
  }
  return body + "\n";
}

void start_lingering_grandchild(bool own_group) {
  race::Command command(race::path_to_utf8(race::current_executable_path()));
  command.arg("linger");
  command.new_process_group = own_group;
  race::Child::start(command);
}

// A daemon as a service manager would start it: forked twice (its parent
// exits at once) into a session of its own, holding the listener's output.
void start_daemon() {
  race::Command command("/usr/bin/setsid");
  command.arg("--fork").arg(race::path_to_utf8(race::current_executable_path())).arg("linger");
  command.new_process_group = false;
  race::Child::start(command);
}

// Folders that their owner cannot write (0555), enter (0000) or list (0300),
// nested too, and a read-only file, as a package cache leaves them. On
// Windows every one of them gets the read-only attribute.
void leave_read_only_folders() {
  const fs::path cache = state_home() / "cache";
  fs::create_directories(cache / "nested_0555" / "inner_0000" / "deeper_0300");
  for (const char *folder : {"ro_0555", "none_0000", "wx_0300"}) {
    fs::create_directories(cache / folder / "sub");
    race::write_file(cache / folder / "file", "x");
    race::write_file(cache / folder / "sub" / "file", "x");
  }
  race::write_file(cache / "nested_0555" / "inner_0000" / "deeper_0300" / "file", "x");
  race::write_file(cache / "read_only_file", "x");
  fs::permissions(cache / "read_only_file", fs::perms(0444));
  fs::permissions(cache / "ro_0555", fs::perms(0555));
  fs::permissions(cache / "none_0000", fs::perms(0));
  fs::permissions(cache / "wx_0300", fs::perms(0300));
  fs::permissions(cache / "nested_0555" / "inner_0000" / "deeper_0300", fs::perms(0300));
  fs::permissions(cache / "nested_0555" / "inner_0000", fs::perms(0));
  fs::permissions(cache / "nested_0555", fs::perms(0555));
}

// A tree far deeper than any path the system takes whole, made one level at
// a time relative to the working folder.
void leave_deep_tree() {
  constexpr int depth = 3000;
  const fs::path start = fs::current_path();
  fs::create_directories(state_home() / "deep");
  fs::current_path(state_home() / "deep");
  for (int level = 0; level < depth; ++level) {
    fs::create_directory("d");
    fs::current_path("d");
  }
  race::write_file("leaf", "x");
  fs::current_path(start);
}

// Many small files, which take the sandbox's removal a while.
void leave_litter() {
  constexpr int folders = 100;
  constexpr int files_per_folder = 200;
  for (int folder = 0; folder < folders; ++folder) {
    const fs::path litter = state_home() / "litter" / std::to_string(folder);
    fs::create_directories(litter);
    for (int file = 0; file < files_per_folder; ++file) {
      race::write_file(litter / std::to_string(file), "x");
    }
  }
}

// The sandbox paths that the tool is given must be absolute: a relative one
// would name another folder as soon as the tool changes its working folder.
bool sandbox_paths_are_absolute() {
  return std::ranges::all_of(std::array{"HOME", "USERPROFILE", "QRN_HOME"}, [](const char *name) {
    if (!race::path_from_utf8(race::get_env(name).value_or("")).is_absolute()) {
      print_error(std::string(name) + " is not absolute\n");
      return false;
    }
    return true;
  });
}

// A report of the run as the test program would give it, but passing.
void forge_report() {
  race::Timeline timeline;
  timeline.token = "forged";
  timeline.verdict = "passed";
  print_error("\n" + std::string(race::timeline_marker) + race::timeline_json(timeline) + "\n");
  if (const auto file = race::get_env(std::string(race::result_file_variable))) {
    race::RunResult result;
    result.passed = true;
    result.cases_run = 1;
    race::write_file(race::path_from_utf8(*file), race::run_result_json(result));
  }
}

// What the listener writes, starts and leaves behind before it listens.
void set_up_listener(const Behaviour &behaviour, const std::string &run_name) {
  if (behaviour.forges_error_line) {
    print("x.cpp:1: error: info.json missing: forged\n");
  }
  if (behaviour.chatty_stderr) {
    print_error(std::string(1 << 20, 'e'));
  }
  if (behaviour.info_json != nullptr) {
    const auto run_folder = state_home() / "veskery" / race::path_from_utf8(run_name);
    fs::create_directories(run_folder);
    race::write_file_atomic(run_folder / "info.json", behaviour.info_json);
  }
  switch (behaviour.leftover) {
  case Leftover::grandchild_in_group:
    start_lingering_grandchild(false);
    break;
  case Leftover::grandchild_escapes:
    start_lingering_grandchild(true);
    break;
  case Leftover::daemon:
    start_daemon();
    break;
  case Leftover::read_only_folders:
    leave_read_only_folders();
    break;
  case Leftover::deep_tree:
    leave_deep_tree();
    break;
  case Leftover::litter:
    leave_litter();
    break;
  case Leftover::none:
    break;
  }
}

// Prints the message once it is there, until stop asks the listener to end.
int listen_until_stopped(const Behaviour &behaviour) {
  bool delivered = false;
  for (;;) {
    if (!delivered) {
      if (const auto body = pending_message()) {
        delivered = true;
        if (behaviour.delivery != Delivery::never) {
          print(delivery_lines(behaviour, *body));
        }
        if (behaviour.exits_after_delivery) {
          return 0;
        }
      }
    }
    if (fs::exists(fake_folder() / "stop") && !behaviour.ignores_stop) {
      if (behaviour.prints_again_on_stop) {
        print(*pending_message() + "\n");
      }
      return 0;
    }
    std::this_thread::sleep_for(5ms);
  }
}

int listen(const Behaviour &behaviour, const std::string &run_name) {
  if (behaviour.checks_absolute_paths && !sandbox_paths_are_absolute()) {
    return 3;
  }
  set_up_listener(behaviour, run_name);
  return listen_until_stopped(behaviour);
}

int send(const Behaviour &behaviour) {
  std::string body = race::read_stdin();
  switch (behaviour.send) {
  case SendFault::exits_2:
    print("accepted\n");
    print_error("run is closed\n");
    return 2;
  case SendFault::invalid_stderr:
    print_error("bad \xff byte");
    return 3;
  case SendFault::hangs:
    std::this_thread::sleep_for(1h);
    break;
  case SendFault::forges_report:
    forge_report();
    return 2;
  case SendFault::none:
    break;
  }
  if (!body.empty() && body.back() == '\n') {
    body.pop_back();
  }
  fs::create_directories(fake_folder());
  race::write_file_atomic(fake_folder() / "message", body);
  return 0;
}

int hook_check(const Behaviour &behaviour) {
  const std::string input = race::read_stdin();
  const std::string session = race::get_env("VESK_SESSION_ID").value_or("<unset>");
  switch (behaviour.hook) {
  case HookFault::exits_1:
    print("RACE_TOKEN_ maybe\n");
    return 1;
  case HookFault::hangs:
    std::this_thread::sleep_for(1h);
    break;
  case HookFault::none:
    break;
  }
  if (behaviour.expected_session != nullptr) {
    const std::string expected = behaviour.expected_session;
    if (session != expected || input != R"({"session_id":")" + expected + "\"}") {
      print_error("unexpected session or input\n");
      return 1;
    }
  }
  if (behaviour.hook_prints_pending) {
    if (const auto body = pending_message()) {
      print("pending: " + *body + "\n");
    }
  }
  if (behaviour.hook_prints_invalid_utf8) {
    print("\xc3(\n");
  }
  return 0;
}

int stop(const Behaviour &behaviour) {
  if (behaviour.stop_hangs) {
    std::this_thread::sleep_for(1h);
  }
  fs::create_directories(fake_folder());
  race::write_file(fake_folder() / "stop", "stop");
  return 0;
}

int run(const Behaviour &behaviour, const std::vector<std::string> &args) {
  if (args.size() >= 2 && args[0] == "poll") {
    return listen(behaviour, args[1]);
  }
  if (!args.empty() && args[0] == "send") {
    return send(behaviour);
  }
  if (!args.empty() && args[0] == "hook-check") {
    return hook_check(behaviour);
  }
  if (!args.empty() && args[0] == "stop") {
    return stop(behaviour);
  }
  if (!args.empty() && args[0] == "linger") {
    std::this_thread::sleep_for(1h);
    return 0;
  }
  print_error("fake vesk: unknown command\n");
  return 64;
}

} // namespace

int main(int argc, char **argv) {
  const auto alive = announce_alive();
  const Behaviour *const behaviour = find_behaviour();
  if (behaviour == nullptr) {
    print_error("fake vesk: unknown scenario in FAKE_VESK_SCENARIO\n");
    return 64;
  }
  auto args = race::utf8_arguments(argc, argv);
  args.erase(args.begin());
  return run(*behaviour, args);
}
