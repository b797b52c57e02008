// The stand-in tool as the race test drives it: real vesk processes on a
// sandbox state folder.
#include "standin_vesk.hpp"

#include <race/case/sandbox.hpp>
#include <race/support/fs.hpp>
#include <race/support/process.hpp>
#include <race/support/text.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace race::testing;

// Listener and hook check compete for one message, and either may win. The test fixes only the sum
// of what both print, never which of them prints it.
TEST_F(Vesk, TheRaceSequenceDeliversTheBodyExactlyOnce) {
  const std::string run_name = race::unique_run_name("stream_hook_race");
  const auto listener = listen(run_name);
  std::this_thread::sleep_for(500ms);
  const std::string session = session_of(run_name);
  // The token is unique to this test run, so counting it in the outputs cannot match any other
  // text.
  const std::string token = "RACE_TOKEN_" + race::unique_run_name("body");

  const race::Output sent = run({"send", run_name, "racesender"}, token + "\n");
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  std::this_thread::sleep_for(50ms);
  const race::Output hook = hook_check(session);
  ASSERT_EQ(hook.exit_code, 0) << hook.err;
  stop(run_name);

  // The wait comes before the output is read because the collected text is known to be complete
  // only after the exit.
  EXPECT_EQ(listener->exit_code_within(5s), 0);
  const std::string stream = listener->output();
  // A sum of 0 would be a lost message and 2 a double delivery; 1 is reached as 1 + 0 or as 0 + 1.
  EXPECT_EQ(race::count_occurrences(stream, token) + race::count_occurrences(hook.out, token), 1U)
      << "stream: " << stream << "\nhook: " << hook.out;
}

// Tests start their own listeners on the shared run name and pass them to contend, which returns
// only when the hook loop has ended, the run is stopped and the outputs are gathered.
class Contended : public Vesk {
protected:
  const std::string run_name_ = "contended";

  // Sends messages to the run while its listeners and a loop of hook checks
  // compete for them, then stops the run. Returns what each consumer printed
  // (the listeners' outputs last, in their order).
  std::vector<std::string> contend(const std::string &session,
                                   const std::vector<std::unique_ptr<Running>> &listeners,
                                   int messages) const {
    // The flag is the only thing both threads use at the same time. Until the join, outputs
    // belongs to the hook thread alone, which is why it needs no lock.
    std::atomic<bool> sending{true};
    std::vector<std::string> outputs;
    std::thread hook_loop([&] {
      while (sending) {
        // Each hook check is a process of its own and gets an entry of its own, so the order of
        // lines can be checked for each consumer separately.
        outputs.push_back(hook_check(session).out);
      }
    });
    for (int message = 0; message < messages; ++message) {
      std::array<char, 16> body{};
      // The zeros in front make text order equal to sending order: msg-0009 sorts before msg-0010,
      // while msg-9 would sort after msg-10. This holds up to 9999 messages.
      std::snprintf(body.data(), body.size(), "msg-%04d", message);
      const race::Output sent = run({"send", run_name_, "sender"}, std::string(body.data()) + "\n");
      // An ASSERT cannot be used in a function that returns a value, and leaving early would
      // destroy a hook thread that is still joinable, which ends the whole program.
      EXPECT_EQ(sent.exit_code, 0) << sent.err;
    }
    sending = false;
    // The join must come before the push_back calls below, since from then on this thread writes
    // to outputs.
    hook_loop.join();
    stop(run_name_);
    // Messages that arrived after a listener's last look stay for a hook check.
    outputs.push_back(hook_check(session).out);
    for (const auto &listener : listeners) {
      // The call is made for its wait, after which the output is complete. The exit code is left
      // for the test to check.
      listener->exit_code_within(5s);
      outputs.push_back(listener->output());
    }
    return outputs;
  }
};

// The lines of all consumers are counted together. If one of 40 messages were lost and another
// printed twice, there would be 39 different lines, which fails the size check, and one count of
// 2, which fails the loop.
void expect_each_printed_once(const std::vector<std::string> &outputs, int messages) {
  std::map<std::string, int> deliveries;
  for (const std::string &output : outputs) {
    for (const std::string &line : lines_of(output)) {
      ++deliveries[line];
    }
  }
  EXPECT_EQ(deliveries.size(), static_cast<std::size_t>(messages));
  for (const auto &[body, count] : deliveries) {
    EXPECT_EQ(count, 1) << body;
  }
}

