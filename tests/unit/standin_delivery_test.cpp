// The stand-in keeps every message: what happens when a print fails, when
// the inbox holds something that is no message, when a hook check gets
// input it cannot use, and when stop races a listener that is starting.
#include "links.hpp"
#include "standin_vesk.hpp"

#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace race::testing;

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Where the output of a consumer goes that cannot take it.
enum class LostOutput {
  broken_pipe, // its reader is gone
  full_disk,   // /dev/full
};

// The result also becomes the last part of a test's name, where GoogleTest accepts only letters,
// digits and underscores; a hyphen or a space here would be refused when the tests are registered.
const char *name_of(LostOutput lost) {
  return lost == LostOutput::broken_pipe ? "broken_pipe" : "full_disk";
}

// GoogleTest finds this through the namespace of LostOutput, so a failing case is shown by its
// name.
void PrintTo(LostOutput lost, std::ostream *stream) { *stream << name_of(lost); }

class FailedPrint : public Vesk, public ::testing::WithParamInterface<LostOutput> {
protected:
  void SetUp() override {
    if (GetParam() == LostOutput::full_disk &&
        (race::platform_is_windows() || !fs::exists("/dev/full"))) {
      // A skip in SetUp keeps the test body from running, so the tests below need no check of
      // their own for the device.
      GTEST_SKIP() << "this system has no full disk device (/dev/full)";
    }
  }

  // Hands back a process that is still running, so that a test can send to it first and then watch
  // it fail. Only standard output is lost: the tests still read the complaint from standard error.
  static std::unique_ptr<Running> start_losing_output(const race::Command &command) {
    if (GetParam() == LostOutput::broken_pipe) {
      return std::make_unique<Running>(command, OutputReader::gone);
    }
    // The device can be opened like a file, but a write to it fails for lack of space, so the
    // failure comes at the print and not at the start.
    return std::make_unique<Running>(in_shell(command, "", ">/dev/full"));
  }

  // Unlike start_losing_output, this feeds the command its input and waits for its end, which
  // suits a hook check.
  static race::Output run_losing_output(const race::Command &command, const std::string &input) {
    if (GetParam() == LostOutput::full_disk) {
      return run_command(in_shell(command, "", ">/dev/full"), input);
    }
    race::Command piped = command;
    piped.set_stdio(race::Stdio::pipe, race::Stdio::pipe, race::Stdio::pipe);
    race::Child child = race::Child::start(piped);
    // With this end closed the pipe has no reader, so a print into it fails instead of landing in
    // the pipe's buffer.
    child.take_stdout()->close();
    child.take_stdin()->write_all(input);
    // Standard output was taken above; what the tests use of this result is the exit code and
    // standard error.
    return child.wait_with_output(process_limit);
  }
};

// Each test of the fixture runs once per value, and the lambda names the case, as in
// Outputs/FailedPrint.<test>/broken_pipe.
INSTANTIATE_TEST_SUITE_P(Outputs, FailedPrint,
                         ::testing::Values(LostOutput::broken_pipe, LostOutput::full_disk),
                         [](const auto &instance) { return name_of(instance.param); });

TEST_P(FailedPrint, AListenerPutsTheMessageBackAndExitsAndTheNextConsumerPrintsItOnce) {
  const auto listener = start_losing_output(listen_command("run"));
  const std::string session = session_of("run");

  ASSERT_EQ(run({"send", "run", "s"}, "kept\n").exit_code, 0);

  // A listener ends with 1 after a failed print, whereas the hook check in the next test has to
  // exit with 0 in the same situation.
  EXPECT_EQ(listener->exit_code_within(30s), 1) << "it has nobody left to print to";
  EXPECT_TRUE(has(listener->errors(), "back in the inbox")) << listener->errors();
  // The pair of checks shows both halves of the rule: the first finds the message back in the
  // inbox, the second finds that there was no further copy of it.
  EXPECT_EQ(hook_check(session).out, "kept\n");
  EXPECT_EQ(hook_check(session).out, "");
}

