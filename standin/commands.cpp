// The stand-in's commands: poll, send, hook-check and stop.
#include "commands.hpp"

#include "faults/seeded_fault.hpp"
#include "listeners.hpp"
#include "mailbox.hpp"
#include "state.hpp"

#include <race/standin/folder.hpp>
#include <race/support/os.hpp>
#include <race/support/stdio.hpp>
#include <race/support/text.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace race::standin {
namespace {

const char *const usage_text =
    R"(usage:
  vesk poll RUN listen [--setup] [--pulse-interval N]
      Listen to run RUN until it is stopped: print each message sent to it on
      standard output, as its body followed by a line feed. Publishes the
      listener's session id as "session_id" in QRN_HOME/veskery/RUN/info.json.
      A new message or a stop request wakes the listener at once.
      --setup               create the run if it does not exist yet
      --pulse-interval N    the listener's heartbeat: without a wake-up, it
                            looks for new messages every N milliseconds
                            (1 to 60000; default 100), but not more often
                            than every 100 ms while send and stop can wake it
      A listener whose output is gone (a closed pipe, a full disk) puts the
      message that it could not print back and exits with status 1.
  vesk send RUN SENDER
      Send standard input, less one final line feed (or CR LF), to run RUN.
  vesk hook-check
      Print the messages pending for a session, each as its body followed by
      a line feed. The session is VESK_SESSION_ID or, where that is unset or
      empty, the member "session_id" of the JSON object on standard input
      (at most 1 MiB; the input is read to its end in any case). What it
      cannot use is reported on standard error. Always exits 0.
  vesk stop RUN
      Ask the listeners of run RUN that are registered at this moment to exit,
      wait until they have (at most 10 seconds), and name each one stopped
      ("stopped listener PID"). A listener that starts meanwhile either is
      among them or runs on.
  vesk --help
      Show this text.

Each message goes to exactly one listener or hook check, which take
messages in the order sent. A body that holds line feeds is printed as it is, so it
spans several lines. A message whose print fails goes back for the next
consumer; what is no message is moved to the run's "aside" folder. State
lives under QRN_HOME, else under ".qrn" in HOME (or USERPROFILE), which must
be yours alone: not a link, owned by you, not writable by group or others.

Exit status: 0 success, 1 failure, 2 usage error; hook-check always 0.

STANDIN_PACE_MS, when set, is the time in milliseconds (0 to 60000) that each
command waits before it does its work, as an interpreted tool spends starting
up; a value that is no such number is a usage error (for hook-check, one that
is reported on standard error and otherwise ignored).
)";

constexpr auto default_pulse = std::chrono::milliseconds(100);
constexpr long max_pulse_ms = 60000;
constexpr auto stop_limit = std::chrono::seconds(10);
constexpr std::size_t hook_input_limit = std::size_t{1} << 20;
constexpr std::size_t hook_input_depth = 64;
constexpr long max_pace_ms = 60000;

// A command line that does not fit the usage: exit code 2.
class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One message on standard output, written at once and unbuffered: a
// delivered message must never wait in a buffer.
void print_body(const std::string &body) { write_stdout(body + "\n"); }

// "vesk COMMAND: TEXT" (or "vesk: TEXT") on standard error; a failure to
// write it has nowhere to go.
void complain(std::string_view command, std::string_view text) noexcept {
  try {
    std::string line = "vesk";
    if (!command.empty()) {
      line += ' ';
      line += command;
    }
    line += ": ";
    line += text;
    line += '\n';
    write_stderr(line);
  } catch (...) {
  }
}

// What a command reports on standard error while it goes on.
std::function<void(const std::string &)> reporter(std::string_view command) {
  return [command](const std::string &line) { complain(command, line); };
}

// What each command waits before its work: STANDIN_PACE_MS, for tests of
// how the race case copes with a slower tool. Unset or empty: no wait.
std::chrono::milliseconds pace_from_environment() {
  const std::optional<std::string> text = get_env("STANDIN_PACE_MS");
  if (!text || text->empty()) {
    return std::chrono::milliseconds(0);
  }
  long value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value < 0 ||
      value > max_pace_ms) {
    throw UsageError("STANDIN_PACE_MS takes milliseconds from 0 to 60000, not " +
                     race::quoted(*text));
  }
  return std::chrono::milliseconds(value);
}

