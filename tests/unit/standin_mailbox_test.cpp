// The stand-in's names and mailbox, in process: which names may become part
// of a path, and exactly-once, in-order claims by competing consumers.
#include "listeners.hpp"
#include "mailbox.hpp"
#include "state.hpp"
#include "temp_dir.hpp"

#include <race/standin/folder.hpp>
#include <race/support/fs.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;
using namespace race::standin;

TEST(StandinNames, OnlyNamesThatStayInTheirFolderAreValid) {
  // Dots are fine inside a name, as in "x..y", and so are spaces and letters beyond ASCII as long
  // as they are valid UTF-8.
  for (const char *name : {"r", "stream_hook_race_12_1700000000", "a.b", "racesender",
                           "gr\xc3\xbc\xc3\x9f", "a b", "x..y"}) {
    EXPECT_TRUE(race::standin::is_valid_name(name)) << name;
  }
  // The explicit length keeps the NUL in "a\0b"; built from a plain literal the string would be
  // just "a", a valid name. Backslash and colon matter to Windows paths but are refused on every
  // system, so a name is valid everywhere or nowhere.
  for (const std::string &name :
       {std::string(), std::string("."), std::string(".."), std::string(".hidden"),
        std::string("../x"), std::string("a/b"), std::string("a\\b"), std::string("c:x"),
        std::string("/etc"), std::string("a\0b", 3), std::string("\xff"), std::string("ok\xc3")}) {
    EXPECT_FALSE(race::standin::is_valid_name(name)) << name;
  }
}

TEST(StandinNames, SessionIdsAreThirtyTwoLowerCaseHexDigits) {
  const std::string made = race::standin::new_session_id();
  EXPECT_TRUE(race::standin::is_valid_session_id(made)) << made;
  EXPECT_NE(made, race::standin::new_session_id());
  EXPECT_TRUE(race::standin::is_valid_session_id("0123456789abcdef0123456789abcdef"));
  // Near misses on each side of the rule: 31 digits, 33 digits, upper case and the letter g,
  // besides texts that would lead to another folder if they were used in a path.
  for (const char *id : {"", "../../etc", "0123456789abcdef0123456789abcde",
                         "0123456789abcdef0123456789abcdef0", "0123456789ABCDEF0123456789abcdef",
                         "0123456789abcdeg0123456789abcdef", "../../../../../../../../../../etc"}) {
    EXPECT_FALSE(race::standin::is_valid_session_id(id)) << id;
  }
}

// The order of the members matters: each of the first three is initialised from the one before it.
// Destruction runs backwards, so the opened folders go before the temporary home they lie in.
class MailboxTest : public ::testing::Test {
protected:
  race::testing::TempDir home_;
  race::Folder tool_ = *open_tool_folder(home_.path() / ".qrn", true);
  RunFolders run_ = RunFolders::create(tool_, "run");
  // Spelled out by hand so that the tests can look at the files without the code under test; it
  // has to match the place where RunFolders puts a run.
  fs::path run_path_ = home_.path() / ".qrn" / "veskery" / "run";
  std::vector<std::string> reports_;

  // The callback holds this fixture's address and appends to reports_, so a consumer must not
  // outlive the test.
  Consumer consumer(const std::string &id) {
    return Consumer(run_, id, [this](const std::string &line) { reports_.push_back(line); });
  }

  // Makes a new consumer for each call, as a separate process would, and returns the bodies in the
  // order in which they were printed.
  std::vector<std::string> claim_all(const std::string &id) {
    std::vector<std::string> bodies;
    consumer(id).claim_pending([&](const std::string &body) { bodies.push_back(body); });
    return bodies;
  }

  bool is_empty(const char *folder) const { return fs::is_empty(run_path_ / folder); }
};