TEST_P(FailedPrint, AHookCheckPutsTheMessageBackAndExitsZeroAndTheNextConsumerPrintsItOnce) {
  const std::string session = make_run("run");
  ASSERT_EQ(run({"send", "run", "s"}, "kept\n").exit_code, 0);

  const race::Output lost =
      run_losing_output(vesk({"hook-check"}, {{"VESK_SESSION_ID", session}}), hook_input(session));

  EXPECT_EQ(lost.exit_code, 0);
  EXPECT_TRUE(has(lost.err, "back in the inbox")) << lost.err;
  EXPECT_EQ(hook_check(session).out, "kept\n");
  EXPECT_EQ(hook_check(session).out, "");
}

// The length of the sender's name is repeated in the body, so the output tells which message
// arrived and in what order. A listener takes the first group, and a hook check takes the second
// once the listener has gone.
TEST_F(Vesk, SenderNamesOfAnyLengthNeitherBlockTheRunNorGetLost) {
  const auto listener = listen("run");
  const std::string session = session_of("run");
  // Names that once made a claimed message's file name too long: for the
  // hook check from 169 bytes on, for a listener from 174 on.
  for (const std::size_t length : {174U, 206U, 1000U}) {
    const race::Output sent =
        run({"send", "run", std::string(length, 's')}, "from " + std::to_string(length) + "\n");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
  }
  ASSERT_EQ(run({"send", "run", "s"}, "after\n").exit_code, 0);
  // Four lines are due: three from the loop and "after", whose arrival shows that the long names
  // did not hold up what came behind them.
  EXPECT_TRUE(wait_until([&] { return lines_of(listener->output()).size() >= 4; }, 10s));
  stop("run");
  EXPECT_EQ(listener->exit_code_within(5s), 0) << listener->errors();
  EXPECT_EQ(listener->output(), "from 174\nfrom 206\nfrom 1000\nafter\n");

  // The listener has exited by now, so these two wait in the inbox until the one hook check below
  // prints both, oldest first.
  for (const std::size_t length : {169U, 1000U}) {
    ASSERT_EQ(
        run({"send", "run", std::string(length, 's')}, "late " + std::to_string(length) + "\n")
            .exit_code,
        0);
  }
  EXPECT_EQ(hook_check(session).out, "late 169\nlate 1000\n");
}

// Something in the inbox under a name that sorts before every real message.
struct Planted {
  const char *what;
  // Plants it as inbox/name, possibly leading to outside; false where the
  // system cannot make it.
  std::function<bool(const fs::path &entry, const fs::path &outside)> plant;
  std::string printed; // what it makes the listener print
};

// The first field is the number 1 padded with zeros to 20 digits. Compared as text it comes before
// a field with a larger number, so a consumer that works in name order meets this entry before the
// real message.
const std::string planted_name = "00000000000000000001-0000000001-0000000000000001";

// False means that the caller should skip this kind of entry: on Windows at once, elsewhere when
// mkfifo ends with an exit code other than 0.
bool make_fifo(const fs::path &path) {
  if (race::platform_is_windows()) {
    return false;
  }
  race::Command mkfifo("/usr/bin/mkfifo");
  mkfifo.args = {race::path_to_utf8(path)};
  return race::run(mkfifo, 10s).exit_code == 0;
}