void drop_final_line_feed(std::string &body) {
  if (body.ends_with('\n')) {
    body.pop_back();
    if (body.ends_with('\r')) {
      body.pop_back();
    }
  }
}

void require_valid_name(const char *what, const std::string &name) {
  if (is_valid_name(name)) {
    return;
  }
  const std::string shown = "invalid " + std::string(what) + " name " + race::quoted(name);
  if (!is_valid_utf8(name)) {
    throw UsageError(shown + ": it is not valid UTF-8");
  }
  throw UsageError(shown + ": it must be non-empty, must not start with '.' and must not hold "
                           "'/', '\\', ':' or NUL");
}

// The tool folder of the state home from the environment; none when it does
// not exist and create is not set.
std::optional<Folder> tool_folder(bool create) {
  return open_tool_folder(state_home_from_environment(), create);
}

RunFolders existing_run(const std::string &run_name) {
  const std::optional<Folder> tool = tool_folder(false);
  std::optional<RunFolders> run = tool ? RunFolders::open(*tool, run_name) : std::nullopt;
  if (!run) {
    throw std::runtime_error("no such run: " + race::quoted(run_name));
  }
  return std::move(*run);
}

struct ListenOptions {
  std::string run;
  bool setup = false;
  std::chrono::milliseconds pulse = default_pulse;
};

std::chrono::milliseconds parse_pulse(const std::string &text) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > max_pulse_ms) {
    throw UsageError("--pulse-interval takes milliseconds from 1 to 60000, not " +
                     race::quoted(text));
  }
  return std::chrono::milliseconds(value);
}

ListenOptions parse_listen(const std::vector<std::string> &args) {
  if (args.size() < 3 || args[2] != "listen") {
    throw UsageError("expected: vesk poll RUN listen [--setup] [--pulse-interval N]");
  }
  ListenOptions options;
  options.run = args[1];
  require_valid_name("run", options.run);
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--setup") {
      options.setup = true;
    } else if (args[i] == "--pulse-interval" && i + 1 < args.size()) {
      options.pulse = parse_pulse(args[++i]);
    } else {
      throw UsageError("unexpected argument " + race::quoted(args[i]));
    }
  }
  return options;
}

// Prints what is pending; returns the number printed. A message that could
// not be printed is back in the inbox: the run's listeners are woken for it,
// and PrintFailed goes on.
std::size_t claim_pending(Consumer &consumer, const RunFolders &run, const Consumer::Print &print) {
  try {
    return faults::take_pending(consumer, run, print);
  } catch (const PrintFailed &) {
    wake_listeners(run);
    throw;
  }
}

// Makes the session findable: first the index that hook-check follows, then
// info.json, so that a session read from info.json always resolves.
void publish_listener(const Folder &tool, const RunFolders &run, const ListenOptions &options,
                      const std::string &session_id) {
  publish_session(tool, session_id, run.name);
  const nlohmann::json info = {
      {"session_id", session_id},
      {"run", run.name},
      {"pid", current_process_id()},
      {"pulse_interval_ms", options.pulse.count()},
  };
  run.dir.write_file_atomic("info.json", info.dump() + "\n");
}

int listen(const std::vector<std::string> &args) {
  const ListenOptions options = parse_listen(args);
  const std::optional<Folder> tool = tool_folder(options.setup);
  std::optional<RunFolders> run = options.setup ? RunFolders::create(*tool, options.run)
                                  : tool        ? RunFolders::open(*tool, options.run)
                                                : std::nullopt;
  if (!run) {
    throw std::runtime_error("no such run: " + race::quoted(options.run) + " (--setup creates it)");
  }
  ListenerRegistration registration = ListenerRegistration::register_in(*run, reporter("poll"));
  publish_listener(*tool, *run, options, new_session_id());

  Consumer consumer(*run, registration.id(), reporter("poll"));
  const Consumer::Print print = faults::listener_print(print_body, registration);
  for (;;) {
    const std::size_t printed = claim_pending(consumer, *run, print);
    if (registration.stop_requested()) {
      faults::listener_stopping(print);
      return 0;
    }
    registration.wait_for_work(options.pulse, printed > 0
                                                  ? ListenerRegistration::Look::found_work
                                                  : ListenerRegistration::Look::found_nothing);
  }
}

