// The mailbox of a run: one file per message, delivered exactly once.
//
// A sender writes the message in full under a unique name in the run's tmp
// folder and then renames it into the inbox, so the inbox only ever holds
// complete messages. A consumer claims a message by renaming it out of the
// inbox to a name of its own (rename_no_replace): of several consumers
// racing for one message, exactly one rename succeeds, the others find the
// source gone. Only the winner delivers the body.
//
// Message names begin with the sending time on the monotonic clock, padded
// to a fixed width, so sorting the names sorts the messages in sending
// order; consumers take them in that order.
#pragma once

#include "state.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace race::standin {

class Mailbox {
public:
  explicit Mailbox(RunPaths run) : run_(std::move(run)) {}

  // Puts a message into the inbox; when this returns, consumers can claim it.
  void post(std::string_view sender, std::string_view body) const;

  using Deliver = std::function<void(const std::string &body)>;

  // Claims every message pending in the inbox, oldest first, and hands each
  // claimed body to deliver before it takes the next. consumer_id (unique to
  // the consumer, valid as a name) keeps claimed names apart. Returns the
  // number delivered.
  std::size_t claim_pending(std::string_view consumer_id, const Deliver &deliver) const;

private:
  RunPaths run_;
};

} // namespace race::standin