// Each kind of entry gets a run of its own, with the entry in front and one real message behind
// it. The run counts as unblocked when the real message is printed although the entry was met
// first.
TEST_F(Vesk, EntriesThatAreNoMessageFilesAreSetAsideWithoutBlockingTheRun) {
  // Each kind would hurt a careless reader differently: a folder cannot be read as a file, opening
  // a FIFO for reading waits until a writer opens it, and following a link would lead out of the
  // inbox, to the file with "secret" in it.
  const std::vector<Planted> entries = {
      {"a folder",
       [](const fs::path &entry, const fs::path &) { return fs::create_directory(entry); }, ""},
      {"a FIFO", [](const fs::path &entry, const fs::path &) { return make_fifo(entry); }, ""},
      {"a link to a file outside",
       [](const fs::path &entry, const fs::path &outside) {
         return make_link(outside / "secret", entry);
       },
       ""},
      {"a link to a folder outside",
       [](const fs::path &entry, const fs::path &outside) { return make_link(outside, entry); },
       ""},
  };
  const fs::path outside = home_.path() / "outside";
  fs::create_directory(outside);
  race::write_file(outside / "secret", "secret");
  int round = 0;
  for (const Planted &planted : entries) {
    SCOPED_TRACE(planted.what);
    const std::string run_name = "run" + std::to_string(++round);
    make_run(run_name);
    const fs::path inbox = run_path(run_name) / "inbox";
    // The entry is planted before the listener starts, so it is already there at the listener's
    // first look. A kind that cannot be made skips this round only, not the whole test.
    if (!planted.plant(inbox / planted_name, outside)) {
      std::printf("  (skipped: this system cannot make %s)\n", planted.what);
      continue;
    }

    const auto listener = listen(run_name);
    ASSERT_EQ(run({"send", run_name, "s"}, "after\n").exit_code, 0);

    EXPECT_TRUE(wait_until([&] { return has(listener->output(), "after\n"); }, 10s))
        << "the run is blocked; errors: " << listener->errors();
    // The result is an optional, and the check is that it is empty: the listener is still running.
    // An exit code of 0 would fail here too.
    EXPECT_FALSE(listener->exit_code_within(0ms)) << listener->errors();
    EXPECT_TRUE(has(listener->errors(), "set aside")) << listener->errors();
    // symlink_status looks at the entry itself. Without it a link would be followed, and the check
    // would be about its target instead of the link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(inbox / planted_name)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(run_path(run_name) / "aside" / planted_name)));
    stop(run_name);
    // Compared in full and after the stop, so that neither the secret nor an empty message can
    // have been printed beside the real one.
    EXPECT_EQ(listener->output(), "after\n");
  }
  // Setting a link aside must move the link and leave its target alone: the file keeps its
  // content, and the folder still has exactly one entry.
  EXPECT_EQ(race::read_file(outside / "secret"), "secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST_F(Vesk, AHookCheckAlsoSetsAsideWhatItCannotHandle) {
  const std::string session = make_run("run");
  fs::create_directory(run_path("run") / "inbox" / planted_name);
  ASSERT_EQ(run({"send", "run", "s"}, "after\n").exit_code, 0);

  const race::Output hook = hook_check(session);

  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_EQ(hook.out, "after\n");
  EXPECT_TRUE(has(hook.err, "set aside")) << hook.err;
  EXPECT_TRUE(fs::is_directory(run_path("run") / "aside" / planted_name));
}

// Windows refuses to rename or delete a file while another process has it open without sharing
// deletion; elsewhere an open file can be renamed, so the situation cannot be set up this way.
TEST_F(Vesk, AMessageThatCannotBeClaimedNowStaysForALaterConsumer) {
  if (!race::platform_is_windows()) {
    GTEST_SKIP() << "needs a file that another process holds without sharing its deletion, which "
                    "only Windows has";
  }
  const std::string session = make_run("run");
  ASSERT_EQ(run({"send", "run", "s"}, "held\n").exit_code, 0);
  const fs::path inbox = run_path("run") / "inbox";
  // One message was sent and nothing has taken it, so the first entry of the inbox is that
  // message.
  const fs::path message = fs::directory_iterator(inbox)->path();
  // Held as a scanner would hold it, longer than a claim waits.
  race::Command holding =
      race::testing::child_command("win_hold_open", {race::path_to_utf8(message)});
  // The two pipes steer the helper: it says on standard output when it has the file open, and the
  // closing of its standard input lets it go.
  holding.set_stdio(race::Stdio::pipe, race::Stdio::pipe, race::Stdio::null);
  race::ReapOnExit holder(race::Child::start(holding));
  race::Pipe said = *holder.child().take_stdout();
  // Without this wait the hook check could claim the message before the helper has opened it.
  ASSERT_EQ(first_line(said), "open\n");

  const race::Output blocked = hook_check(session);

  EXPECT_EQ(blocked.exit_code, 0);
  EXPECT_EQ(blocked.out, "");
  EXPECT_TRUE(has(blocked.err, "stays in the inbox")) << blocked.err;
  // Waiting for the helper's end matters as much as the signal: its hold on the file is certain to
  // be gone only when the process is.
  holder.child().take_stdin()->close();
  holder.child().wait();
  EXPECT_EQ(hook_check(session).out, "held\n");
}

TEST_F(Vesk, AMessageFileOfAnyNameIsDelivered) {
  const std::string session = make_run("run");
  // Longer than any name send makes, and too long to get a prefix.
  std::string long_name(251, '0');
  // Common file systems allow 255 bytes in a name, so 251 characters fit but leave room for a
  // prefix of only 4.
  long_name.front() = '1';
  race::write_file(run_path("run") / "inbox" / long_name, "long");

  EXPECT_EQ(hook_check(session).out, "long\n");
}

TEST_F(Vesk, RunAndSenderNamesThatAreNotUtf8AreRefusedBeforeAnythingIsCreated) {
  if (race::platform_is_windows()) {
    GTEST_SKIP() << "a Windows command line is UTF-16: a name that is not UTF-8 cannot reach vesk";
  }
  // Five ways to break the encoding: a byte that UTF-8 never uses, a two-byte character cut short,
  // a slash in an overlong form, half of a surrogate pair, and a continuation byte with nothing
  // before it. With four command lines each, that makes 20 refusals.
  for (const std::string name : {"\xff", "run\xc3", "\xc0\xaf", "\xed\xa0\x80", "ok\x80ok"}) {
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"poll", name, "listen", "--setup"},
                                               {"send", name, "s"},
                                               {"send", "run", name},
                                               {"stop", name}}) {
      const race::Output refused = run(args, "body\n");
      EXPECT_EQ(refused.exit_code, 2) << ::testing::PrintToString(args);
      EXPECT_TRUE(has(refused.err, "not valid UTF-8")) << refused.err;
    }
  }
  // This also covers send with the valid run name "run" and a bad sender: the refusal has to come
  // before the run's folder is made.
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(Vesk, HookCheckReadsAtMostAMebibyteAndSaysWhatItCannotUse) {
  const std::string session = make_run("run");
  ASSERT_EQ(run({"send", "run", "s"}, "pending\n").exit_code, 0);
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // Each input is paired with a part of the complaint it must cause. The last is the subtle one:
  // valid input for the right session, followed by 1048576 spaces. A reader that silently stopped
  // at the limit would find a usable session in it, so the length itself has to be refused.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"", "no session"},
      {"garbage", "not valid JSON"},
      {"42", "not a JSON object"},
      {"[1,2]", "not a JSON object"},
      {R"({"session_id":42})", "no string member \"session_id\""},
      {R"({"other":"x"})", "no string member \"session_id\""},
      {R"({"session_id":"../../etc"})", "not a session id"},
      {hook_input("0123456789abcdef0123456789abcdef"), "unknown session"},
      {R"({"a":)" + deep + "}", "nested deeper than"},
      {std::string(10 << 20, '['), "longer than 1 MiB"},
      {hook_input(session) + std::string(1 << 20, ' '), "longer than 1 MiB"},
  };
  for (const auto &[input, complaint] : inputs) {
    const race::Output hook = run({"hook-check"}, input);
    // Some inputs are megabytes long; 40 characters are enough to tell them apart in a failure.
    const std::string shown = input.substr(0, 40);
    EXPECT_EQ(hook.exit_code, 0) << shown;
    EXPECT_EQ(hook.out, "") << shown;
    EXPECT_TRUE(has(hook.err, complaint)) << shown << ": " << hook.err;
  }

  // The input of a hook check that is given its session is not looked at.
  const race::Output hook =
      run({"hook-check"}, std::string(10 << 20, '['), {{"VESK_SESSION_ID", session}});
  EXPECT_EQ(hook.exit_code, 0);
  // The message sent at the start is still there, so none of the eleven refused inputs used it up.
  EXPECT_EQ(hook.out, "pending\n");
  EXPECT_EQ(hook.err, "");
}