int send(const std::vector<std::string> &args) {
  if (args.size() != 3) {
    throw UsageError("expected: vesk send RUN SENDER (body on standard input)");
  }
  const std::string &run_name = args[1];
  const std::string &sender = args[2];
  require_valid_name("run", run_name);
  require_valid_name("sender", sender);
  const RunFolders run = existing_run(run_name);

  std::string body = read_stdin();
  drop_final_line_feed(body);
  if (body.empty()) {
    throw std::runtime_error("empty message: nothing was sent");
  }
  faults::post_message(run, body);
  wake_listeners(run);
  return 0;
}

// Finds the string member "session_id" of a JSON object, reading the
// document as a stream of events: nothing is built, and nesting is bounded.
class SessionMember final : public nlohmann::json_sax<nlohmann::json> {
public:
  std::optional<std::string> session;
  std::string problem; // why the input cannot be used, if it cannot

  bool null() override { return value(); }
  bool boolean(bool /*value*/) override { return value(); }
  bool number_integer(number_integer_t /*value*/) override { return value(); }
  bool number_unsigned(number_unsigned_t /*value*/) override { return value(); }
  bool number_float(number_float_t /*value*/, const string_t & /*text*/) override {
    return value();
  }
  bool binary(binary_t & /*value*/) override { return value(); }
  bool string(string_t &text) override {
    const bool is_session = at_session_member();
    if (!value()) {
      return false;
    }
    if (is_session) {
      session = text;
    }
    return true;
  }
  bool start_object(std::size_t /*size*/) override { return open(true); }
  bool key(string_t &name) override {
    session_member_next_ = depth_ == 1 && name == "session_id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*size*/) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string & /*token*/,
                   const nlohmann::detail::exception & /*error*/) override {
    problem = "the input is not valid JSON (at byte " + std::to_string(position) + ")";
    return false;
  }

private:
  bool at_session_member() const noexcept { return depth_ == 1 && session_member_next_; }

  // A value that is no object or array.
  bool value() {
    if (depth_ == 0) {
      problem = "the input is not a JSON object";
      return false;
    }
    if (at_session_member()) {
      session.reset(); // a later member of that name wins, as it would in a map
    }
    session_member_next_ = false;
    return true;
  }