TEST_F(MailboxTest, DeliversEachMessageOnceInSendingOrderWithItsBytesIntact) {
  // The s suffix makes a std::string that knows its length; as a plain literal the second body
  // would end at its NUL.
  const std::vector<std::string> sent = {"first", "nul\0 and \r\n inside"s, "\xe5\x90\x8d", "last"};
  for (const std::string &body : sent) {
    post(run_, body);
  }

  EXPECT_EQ(claim_all("one"), sent);
  EXPECT_TRUE(claim_all("two").empty());
  EXPECT_TRUE(is_empty("inbox"));
  EXPECT_TRUE(is_empty("tmp"));
  EXPECT_TRUE(is_empty("claimed"));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(MailboxTest, IgnoresFilesThatAreNoMessages) {
  race::write_file(run_path_ / "inbox" / ".draft", "not a message");
  post(run_, "real");
  EXPECT_EQ(claim_all("one"), std::vector<std::string>{"real"});
  // The draft is neither delivered nor set aside, unlike the planted folder in a later test: a
  // consumer leaves it where it is.
  EXPECT_TRUE(fs::exists(run_path_ / "inbox" / ".draft"));
}

TEST_F(MailboxTest, PostingIntoAnInboxThatIsGoneFailsAndLeavesNoDraft) {
  std::error_code error;
  // The error_code form reports a refusal instead of throwing, so a system that protects open
  // folders leads to the skip below and not to a failure.
  fs::remove(run_path_ / "inbox", error);
  if (error) {
    GTEST_SKIP() << "this system keeps an open folder from being removed";
  }
  EXPECT_ANY_THROW(post(run_, "body"));
  EXPECT_TRUE(is_empty("tmp"));
}

TEST_F(MailboxTest, AMessageWhosePrintFailedGoesBackForTheNextConsumer) {
  for (const char *body : {"first", "second", "third"}) {
    post(run_, body);
  }
  std::vector<std::string> printed;
  // The print throws an ordinary runtime_error, and claim_pending turns it into PrintFailed. By
  // then "first" is done with, "second" is in hand, and "third" must not be tried any more.
  EXPECT_THROW(consumer("failing").claim_pending([&](const std::string &body) {
    if (body == "second") {
      throw std::runtime_error("the output is gone");
    }
    printed.push_back(body);
  }),
               PrintFailed);

  EXPECT_EQ(printed, std::vector<std::string>{"first"});
  // The message keeps its place when it goes back: "second" still comes before "third".
  EXPECT_EQ(claim_all("next"), (std::vector<std::string>{"second", "third"}));
  EXPECT_TRUE(is_empty("claimed"));
}

TEST_F(MailboxTest, WhatIsNoMessageIsSetAsideAndTheRestDelivered) {
  const std::string planted = "00000000000000000001-0000000001-0000000000000001";
  fs::create_directory(run_path_ / "inbox" / planted);
  post(run_, "after");

  EXPECT_EQ(claim_all("one"), std::vector<std::string>{"after"});
  EXPECT_TRUE(fs::is_directory(run_path_ / "aside" / planted));
  // One entry set aside gives one report, which also says what kind of thing it was.
  ASSERT_EQ(reports_.size(), 1U);
  EXPECT_NE(reports_.front().find("set aside"), std::string::npos) << reports_.front();
  EXPECT_NE(reports_.front().find("a folder"), std::string::npos) << reports_.front();
}

// Consumers on threads of their own take the messages that one sender posts
// meanwhile; a consumer's print fails now and then when fail_every is set.
// Returns what each consumer printed, in its order, and last what was left
// for a consumer that came after them.
struct Competition {
  std::vector<std::vector<int>> taken;
  std::vector<std::string> troubles; // what was set aside or could not go back
};

// With 4 consumers the result has five lists, the last one for the sweeper. Bodies are the numbers
// from 0 to messages - 1 in sending order, so a sorted list means that order was kept.
Competition compete(const RunFolders &run, int consumers, int messages, int fail_every) {
  std::atomic<bool> sending{true};
  std::mutex trouble_lock;
  std::vector<std::string> troubles;
  // Consumers call this from several threads at once, hence the lock around the shared list.
  const auto note = [&](const std::string &line) {
    const std::lock_guard lock(trouble_lock);
    troubles.push_back(line);
  };
  // Sized before any thread starts: each thread keeps a reference to its own element and writes
  // only there, so this needs no lock.
  std::vector<std::vector<int>> taken(static_cast<std::size_t>(consumers));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(consumers));
  for (int index = 0; index < consumers; ++index) {
    // The index is captured by value because the loop goes on changing it; the rest can be
    // references, since the threads are joined before those variables go away.
    threads.emplace_back([&, index] {
      Consumer consumer(run, "consumer" + std::to_string(index), note);
      std::vector<int> &mine = taken[static_cast<std::size_t>(index)];
      int attempts = 0;
      const auto print = [&](const std::string &body) {
        // With fail_every at 7, the 7th, 14th and 21st attempt of each consumer fail. The throw
        // comes before the body is recorded, so a failed print does not count as a delivery. At 0
        // the counter is not even touched.
        if (fail_every > 0 && ++attempts % fail_every == 0) {
          throw std::runtime_error("the output is gone");
        }
        mine.push_back(std::stoi(body));
      };
      const auto claim = [&] {
        // An exception that left the thread's function would end the whole program. A failure that
        // put the message back is expected here; another one is noted as trouble.
        try {
          consumer.claim_pending(print);
        } catch (const PrintFailed &failed) {
          // The message is back in the inbox, for whoever comes next.
          if (std::string(failed.what()).find("back in the inbox") == std::string::npos) {
            note(failed.what());
          }
        }
      };
      while (sending) {
        claim();
      }
      // One more look after the flag has dropped. The flag falls only after the last post, so this
      // look finds messages that arrived after the loop's last one.
      claim();
    });
  }
  for (int message = 0; message < messages; ++message) {
    post(run, std::to_string(message));
  }
  sending = false;
  for (auto &thread : threads) {
    // Every thread has to be finished before the list for the sweeper is added, because growing
    // the vector can move the elements that the threads refer to.
    thread.join();
  }
  // What the last failed print put back.
  std::vector<int> &swept = taken.emplace_back();
  Consumer(run, "sweeper", note).claim_pending([&](const std::string &body) {
    swept.push_back(std::stoi(body));
  });
  return {std::move(taken), std::move(troubles)};
}

