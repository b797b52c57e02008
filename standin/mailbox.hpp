// The mailbox of a run: one file per message, printed exactly once.
//
// A sender writes the message in full under a unique name in the run's tmp
// folder and then moves it into the inbox, so the inbox only ever holds
// complete messages. A consumer claims a message by moving it out of the
// inbox to a name of its own in the claimed folder (Folder::move never
// replaces): of several consumers racing for one message, exactly one move
// succeeds, the others find the source gone. Only the winner prints the
// body, and removes the claimed file once the body is printed.
//
// A print that fails (the consumer's output is gone, or its disk is full)
// puts the message back into the inbox under its name, for the next consumer.
// What a consumer cannot handle (a folder, a link, a FIFO, a file it cannot
// read) is set aside into the run's "aside" folder and reported, so that one
// bad entry never blocks a run. A claim that fails for the system's reasons
// (a full disk, say) leaves the message in the inbox for the next look.
//
// A consumer killed between its claim and its print loses that message: a
// print cannot be undone, and nothing tells whether it happened.
//
// Message names begin with the sending time on the monotonic clock, padded
// to a fixed width, so sorting the names sorts the messages in sending
// order; consumers take them in that order.
#pragma once

#include "state.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace race::standin {

// Puts a message into the run's inbox; when this returns, consumers can
// claim it.
void post(const RunFolders &run, std::string_view body);

// A name for a new message: "<20-digit monotonic ns>-<10-digit
// pid>-<random>", so that names sort in sending order.
std::string new_message_name();

// What waits in the inbox under a message's name, oldest first: messages,
// and entries of other kinds that consumers set aside.
std::vector<FolderEntry> pending_entries(const Folder &inbox);

// Thrown by Consumer::claim_pending when a body could not be printed; the
// message is back in the inbox (or, if even that failed, the text says
// where it is).
class PrintFailed : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Consumer {
public:
  using Print = std::function<void(const std::string &body)>;
  // Takes one line about an entry that was set aside or left alone.
  using Report = std::function<void(const std::string &line)>;

  // id: unique to the consumer, valid as a name.
  Consumer(const RunFolders &run, std::string id, Report report)
      : run_(run), id_(std::move(id)), report_(std::move(report)) {}

  // Claims every message pending in the inbox, oldest first, and prints each
  // claimed body before it takes the next. Returns the number printed.
  // Throws PrintFailed when print throws.
  std::size_t claim_pending(const Print &print);

private:
  // Moves an entry that cannot be delivered out of the way.
  void set_aside(const Folder &from, const std::string &from_name, const std::string &name,
                 const std::string &reason);

  const RunFolders &run_;
  std::string id_;
  Report report_;
  std::uint64_t claims_ = 0;
  // Entries that could not even be set aside: reported once, then skipped.
  std::set<std::string> left_alone_;
  // Messages whose claim failed: reported once, and tried again at each look.
  std::set<std::string> unclaimable_;
};

} // namespace race::standin