  bool open(bool is_object) {
    if (depth_ == 0 && !is_object) {
      problem = "the input is not a JSON object";
      return false;
    }
    if (depth_ > 0 && !value()) {
      return false;
    }
    if (++depth_ > hook_input_depth) {
      problem = "the input is nested deeper than " + std::to_string(hook_input_depth) + " levels";
      return false;
    }
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool session_member_next_ = false;
};

// The session of a hook check: VESK_SESSION_ID, else the input's member
// "session_id". Throws what makes it unusable.
std::string hook_session(const StdinPrefix &input) {
  const auto from_environment = get_env("VESK_SESSION_ID");
  if (from_environment && !from_environment->empty()) {
    return *from_environment;
  }
  if (!input.complete) {
    throw std::runtime_error("the input is longer than 1 MiB; it was read and ignored");
  }
  if (input.bytes.empty()) {
    throw std::runtime_error("no session: VESK_SESSION_ID is not set and the input is empty");
  }
  SessionMember member;
  nlohmann::json::sax_parse(input.bytes, &member);
  if (!member.problem.empty()) {
    throw std::runtime_error(member.problem);
  }
  if (!member.session) {
    throw std::runtime_error("the input has no string member \"session_id\"");
  }
  return *member.session;
}

void claim_for_session() {
  // Standard input is read to its end in any case: a hook that exits before
  // its caller has written the input makes the caller's write fail.
  const StdinPrefix input = read_stdin_prefix(hook_input_limit);
  const std::string session = hook_session(input);
  // The id is checked before it becomes part of a path, and so is the run
  // name read back from the index.
  if (!is_valid_session_id(session)) {
    throw std::runtime_error("not a session id: it must be 32 lower-case hex digits");
  }
  const std::optional<Folder> tool = tool_folder(false);
  const std::optional<std::string> run_name = tool ? run_of_session(*tool, session) : std::nullopt;
  if (!run_name) {
    throw std::runtime_error("unknown session " + session);
  }
  if (!is_valid_name(*run_name)) {
    throw std::runtime_error("session " + session + " names no valid run");
  }
  const std::optional<RunFolders> run = RunFolders::open(*tool, *run_name);
  if (!run) {
    throw std::runtime_error("the run " + race::quoted(*run_name) + " of session " + session +
                             " no longer exists");
  }
  if (faults::hook_check_peeked(*run, print_body)) {
    return;
  }
  faults::hook_check_taking_claimed(*run, print_body);
  Consumer consumer(*run, "hook-" + random_hex(16), reporter("hook-check"));
  claim_pending(consumer, *run, print_body);
}

// The hook check's wait for its pace: a pace that it cannot read is
// reported, and the hook check goes on without it.
void hook_check_pace() {
  try {
    std::this_thread::sleep_for(pace_from_environment());
  } catch (const UsageError &error) {
    complain("hook-check", error.what());
  }
}

int hook_check() noexcept {
  try {
    hook_check_pace();
    claim_for_session();
  } catch (const std::exception &error) {
    complain("hook-check", error.what());
  } catch (...) {
    complain("hook-check", "unexpected failure");
  }
  return 0;
}

int stop(const std::vector<std::string> &args) {
  if (args.size() != 2) {
    throw UsageError("expected: vesk stop RUN");
  }
  const std::string &run_name = args[1];
  require_valid_name("run", run_name);
  const RunFolders run = existing_run(run_name);
  const StopOutcome outcome = stop_listeners(run, stop_limit, reporter("stop"));
  std::string named;
  for (const std::optional<std::uint32_t> &pid : outcome.stopped) {
    named += "stopped listener " + (pid ? std::to_string(*pid) : "(process id unknown)") + "\n";
  }
  write_stdout(named);
  if (outcome.timed_out) {
    throw std::runtime_error("the listeners of run " + race::quoted(run_name) +
                             " did not exit within " + std::to_string(stop_limit.count()) +
                             " seconds");
  }
  if (outcome.not_asked > 0) {
    throw std::runtime_error(std::to_string(outcome.not_asked) + " listener(s) of run " +
                             race::quoted(run_name) + " could not be asked to exit");
  }
  return 0;
}

int dispatch(const std::vector<std::string> &args) {
  const std::string &command = args.front();
  if (command == "poll") {
    return listen(args);
  }
  if (command == "send") {
    return send(args);
  }
  if (command == "stop") {
    return stop(args);
  }
  throw UsageError("unknown command " + race::quoted(command));
}

} // namespace

int run_vesk(const std::vector<std::string> &args) noexcept {
  if (!args.empty() && args.front() == "hook-check") {
    return hook_check();
  }
  try {
    if (args.empty()) {
      throw UsageError("no command given");
    }
    if (args.front() == "--help" || args.front() == "-h") {
      write_stdout(usage_text + ("\n" + faults::description() + "\n"));
      return 0;
    }
    std::this_thread::sleep_for(pace_from_environment());
    return dispatch(args);
  } catch (const UsageError &error) {
    complain("", std::string(error.what()) + "\n(vesk --help shows the usage)");
    return 2;
  } catch (const std::exception &error) {
    complain(args.front(), error.what());
  } catch (...) {
    complain(args.front(), "unexpected failure");
  }
  return 1;
}

} // namespace race::standin