TEST_F(Contended, ListenersAndHookChecksDeliverEveryMessageOnceInOrder) {
  std::vector<std::unique_ptr<Running>> listeners;
  listeners.push_back(listen(run_name_, "1"));
  // Read before the other listeners start, so this is the session of the first one. The hook
  // checks use it throughout.
  const std::string session = session_of(run_name_);
  listeners.push_back(listen(run_name_, "10"));
  listeners.push_back(listen(run_name_, "3"));
  constexpr int messages = 40;

  const std::vector<std::string> outputs = contend(session, listeners, messages);

  for (const auto &listener : listeners) {
    // contend has already waited for the listeners, so a limit of 0 is enough: the state is looked
    // at once before the time is.
    EXPECT_EQ(listener->exit_code_within(0ms), 0) << listener->errors();
  }
  for (const std::string &output : outputs) {
    const std::vector<std::string> lines = lines_of(output);
    // Order is promised within one consumer's output, not across consumers. Equal neighbours count
    // as sorted, so duplicates are left to the count below.
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end())) << output;
  }
  expect_each_printed_once(outputs, messages);
}

TEST_F(Contended, AMessageThatAListenerCouldNotPrintIsPrintedOnceByAnother) {
  // Its output is gone: it puts the message back, and exits.
  Running gone(listen_command(run_name_), OutputReader::gone);
  const std::string session = session_of(run_name_);
  ASSERT_EQ(run({"send", run_name_, "sender"}, "msg-put-back\n").exit_code, 0);
  // The first listener must be gone before the others start. Its exit code 1 shows that it failed
  // to print, and the message is then there for the new consumers to find.
  ASSERT_EQ(gone.exit_code_within(30s), 1);
  std::vector<std::unique_ptr<Running>> listeners;
  listeners.push_back(listen(run_name_, "1"));
  listeners.push_back(listen(run_name_, "3"));
  constexpr int messages = 40;

  std::vector<std::string> outputs = contend(session, listeners, messages);

  // The count is 41: the 40 messages from contend and the one put back. Order is not checked here,
  // because msg-put-back was sent first but sorts after every numbered body.
  expect_each_printed_once(outputs, messages + 1);
}