void expect_each_printed_once(const Competition &competition, int messages) {
  for (const std::string &trouble : competition.troubles) {
    ADD_FAILURE() << trouble;
  }
  std::map<int, int> deliveries;
  for (const auto &bodies : competition.taken) {
    for (const int body : bodies) {
      ++deliveries[body];
    }
  }
  // The right number of different bodies shows that none is missing; the counts below show that
  // none came twice.
  ASSERT_EQ(deliveries.size(), static_cast<std::size_t>(messages));
  for (const auto &[body, count] : deliveries) {
    EXPECT_EQ(count, 1) << "message " << body;
  }
}

TEST_F(MailboxTest, CompetingConsumersTakeEveryMessageExactlyOnceAndInOrder) {
  constexpr int messages = 400;
  const Competition competition = compete(run_, 4, messages, 0);
  // Each consumer's own list must be in order, although the messages are spread over the consumers
  // in no fixed way.
  for (const auto &bodies : competition.taken) {
    EXPECT_TRUE(std::is_sorted(bodies.begin(), bodies.end()));
  }
  expect_each_printed_once(competition, messages);
}

TEST_F(MailboxTest, CompetingConsumersWhosePrintsFailPrintEveryMessageExactlyOnce) {
  constexpr int messages = 400;
  // Order is not checked here: a message that was put back can reach a consumer that has already
  // printed a later one.
  expect_each_printed_once(compete(run_, 4, messages, 7), messages);
  EXPECT_TRUE(is_empty("inbox"));
  EXPECT_TRUE(is_empty("claimed"));
}

TEST(StandinListeners, StopAsksTheRegisteredListenersAndRemovesWhatGoneOnesLeft) {
  const race::testing::TempDir home;
  const race::Folder tool = *open_tool_folder(home.path() / ".qrn", true);
  const RunFolders run = RunFolders::create(tool, "run");
  const fs::path listeners = home.path() / ".qrn" / "veskery" / "run" / "listeners";
  const auto report = [](const std::string &line) { ADD_FAILURE() << line; };
  // What a listener that was killed leaves behind: its lock, free.
  race::write_file(listeners / "0000.lock", "1");
  race::write_file(listeners / "0000.stop", "");
  // A lock that nobody holds stands for no living listener, so there is nobody to name or to wait
  // for; its files are just cleared away.
  const StopOutcome none = stop_listeners(run, 5s, report);
  EXPECT_TRUE(none.stopped.empty());
  EXPECT_FALSE(none.timed_out);
  EXPECT_TRUE(fs::is_empty(listeners));

  {
    const auto listener = ListenerRegistration::register_in(run, report);
    EXPECT_FALSE(listener.stop_requested());
    // The registration lives in this very test and cannot go away during the call, so the 50 ms
    // run out. The request itself stays in place, as the next check shows.
    EXPECT_TRUE(stop_listeners(run, 50ms, report).timed_out) << "the listener never exited";
    EXPECT_TRUE(listener.stop_requested());
  }
  EXPECT_TRUE(fs::is_empty(listeners)) << "a listener removes its files on the way out";
}

} // namespace
