#include "commands.hpp"

#include "listeners.hpp"
#include "mailbox.hpp"
#include "state.hpp"

#include <race/stdio.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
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
      --setup               create the run if it does not exist yet
      --pulse-interval N    look for new messages every N milliseconds
                            (1 to 60000; default 100)
  vesk send RUN SENDER
      Send standard input, less one final line feed (or CR LF), to run RUN.
  vesk hook-check
      Print the messages pending for a session, each as its body followed by
      a line feed. The session is VESK_SESSION_ID or, where that is unset or
      empty, the member "session_id" of the JSON object on standard input.
      Always exits 0.
  vesk stop RUN
      Ask the listeners of run RUN to exit and wait until they have (at most
      10 seconds).
  vesk --help
      Show this text.

Each message goes to exactly one listener or hook check, which take
messages in the order sent. A body that holds line feeds is printed as it is, so it
spans several lines. State lives under QRN_HOME, else under ".qrn" in HOME
(or USERPROFILE).

Exit status: 0 success, 1 failure, 2 usage error; hook-check always 0.
)";

constexpr auto default_pulse = std::chrono::milliseconds(100);
constexpr long max_pulse_ms = 60000;
constexpr auto stop_limit = std::chrono::seconds(10);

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

void drop_final_line_feed(std::string &body) {
  if (body.ends_with('\n')) {
    body.pop_back();
    if (body.ends_with('\r')) {
      body.pop_back();
    }
  }
}

void require_valid_name(const char *what, const std::string &name) {
  if (!is_valid_name(name)) {
    throw UsageError("invalid " + std::string(what) + " name '" + name +
                     "': it must be non-empty, must not start with '.' and must not hold "
                     "'/', '\\', ':' or NUL");
  }
}

RunPaths existing_run(const fs::path &state_home, const std::string &run) {
  RunPaths paths(state_home, run);
  if (!paths.exists()) {
    throw std::runtime_error("no such run: '" + run + "'");
  }
  return paths;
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
    throw UsageError("--pulse-interval takes milliseconds from 1 to 60000, not '" + text + "'");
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
      throw UsageError("unexpected argument '" + args[i] + "'");
    }
  }
  return options;
}

// Makes the session findable: first the index that hook-check follows, then
// info.json, so that a session read from info.json always resolves.
void publish_session(const fs::path &state_home, const RunPaths &run, const ListenOptions &options,
                     const std::string &session_id) {
  const fs::path index = session_index_path(state_home, session_id);
  fs::create_directories(index.parent_path());
  write_file_atomic(index, options.run);

  const nlohmann::json info = {
      {"session_id", session_id},
      {"run", options.run},
      {"pid", current_process_id()},
      {"pulse_interval_ms", options.pulse.count()},
  };
  write_file_atomic(run.info, info.dump() + "\n");
}

// Sleeps until the next pulse, looking for a stop request every millisecond
// meanwhile, so that a stop does not wait out a long pulse.
void wait_for_pulse_or_stop(std::chrono::milliseconds pulse,
                            const ListenerRegistration &registration) {
  constexpr auto stop_check = std::chrono::milliseconds(1);
  const auto next_pulse = std::chrono::steady_clock::now() + pulse;
  while (!registration.stop_requested()) {
    const auto left = next_pulse - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, stop_check));
  }
}

int listen(const std::vector<std::string> &args) {
  const ListenOptions options = parse_listen(args);
  const fs::path state_home = state_home_from_environment();
  const RunPaths run(state_home, options.run);
  if (!options.setup && !run.exists()) {
    throw std::runtime_error("no such run: '" + options.run + "' (--setup creates it)");
  }
  run.create();
  const ListenerRegistration registration = ListenerRegistration::register_in(run);
  publish_session(state_home, run, options, new_session_id());

  const Mailbox mailbox(run);
  for (;;) {
    mailbox.claim_pending(registration.id(), print_body);
    if (registration.stop_requested()) {
      return 0;
    }
    wait_for_pulse_or_stop(options.pulse, registration);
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
  const RunPaths run = existing_run(state_home_from_environment(), run_name);

  std::string body = read_stdin();
  drop_final_line_feed(body);
  if (body.empty()) {
    throw std::runtime_error("empty message: nothing was sent");
  }
  Mailbox(run).post(sender, body);
  return 0;
}

std::optional<std::string> session_from_hook_input(const std::string &input) {
  const auto document = nlohmann::json::parse(input, nullptr, false);
  if (!document.is_object()) {
    return std::nullopt;
  }
  const auto member = document.find("session_id");
  if (member == document.end() || !member->is_string()) {
    return std::nullopt;
  }
  return member->get<std::string>();
}

// The run of a session, if the session is well-formed and known. The id is
// checked before it becomes part of a path, and so is the run name read
// back from the index.
std::optional<RunPaths> run_of_session(const fs::path &state_home, const std::string &session) {
  if (!is_valid_session_id(session)) {
    return std::nullopt;
  }
  const fs::path index = session_index_path(state_home, session);
  if (!fs::is_regular_file(index)) {
    return std::nullopt;
  }
  const std::string run_name = read_file(index);
  if (!is_valid_name(run_name)) {
    return std::nullopt;
  }
  RunPaths run(state_home, run_name);
  if (!run.exists()) {
    return std::nullopt;
  }
  return run;
}

void claim_for_session() {
  // Standard input is read to its end in any case: a hook that exits before
  // its caller has written the input makes the caller's write fail.
  const std::string input = read_stdin();
  auto session = get_env("VESK_SESSION_ID");
  if (!session || session->empty()) {
    session = session_from_hook_input(input);
  }
  if (!session) {
    return;
  }
  const auto run = run_of_session(state_home_from_environment(), *session);
  if (run) {
    Mailbox(*run).claim_pending("hook-" + random_hex(16), print_body);
  }
}

int hook_check() noexcept {
  try {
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
  const RunPaths run = existing_run(state_home_from_environment(), run_name);
  if (!stop_listeners(run, stop_limit)) {
    throw std::runtime_error("the listeners of run '" + run_name + "' did not exit within " +
                             std::to_string(stop_limit.count()) + " seconds");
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
  throw UsageError("unknown command '" + command + "'");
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
      write_stdout(usage_text);
      return 0;
    }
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
