// A scriptable fake of the tool under test, for the race case's scenario
// tests. FAKE_VESK_SCENARIO picks how it misbehaves (or behaves); the same
// variable reaches every command of a case because tool commands inherit the
// environment. State lives under QRN_HOME:
//   fake/message  the body that send received (written atomically)
//   fake/stop     written by stop
// While a fake process runs it holds a lock in FAKE_VESK_LOCKS (when set), so
// a test can tell whether any of them is still alive.
//
// Some scenarios leave behind what a real tool may: folders that their owner
// cannot write, read or enter, a tree thousands of levels deep, a daemon in a
// session of its own.
#include <race/fs.hpp>
#include <race/os.hpp>
#include <race/process.hpp>
#include <race/stdio.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = race::fs;

std::string scenario() { return race::get_env("FAKE_VESK_SCENARIO").value_or("stream_once"); }
bool scenario_is(std::string_view name) { return scenario() == name; }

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

std::string info_json() {
  if (scenario_is("info_array")) {
    return R"(["session_id"])";
  }
  if (scenario_is("info_number")) {
    return R"({"session_id":5})";
  }
  if (scenario_is("info_null")) {
    return R"({"session_id":null})";
  }
  if (scenario_is("info_trailing")) {
    return R"({"session_id":"s1"} x)";
  }
  if (scenario_is("session_escapes")) {
    return R"({"session_id":"q\"b\\s\u00e9"})";
  }
  if (scenario_is("empty_session")) {
    return R"(  {"session_id":"", "other": 1}  )";
  }
  return R"({"session_id":"s1"})";
}

// What the listener prints for a delivered message.
std::string delivery_lines(const std::string &body) {
  if (scenario_is("twice")) {
    return body + "\n" + body + "\n";
  }
  if (scenario_is("back_to_back")) {
    return body + body + "\n";
  }
  if (scenario_is("longer_line")) {
    return R"({"from":"racesender","body":")" + body + "\"}\r\n";
  }
  if (scenario_is("invalid_utf8")) {
    return "first\n\xff\xfe\n" + body + "\n";
  }
  return body + "\n";
}

bool listener_prints_on_delivery() {
  return !(scenario_is("hook_once") || scenario_is("lost") || scenario_is("late_second") ||
           scenario_is("session_escapes") || scenario_is("empty_session") ||
           scenario_is("hook_invalid_utf8"));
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

// What the listener writes, starts and leaves behind before it listens.
void set_up_listener(const std::string &run_name) {
  if (scenario_is("chatty_stderr")) {
    print_error(std::string(1 << 20, 'e'));
  }
  if (!scenario_is("info_missing")) {
    const auto run_folder = state_home() / "veskery" / race::path_from_utf8(run_name);
    fs::create_directories(run_folder);
    race::write_file_atomic(run_folder / "info.json", info_json());
  }
  if (scenario_is("grandchild_in_group")) {
    start_lingering_grandchild(false);
  }
  if (scenario_is("grandchild_escapes")) {
    start_lingering_grandchild(true);
  }
  if (scenario_is("daemon") || scenario_is("daemon_ignores_stop")) {
    start_daemon();
  }
  if (scenario_is("read_only_folders")) {
    leave_read_only_folders();
  }
  if (scenario_is("deep_tree")) {
    leave_deep_tree();
  }
}

// Prints the message once it is there, until stop asks the listener to end.
int listen_until_stopped() {
  bool delivered = false;
  for (;;) {
    if (!delivered) {
      if (const auto body = pending_message()) {
        delivered = true;
        if (listener_prints_on_delivery()) {
          print(delivery_lines(*body));
        }
        if (scenario_is("exits_early")) {
          return 0;
        }
      }
    }
    if (fs::exists(fake_folder() / "stop") && !scenario_is("ignores_stop") &&
        !scenario_is("daemon_ignores_stop") && !scenario_is("grandchild_in_group")) {
      if (scenario_is("late_second")) {
        print(*pending_message() + "\n");
      }
      return 0;
    }
    std::this_thread::sleep_for(5ms);
  }
}

int listen(const std::string &run_name) {
  if (scenario_is("absolute_home") && !sandbox_paths_are_absolute()) {
    return 3;
  }
  set_up_listener(run_name);
  return listen_until_stopped();
}

int send() {
  std::string body = race::read_stdin();
  if (scenario_is("send_exit2")) {
    print("accepted\n");
    print_error("run is closed\n");
    return 2;
  }
  if (scenario_is("send_invalid_stderr")) {
    print_error("bad \xff byte");
    return 3;
  }
  if (scenario_is("send_hangs")) {
    std::this_thread::sleep_for(1h);
  }
  if (!body.empty() && body.back() == '\n') {
    body.pop_back();
  }
  fs::create_directories(fake_folder());
  race::write_file_atomic(fake_folder() / "message", body);
  return 0;
}

int hook_check() {
  const std::string input = race::read_stdin();
  const std::string session = race::get_env("VESK_SESSION_ID").value_or("<unset>");
  if (scenario_is("hook_exit1")) {
    print("RACE_TOKEN_ maybe\n");
    return 1;
  }
  if (scenario_is("hook_hangs")) {
    std::this_thread::sleep_for(1h);
  }
  if (scenario_is("session_escapes") || scenario_is("empty_session")) {
    const std::string expected = scenario_is("empty_session") ? "" : "q\"b\\s\xc3\xa9";
    if (session != expected || input != R"({"session_id":")" + expected + "\"}") {
      print_error("unexpected session or input\n");
      return 1;
    }
  }
  const bool prints = scenario_is("hook_once") || scenario_is("both") ||
                      scenario_is("late_second") || scenario_is("session_escapes") ||
                      scenario_is("empty_session");
  if (prints) {
    if (const auto body = pending_message()) {
      print("pending: " + *body + "\n");
    }
  }
  if (scenario_is("hook_invalid_utf8")) {
    print("\xc3(\n");
  }
  return 0;
}

int stop() {
  if (scenario_is("stop_hangs")) {
    std::this_thread::sleep_for(1h);
  }
  fs::create_directories(fake_folder());
  race::write_file(fake_folder() / "stop", "stop");
  return 0;
}

int run(const std::vector<std::string> &args) {
  if (args.size() >= 2 && args[0] == "poll") {
    return listen(args[1]);
  }
  if (!args.empty() && args[0] == "send") {
    return send();
  }
  if (!args.empty() && args[0] == "hook-check") {
    return hook_check();
  }
  if (!args.empty() && args[0] == "stop") {
    return stop();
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
  auto args = race::utf8_arguments(argc, argv);
  args.erase(args.begin());
  return run(args);
}
