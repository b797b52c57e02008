// The stand-in's seeded faults that strike whenever their interleaving
// occurs and never otherwise: with builds whose window is wide (seconds), a
// test steps into the window by hand and sees the fault strike, and sees the
// message delivered once outside it.
#include "standin_vesk.hpp"
#include "test_paths.hpp"

#include <race/support/fs.hpp>
#include <race/support/process.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace race::testing;

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

std::string help_of(const std::string &vesk) {
  race::Command command(vesk);
  command.args = {"--help"};
  const race::Output output = race::run(piped(command), process_limit);
  EXPECT_EQ(output.exit_code, 0) << output.err;
  return output.out;
}

const char *path_of(const std::string &fault, bool wide) {
  if (wide) {
    for (const race::build::WideWindowBuild &build : race::build::wide_window_builds) {
      if (build.fault == fault) {
        return build.vesk;
      }
    }
  } else {
    for (const race::build::SeededFaultBuild &build : race::build::seeded_fault_builds) {
      if (build.fault == fault) {
        return build.vesk;
      }
    }
  }
  throw std::invalid_argument("no build with the seeded fault " + fault);
}

// Each build names its fault, says that it strikes whenever its
// interleaving occurs, and names the sleep that widens its window.
TEST(InterleavingFaults, HelpNamesTheFaultItsTriggerAndItsWindow) {
  ASSERT_FALSE(race::build::wide_window_builds.empty());
  for (const race::build::WideWindowBuild &build : race::build::wide_window_builds) {
    const std::string fault = build.fault;
    for (const bool wide : {false, true}) {
      const std::string help = help_of(path_of(fault, wide));
      const int window = wide ? race::build::wide_window_ms : race::build::seeded_fault_window_ms;
      EXPECT_TRUE(has(help, "\nSeeded fault: " + fault +
                                ", whenever its interleaving occurs, never at random:\n"))
          << help;
      EXPECT_TRUE(has(help, "\n  The window is widened by a sleep of " + std::to_string(window) +
                                " ms (STANDIN_FAULT_WINDOW_MS).\n"))
          << help;
      EXPECT_FALSE(has(help, "once in")) << help;
    }
  }
}

// vesk commands of the build of a fault whose window is wide (seconds).
class WideWindow : public Vesk {
protected:
  race::Command faulty(const std::string &fault, std::vector<std::string> args,
                       const EnvList &env = {}) const {
    race::Command command = vesk(std::move(args), env);
    command.program = path_of(fault, true);
    return command;
  }

  std::unique_ptr<Running> faulty_listener(const std::string &fault) const {
    return std::make_unique<Running>(
        faulty(fault, {"poll", "run", "listen", "--setup", "--pulse-interval", "10"}));
  }

  bool holds_nothing(const std::string &folder) const {
    return fs::is_empty(run_path("run") / folder);
  }
};

// Which consumer of a check-then-act build reads the message first.
enum class First { listener, hook_check };

void PrintTo(First first, std::ostream *out) {
  *out << (first == First::listener ? "listener" : "hook_check");
}

class CheckThenAct : public WideWindow, public ::testing::WithParamInterface<First> {};

INSTANTIATE_TEST_SUITE_P(InterleavingFaults, CheckThenAct,
                         ::testing::Values(First::listener, First::hook_check),
                         [](const auto &instance) {
                           return ::testing::PrintToString(instance.param);
                         });

// The first consumer prints the message and is then inside its window (it
// removes the message only 2 s later): the second one finds the message
// still in the inbox and prints it too.
TEST_P(CheckThenAct, TwoConsumersInsideTheWindowBothPrintTheMessage) {
  const std::string fault = "check-then-act";
  std::unique_ptr<Running> listener;
  std::string session;
  if (GetParam() == First::listener) {
    listener = faulty_listener(fault);
    session = session_of("run");
    ASSERT_EQ(run({"send", "run", "s"}, "twice\n").exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return listener->output() == "twice\n"; })) << listener->output();

    const race::Output hook =
        run_command(faulty(fault, {"hook-check"}, {{"VESK_SESSION_ID", session}}));
    EXPECT_EQ(hook.out, "twice\n") << hook.err;
  } else {
    session = make_run("run");
    ASSERT_EQ(run({"send", "run", "s"}, "twice\n").exit_code, 0);
    Running hook(faulty(fault, {"hook-check"}, {{"VESK_SESSION_ID", session}}));
    ASSERT_TRUE(wait_until([&] { return hook.output() == "twice\n"; })) << hook.errors();

    listener = faulty_listener(fault);
    EXPECT_TRUE(wait_until([&] { return listener->output() == "twice\n"; })) << listener->output();
    EXPECT_EQ(hook.exit_code_within(30s), 0);
    EXPECT_EQ(hook.output(), "twice\n");
  }
  stop("run");
  EXPECT_EQ(listener->exit_code_within(30s), 0) << listener->errors();
  EXPECT_EQ(listener->output(), "twice\n");
  EXPECT_TRUE(holds_nothing("inbox"));
}