TEST_F(Vesk, InfoJsonIsNeverSeenPartial) {
  const std::string run_name = "info";
  const fs::path info = info_path(run_name, state_);
  std::atomic<bool> watching{true};
  std::atomic<int> complete_reads{0};
  // Only the watcher writes to this list, and the test reads it after the join, so it needs no
  // lock.
  std::vector<std::string> bad_reads;
  std::thread watcher([&] {
    while (watching) {
      std::string text;
      try {
        text = race::read_file(info);
      } catch (const std::system_error &) {
        continue; // not there yet
      }
      // With exceptions switched off, broken JSON gives a discarded value that is no object. An
      // empty or cut-off file therefore lands in the bad reads instead of ending the thread with
      // an exception.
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
  listeners.reserve(5);
  for (int i = 0; i < 5; ++i) {
    listeners.push_back(listen(run_name));
  }
  const fs::path sessions = state_ / "veskery" / ".sessions";
  // Every listener has published its session, and the watcher has seen one.
  EXPECT_TRUE(wait_until([&] {
    // The folder's existence is checked first because a directory iterator throws on a missing
    // folder. The last condition matters too: without one complete read, an empty list of bad
    // reads would prove nothing.
    return fs::exists(sessions) &&
           std::distance(fs::directory_iterator(sessions), fs::directory_iterator()) == 5 &&
           complete_reads > 0;
  }));
  watching = false;
  // The watcher is joined whatever the wait above gave. That is why the wait is an EXPECT:
  // returning there would destroy a running thread.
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
    // A new run name for each round keeps the files of earlier rounds out of it.
    const std::string run_name = "slow" + std::to_string(round);
    const auto listener = listen(run_name, "5000");
    // Called only for its wait: a stop sent before the run exists would fail with "no such run".
    session_of(run_name);

    stop(run_name);

    // With a limit of 0 the process is looked at exactly once, so a listener that is still about
    // to exit fails the round.
    EXPECT_EQ(listener->exit_code_within(0ms), 0) << "round " << round;
  }
}

TEST_F(Vesk, StopGivesUpOnAListenerThatDoesNotExit) {
  const auto listener = listen("stuck");
  session_of("stuck");
  // The real listener served only to create the run and its folders. It has to be gone, so that
  // the posing process is the one that stop waits for.
  stop("stuck");
  // Something holds a listener lock and never looks for stop requests.
  const auto holder = hold_listener_lock(run_path("stuck") / "listeners", "0123", 10min);

  // Uses run and not the fixture's stop, which expects exit code 0.
  const race::Output stopped = run({"stop", "stuck"});

  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_NE(stopped.err.find("did not exit"), std::string::npos) << stopped.err;
}

TEST_F(Vesk, StopOfAnUnknownRunFailsAndCreatesNothing) {
  const race::Output stopped = run({"stop", "nobody"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_NE(stopped.err.find("no such run"), std::string::npos) << stopped.err;
  // The sandbox stays empty, so not even the state folder was created.
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

// Exit code 2 stands for arguments that do not fit, and 1 for a well-formed command that was
// refused because of the run or the message.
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
  // Taken after the stop, when the listener no longer writes. The comparison at the end covers
  // file contents as well as names.
  const auto before = snapshot(home_.path());
  // The run names try both kinds of slash, the parent folder, a drive letter and the program's own
  // .sessions folder. The last rows show that a body of nothing but a line ending counts as empty.
  const std::vector<Refusal> refusals = {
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
  // One line ending is dropped, as LF or as CR LF: "crlf\r\n" is kept as "crlf" and "two\n\n" as
  // "two\n". A carriage return without a line feed is no line ending, so "cr\r" stays whole.
  for (const char *input : {"plain", "line\n", "crlf\r\n", "two\n\n", "a\nb\n", "cr\r"}) {
    const race::Output sent = run({"send", "run", "s"}, input);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  }

  const race::Output hook = hook_check(session);

  EXPECT_EQ(hook.exit_code, 0);
  // Each kept body is printed with one line feed after it. "two\n" therefore shows as "two" and an
  // empty line, and "cr\r" ends in "\r\n".
  EXPECT_EQ(hook.out, "plain\nline\ncrlf\ntwo\n\na\nb\ncr\r\n");
  EXPECT_EQ(hook_check(session).out, "") << "delivered twice";
}

TEST_F(Vesk, HookCheckAlwaysExitsZeroAndTouchesNothingForABadSession) {
  const auto listener = listen("run");
  const std::string session = session_of("run");
  stop("run");
  // The pending message is the bait: an attempt that reached the run would print it or change the
  // snapshot.
  ASSERT_EQ(run({"send", "run", "s"}, "pending\n").exit_code, 0);
  // A file outside the state folder that would lead to the run, were a
  // session id ever used as a path unchecked.
  race::write_file(home_.path() / "planted", "run");
  // Seen from the .sessions folder, the three steps up lead through veskery and the state folder
  // to the sandbox's home, where the planted file lies.
  const std::string planted = "../../../planted";
  const auto before = snapshot(home_.path());
  const std::string unknown = "0123456789abcdef0123456789abcdef";
  // The bad ids arrive once through the JSON input and once through the environment, with the
  // input left empty. The last attempt has a good session but no setting that says where the state
  // is.
  const std::vector<std::pair<std::string, EnvList>> attempts = {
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
    // As the exit code is 0 in each case, the text on standard error is the only sign that
    // something was wrong.
    EXPECT_NE(hook.err, "") << input << ": said nothing";
  }
  EXPECT_EQ(snapshot(home_.path()), before);
  // The good session still gets the message, so the attempts neither used it up nor failed because
  // the run itself was broken.
  EXPECT_EQ(hook_check(session).out, "pending\n");
}

TEST_F(Vesk, StateFallsBackToDotQrnInTheHomeFolder) {
  const std::string home = race::path_to_utf8(home_.path());
  // These settings are applied after the fixture's own and replace them. The first row leaves HOME
  // pointing to the sandbox; the second empties it too, so that only USERPROFILE is left. An empty
  // value counts as not set.
  const std::vector<EnvList> fallbacks = {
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
    // Without this, the second round could find the info.json of the first and pass without having
    // created anything.
    race::remove_tree(home_.path() / ".qrn");
  }
}

// STANDIN_PACE_MS: each command waits that long before its work, as an
// interpreted tool does while it starts up.
TEST_F(Vesk, EachCommandWaitsForItsPaceBeforeItsWork) {
  constexpr auto pace = std::chrono::milliseconds(300);
  const EnvList paced = {{"STANDIN_PACE_MS", "300"}};
  // Only a lower bound is checked with this, since a busy machine may take longer by any amount.
  // The steady clock does not jump when the system time is changed.
  const auto took = [](const std::function<void()> &act) {
    const auto start = std::chrono::steady_clock::now();
    act();
    return std::chrono::steady_clock::now() - start;
  };

  std::unique_ptr<Running> listener;
  std::string session;
  EXPECT_GE(took([&] {
              // Starting the process returns at once, so the measured time also includes the wait
              // for info.json. That file is part of the work the pace has to hold back.
              listener = listen("run", "10", paced);
              session = session_of("run");
            }),
            pace);
  // The listener is killed, so the time measured next is that of the stop command and not of a
  // listener on its way out.
  listener.reset();
  EXPECT_GE(took([&] { EXPECT_EQ(run({"stop", "run"}, "", paced).exit_code, 0); }), pace);
  EXPECT_GE(took([&] {
              EXPECT_EQ(run({"send", "run", "s"}, "paced\n", paced).exit_code, 0);
            }),
            pace);
  race::Output hook;
  EXPECT_GE(took([&] {
              hook = run({"hook-check"}, "", {{"VESK_SESSION_ID", session}, paced.front()});
            }),
            pace);
  EXPECT_EQ(hook.out, "paced\n") << hook.err;
}

// A pace that is no whole number of milliseconds up to a minute is a usage
// error; the hook check, which always exits 0, reports it and still delivers.
TEST_F(Vesk, APaceThatIsNoNumberOfMillisecondsIsRefused) {
  const std::string session = make_run("run");
  // The values cover a sign, a unit, a fraction, a space in front, one more than the maximum of
  // 60000, and hexadecimal.
  for (const std::string bad : {"-1", "80ms", "1.5", " 5", "60001", "0x10"}) {
    SCOPED_TRACE(bad);
    const std::string said = "STANDIN_PACE_MS takes milliseconds from 0 to 60000, not \"" + bad;
    const race::Output sent = run({"send", "run", "s"}, "kept\n", {{"STANDIN_PACE_MS", bad}});
    EXPECT_EQ(sent.exit_code, 2);
    EXPECT_NE(sent.err.find(said), std::string::npos) << sent.err;

    // The same body is sent again without a pace. The hook check below must print it exactly once,
    // which also shows that the refused send stored nothing.
    ASSERT_EQ(run({"send", "run", "s"}, "kept\n").exit_code, 0);
    const race::Output hook =
        run({"hook-check"}, "", {{"VESK_SESSION_ID", session}, {"STANDIN_PACE_MS", bad}});
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(hook.out, "kept\n");
    EXPECT_NE(hook.err.find(said), std::string::npos) << hook.err;
  }
}

TEST_F(Vesk, CommandLinesThatDoNotFitTheUsageExitTwo) {
  // The numbers 0 and 60001 lie just outside the accepted pulse range. The row with ../run shows
  // that poll checks the run's name as send does.
  const std::vector<std::vector<std::string>> misfits = {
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
  // Checked before the commands below, so it covers the misfits alone: a usage error creates
  // nothing.
  EXPECT_TRUE(fs::is_empty(home_.path()));

  // This line fits the usage, but the run does not exist and --setup is not given. It therefore
  // exits with 1 and not with 2.
  const race::Output not_set_up = run({"poll", "run", "listen"});
  EXPECT_EQ(not_set_up.exit_code, 1);
  EXPECT_NE(not_set_up.err.find("--setup creates it"), std::string::npos) << not_set_up.err;

  const race::Output help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--pulse-interval N"), std::string::npos);
  EXPECT_NE(help.out.find("milliseconds"), std::string::npos);
}

} // namespace
