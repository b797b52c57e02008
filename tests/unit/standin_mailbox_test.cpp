// The stand-in's names and mailbox, in process: which names may become part
// of a path, and exactly-once, in-order claims by competing consumers.
#include "listeners.hpp"
#include "mailbox.hpp"
#include "state.hpp"

#include <race/fs.hpp>
#include <race/sandbox.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using race::standin::Mailbox;
using race::standin::RunPaths;

TEST(StandinNames, OnlyNamesThatStayInTheirFolderAreValid) {
  for (const char *name : {"r", "stream_hook_race_12_1700000000", "a.b", "racesender",
                           "gr\xc3\xbc\xc3\x9f", "a b", "x..y"}) {
    EXPECT_TRUE(race::standin::is_valid_name(name)) << name;
  }
  for (const std::string &name :
       {std::string(), std::string("."), std::string(".."), std::string(".hidden"),
        std::string("../x"), std::string("a/b"), std::string("a\\b"), std::string("c:x"),
        std::string("/etc"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(race::standin::is_valid_name(name)) << name;
  }
}

TEST(StandinNames, SessionIdsAreThirtyTwoLowerCaseHexDigits) {
  const std::string made = race::standin::new_session_id();
  EXPECT_TRUE(race::standin::is_valid_session_id(made)) << made;
  EXPECT_NE(made, race::standin::new_session_id());
  EXPECT_TRUE(race::standin::is_valid_session_id("0123456789abcdef0123456789abcdef"));
  for (const char *id : {"", "../../etc", "0123456789abcdef0123456789abcde",
                         "0123456789abcdef0123456789abcdef0", "0123456789ABCDEF0123456789abcdef",
                         "0123456789abcdeg0123456789abcdef", "../../../../../../../../../../etc"}) {
    EXPECT_FALSE(race::standin::is_valid_session_id(id)) << id;
  }
}

class MailboxTest : public ::testing::Test {
protected:
  race::SandboxHome home_{race::create_private_temp_dir()};
  RunPaths run_{home_.path(), "run"};
  Mailbox mailbox_{run_};

  void SetUp() override { run_.create(); }

  std::vector<std::string> claim_all(const std::string &consumer) const {
    std::vector<std::string> bodies;
    mailbox_.claim_pending(consumer, [&](const std::string &body) { bodies.push_back(body); });
    return bodies;
  }
};

TEST_F(MailboxTest, DeliversEachMessageOnceInSendingOrderWithItsBytesIntact) {
  const std::vector<std::string> sent = {"first", std::string("nul\0 and \r\n inside", 19),
                                         "\xe5\x90\x8d", "last"};
  for (const std::string &body : sent) {
    mailbox_.post("sender", body);
  }

  EXPECT_EQ(claim_all("one"), sent);
  EXPECT_TRUE(claim_all("two").empty());
  EXPECT_TRUE(fs::is_empty(run_.inbox));
  EXPECT_TRUE(fs::is_empty(run_.tmp));
  EXPECT_TRUE(fs::is_empty(run_.claimed));
}

TEST_F(MailboxTest, IgnoresFilesThatAreNoMessages) {
  race::write_file(run_.inbox / ".draft", "not a message");
  mailbox_.post("sender", "real");
  EXPECT_EQ(claim_all("one"), std::vector<std::string>{"real"});
}

TEST_F(MailboxTest, PostingToAMissingRunFailsAndLeavesNoDraft) {
  const RunPaths half_made(home_.path(), "half");
  fs::create_directories(half_made.tmp);
  EXPECT_ANY_THROW(Mailbox(half_made).post("sender", "body"));
  EXPECT_TRUE(fs::is_empty(half_made.tmp));
}

TEST_F(MailboxTest, CompetingConsumersTakeEveryMessageExactlyOnceAndInOrder) {
  constexpr std::size_t consumers = 4;
  constexpr int messages = 400;
  std::atomic<bool> sending{true};
  std::vector<std::vector<int>> taken(consumers);
  std::vector<std::thread> threads;
  for (std::size_t consumer = 0; consumer < consumers; ++consumer) {
    threads.emplace_back([&, consumer] {
      const std::string id = "consumer" + std::to_string(consumer);
      const auto deliver = [&](const std::string &body) {
        taken[consumer].push_back(std::stoi(body));
      };
      while (sending) {
        mailbox_.claim_pending(id, deliver);
      }
      mailbox_.claim_pending(id, deliver);
    });
  }
  for (int message = 0; message < messages; ++message) {
    mailbox_.post("sender", std::to_string(message));
  }
  sending = false;
  for (auto &thread : threads) {
    thread.join();
  }

  std::map<int, int> deliveries;
  for (const auto &bodies : taken) {
    EXPECT_TRUE(std::is_sorted(bodies.begin(), bodies.end()));
    for (const int body : bodies) {
      ++deliveries[body];
    }
  }
  ASSERT_EQ(deliveries.size(), static_cast<std::size_t>(messages));
  for (const auto &[body, count] : deliveries) {
    EXPECT_EQ(count, 1) << "message " << body;
  }
}

TEST(StandinListeners, StopWaitsForLiveListenersOnly) {
  const race::SandboxHome home{race::create_private_temp_dir()};
  const RunPaths run(home.path(), "run");
  run.create();
  // A listener that has exited leaves its lock file behind, free.
  race::write_file(run.listeners / "0000.lock", "");
  EXPECT_TRUE(race::standin::stop_listeners(run, 5s));

  auto listener = race::standin::ListenerRegistration::register_in(run);
  EXPECT_FALSE(listener.stop_requested());
  EXPECT_FALSE(race::standin::stop_listeners(run, 50ms)) << "the listener never exited";
  EXPECT_TRUE(listener.stop_requested());
}

} // namespace