TEST_F(WideWindow, CheckThenActOutsideItsWindowPrintsAMessageOnce) {
  const std::string fault = "check-then-act";
  const auto listener = faulty_listener(fault);
  const std::string session = session_of("run");
  ASSERT_EQ(run({"send", "run", "s"}, "once\n").exit_code, 0);
  // Printed, and removed at the window's end.
  ASSERT_TRUE(wait_until([&] { return listener->output() == "once\n" && holds_nothing("inbox"); }))
      << listener->output();

  const race::Output hook =
      run_command(faulty(fault, {"hook-check"}, {{"VESK_SESSION_ID", session}}));

  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_EQ(hook.out, "") << hook.err;
  stop("run");
  EXPECT_EQ(listener->exit_code_within(30s), 0) << listener->errors();
  EXPECT_EQ(listener->output(), "once\n");
}

// The listener holds the first message through its window with nobody
// asking it to stop, and prints it; it holds the second one while stop asks
// it to exit, and exits without printing it or putting it back.
TEST_F(WideWindow, StopDropsHeldLosesTheMessageThatItHoldsWhenStopLandsInItsWindow) {
  const std::string fault = "stop-drops-held";
  const auto listener = faulty_listener(fault);
  const std::string session = session_of("run");

  ASSERT_EQ(run({"send", "run", "s"}, "kept\n").exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return !holds_nothing("claimed"); }));
  EXPECT_TRUE(wait_until([&] { return listener->output() == "kept\n"; })) << listener->output();
  EXPECT_TRUE(wait_until([&] { return holds_nothing("claimed"); }));

  ASSERT_EQ(run({"send", "run", "s"}, "lost\n").exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return !holds_nothing("claimed"); }));
  const race::Output stopped = stop("run");

  EXPECT_TRUE(has(stopped.out, "stopped listener " + std::to_string(listener->id())))
      << stopped.out;
  EXPECT_EQ(listener->exit_code_within(0ms), 0) << listener->errors();
  EXPECT_EQ(listener->output(), "kept\n");
  EXPECT_FALSE(holds_nothing("claimed")) << "the lost message stays claimed";
  EXPECT_EQ(hook_check(session).out, "");
}

// send makes the message visible, empty, and writes its body only at the
// end of its window: a listener that looks meanwhile prints an empty
// message, and the body is lost.
TEST_F(WideWindow, SendVisibleBeforeBodyLosesTheMessageToAListenerInItsWindow) {
  const std::string fault = "send-visible-before-body";
  const auto listener = faulty_listener(fault);
  const std::string session = session_of("run");

  auto sending = std::async(std::launch::async, [&] {
    return run_command(faulty(fault, {"send", "run", "s"}), "lost\n");
  });
  EXPECT_TRUE(wait_until([&] { return listener->output() == "\n"; })) << listener->output();
  const race::Output sent = sending.get();
  EXPECT_EQ(sent.exit_code, 0) << sent.err;

  EXPECT_EQ(hook_check(session).out, "");
  stop("run");
  EXPECT_EQ(listener->exit_code_within(30s), 0) << listener->errors();
  EXPECT_EQ(listener->output(), "\n");
  EXPECT_TRUE(holds_nothing("inbox"));
}

TEST_F(WideWindow, SendVisibleBeforeBodyOutsideItsWindowDeliversTheWholeBody) {
  const std::string fault = "send-visible-before-body";
  const std::string session = make_run("run");
  const race::Output sent = run_command(faulty(fault, {"send", "run", "s"}), "whole\n");
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(hook_check(session).out, "whole\n");
}

// The listener has claimed the message and holds it through its window
// before it prints: a hook check meanwhile takes it all the same, and both
// print it.
TEST_F(WideWindow, HookCheckIgnoresClaimPrintsWhatTheListenerHoldsInItsWindow) {
  const std::string fault = "hook-check-ignores-claim";
  const auto listener = faulty_listener(fault);
  const std::string session = session_of("run");
  ASSERT_EQ(run({"send", "run", "s"}, "twice\n").exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return !holds_nothing("claimed"); }));

  const race::Output hook =
      run_command(faulty(fault, {"hook-check"}, {{"VESK_SESSION_ID", session}}));
  EXPECT_EQ(hook.out, "twice\n") << hook.err;
  EXPECT_TRUE(wait_until([&] { return listener->output() == "twice\n"; })) << listener->output();
  stop("run");
  EXPECT_EQ(listener->exit_code_within(30s), 0) << listener->errors();
  EXPECT_EQ(listener->output(), "twice\n");
  EXPECT_TRUE(holds_nothing("claimed"));
}

TEST_F(WideWindow, HookCheckIgnoresClaimOutsideItsWindowPrintsAMessageOnce) {
  const std::string fault = "hook-check-ignores-claim";
  const auto listener = faulty_listener(fault);
  const std::string session = session_of("run");
  ASSERT_EQ(run({"send", "run", "s"}, "once\n").exit_code, 0);
  ASSERT_TRUE(wait_until([&] {
    return listener->output() == "once\n" && holds_nothing("claimed");
  })) << listener->output();

  const race::Output hook =
      run_command(faulty(fault, {"hook-check"}, {{"VESK_SESSION_ID", session}}));
  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_EQ(hook.out, "") << hook.err;
  stop("run");
  EXPECT_EQ(listener->exit_code_within(30s), 0) << listener->errors();
  EXPECT_EQ(listener->output(), "once\n");
}

} // namespace