TEST_F(Vesk, AListenerIsWokenByANewMessageNotOnlyByItsPulse) {
  const auto listener = listen("run", "60000");
  session_of("run");

  ASSERT_EQ(run({"send", "run", "s"}, "woken\n").exit_code, 0);

  // The pulse is 60000 ms, so a print within 20 s has to have another cause than the pulse.
  EXPECT_TRUE(wait_until([&] { return listener->output() == "woken\n"; }, 20s))
      << "not printed within a third of the pulse";
  stop("run");
  EXPECT_EQ(listener->exit_code_within(0ms), 0);
}

// The process ids that stop named as the listeners it stopped.
std::set<std::uint32_t> named_by(const race::Output &stopped) {
  std::set<std::uint32_t> ids;
  const std::string prefix = "stopped listener ";
  for (const std::string &line : lines_of(stopped.out)) {
    if (line.starts_with(prefix)) {
      // For "stopped listener 4711" the text after the prefix gives 4711. std::stoul throws when
      // no digit follows, so a malformed line fails the test instead of being passed over.
      ids.insert(static_cast<std::uint32_t>(std::stoul(line.substr(prefix.size()))));
    }
  }
  return ids;
}

// Whichever side wins, two outcomes are allowed: stop names the listener and it has exited, or
// stop does not name it and it keeps running. The 20 trials leave it to chance which one occurs,
// so the split is printed but not checked.
TEST_F(Vesk, StopRacingAStartingListenerStopsItIfAndOnlyIfItNamesIt) {
  const std::string session = make_run("run");
  // Kept to the end of the test, because the outputs of all listeners are counted together after
  // the last trial.
  std::vector<std::unique_ptr<Running>> listeners;
  int named = 0;
  constexpr int trials = 20;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ASSERT_EQ(run({"send", "run", "s"}, "message " + std::to_string(trial) + "\n").exit_code, 0);
    race::Command stop_command = vesk({"stop", "run"});
    stop_command.set_stdio(race::Stdio::null, race::Stdio::pipe, race::Stdio::pipe);
    // Either starts first, by turns.
    std::optional<race::Child> stopper;
    if (trial % 2 == 1) {
      stopper = race::Child::start(stop_command);
    }
    listeners.push_back(listen("run", "5000"));
    if (!stopper) {
      stopper = race::Child::start(stop_command);
    }
    const race::Output stopped = stopper->wait_with_output(process_limit);
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    Running &listener = *listeners.back();

    if (named_by(stopped).contains(listener.id())) {
      ++named;
      EXPECT_EQ(listener.exit_code_within(0ms), 0) << "named, but not stopped";
    } else {
      EXPECT_FALSE(listener.exit_code_within(0ms)) << "stopped, but not named";
      // Once it has registered (it prints the message only afterwards), the
      // next stop finds it.
      const std::string message = "message " + std::to_string(trial) + "\n";
      EXPECT_TRUE(wait_until([&] { return has(listener.output(), message); }));
      // The set must hold exactly this one id: the listeners of earlier trials have exited, and
      // naming one of them again would be wrong.
      EXPECT_EQ(named_by(stop("run")), std::set<std::uint32_t>{listener.id()});
      EXPECT_EQ(listener.exit_code_within(0ms), 0);
    }
  }
  std::printf("  stop named the new listener in %d of %d trials\n", named, trials);

  // Every message was printed once, by the listener that was running when
  // it was sent or by a later one (or at last by a hook check).
  std::map<std::string, int> deliveries;
  // Picks up what no listener printed. If the last listener is stopped before it prints "message
  // 19", for instance, that message is still in the inbox here.
  for (const std::string &output : {hook_check(session).out}) {
    for (const std::string &line : lines_of(output)) {
      ++deliveries[line];
    }
  }
  for (const auto &listener : listeners) {
    for (const std::string &line : lines_of(listener->output())) {
      ++deliveries[line];
    }
  }
  // Twenty different lines and a count of 1 for each together rule out a lost message, a doubled
  // one and a stray line.
  EXPECT_EQ(deliveries.size(), static_cast<std::size_t>(trials));
  for (const auto &[body, count] : deliveries) {
    EXPECT_EQ(count, 1) << body;
  }
}

} // namespace
