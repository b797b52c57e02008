// A run's mailbox: messages sent, claimed and printed once.
#include "mailbox.hpp"

#include <race/support/os.hpp>
#include <race/support/text.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

namespace race::standin {
namespace {

std::string zero_padded(std::uint64_t value, std::size_t width) {
  std::string digits = std::to_string(value);
  return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}

bool is_message_name(const std::string &name) {
  return !name.empty() && name.front() >= '0' && name.front() <= '9';
}

} // namespace

// The clock is system-wide, so a message sent after another one finished
// sorts after it; pid and random part keep names unique. Nothing the sender
// chooses goes into the name, whose length is thus fixed.
std::string new_message_name() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return zero_padded(static_cast<std::uint64_t>(nanoseconds), 20) + "-" +
         zero_padded(current_process_id(), 10) + "-" + random_hex(8);
}

std::vector<FolderEntry> pending_entries(const Folder &inbox) {
  std::vector<FolderEntry> entries = inbox.entries();
  std::erase_if(entries, [](const FolderEntry &entry) { return !is_message_name(entry.name); });
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry &a, const FolderEntry &b) { return a.name < b.name; });
  return entries;
}

void post(const RunFolders &run, std::string_view body) {
  const std::string name = new_message_name();
  try {
    run.tmp.write_new_file(name, body);
    if (!run.tmp.move(name, run.inbox, name)) {
      throw std::runtime_error("message draft vanished before delivery: " + name);
    }
  } catch (...) {
    run.tmp.remove_file(name);
    throw;
  }
}

std::size_t Consumer::claim_pending(const Print &print) {
  std::size_t printed = 0;
  for (const FolderEntry &entry : pending_entries(run_.inbox)) {
    const std::string &name = entry.name;
    if (left_alone_.contains(name)) {
      continue;
    }
    if (entry.kind != EntryKind::file) {
      set_aside(run_.inbox, name, name, std::string("it is ") + describe(entry.kind));
      continue;
    }
    // Claimed names are the consumer's own and short, whatever the
    // message's name.
    const std::string claimed = id_ + "-" + std::to_string(++claims_);
    try {
      if (!run_.inbox.move(name, run_.claimed, claimed)) {
        continue; // another consumer took it
      }
    } catch (const std::exception &error) {
      // The system's trouble (a full disk, say), not the message's: it
      // stays for the next look.
      if (unclaimable_.insert(name).second) {
        report_("cannot claim message " + name + " now: " + error.what() +
                "; it stays in the inbox");
      }
      continue;
    }
    std::optional<std::string> body;
    try {
      body = run_.claimed.read_file(claimed);
    } catch (const std::exception &error) {
      set_aside(run_.claimed, claimed, name, error.what());
      continue;
    }
    if (!body) {
      continue; // removed by hand meanwhile
    }
    try {
      print(*body);
    } catch (const std::exception &error) {
      std::string message = "cannot print message " + name + ": " + error.what();
      try {
        if (!run_.claimed.move(claimed, run_.inbox, name)) {
          throw std::runtime_error("it was removed");
        }
        message += "; it is back in the inbox";
      } catch (const std::exception &put_back) {
        message += "; it stays in " + path_to_utf8(run_.claimed.path() / path_from_utf8(claimed)) +
                   ", as it cannot go back to the inbox: " + put_back.what();
      }
      throw PrintFailed(message);
    }
    run_.claimed.remove_file(claimed);
    ++printed;
  }
  return printed;
}

void Consumer::set_aside(const Folder &from, const std::string &from_name, const std::string &name,
                         const std::string &reason) {
  const std::string shown = race::quoted(name);
  try {
    const Folder aside = run_.aside();
    if (from.move(from_name, aside, name)) {
      report_("set aside " + shown + ", which is no message (" + reason + "), into " +
              path_to_utf8(aside.path()));
    }
  } catch (const std::exception &error) {
    left_alone_.insert(name);
    report_("cannot deliver " + shown + " (" + reason + ") nor set it aside (" + error.what() +
            "); it is left where it is and skipped");
  }
}

} // namespace race::standin
