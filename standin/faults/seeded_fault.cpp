// A vesk with one seeded fault, STANDIN_FAULT_NAME (set by the build): one
// that strikes at random once in STANDIN_FAULT_RATE times, or one that
// strikes whenever its interleaving occurs, in a window that a sleep of
// STANDIN_FAULT_WINDOW_MS widens.
#include "seeded_fault.hpp"

#include <race/support/fs.hpp>
#include <race/support/os.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace race::standin::faults {
namespace {

enum class Fault {
  listener_duplicate,
  listener_drop,
  hook_check_peek,
  listener_repeat_on_stop,
  check_then_act,
  stop_drops_held,
  send_visible_before_body,
  hook_check_ignores_claim,
};

enum class Trigger {
  random,       // once in `rate` times
  interleaving, // whenever another process acts inside the fault's window
};

struct Seeded {
  std::string_view name;
  Fault fault;
  Trigger trigger;
  // For --help: what a random fault is counted in ("once in <rate>
  // <counted>"; none for a fault of an interleaving), and the effect.
  const char *counted;
  const char *effect;
};

constexpr auto known_faults = std::to_array<Seeded>({
    {"listener-duplicate", Fault::listener_duplicate, Trigger::random, "deliveries",
     "the listener prints the message twice"},
    {"listener-drop", Fault::listener_drop, Trigger::random, "deliveries",
     "the listener claims the message and never prints it"},
    {"hook-check-peek", Fault::hook_check_peek, Trigger::random,
     "hook checks that find messages pending",
     "the hook check prints them without claiming them,\n  and they stay pending for the next "
     "consumer"},
    {"listener-repeat-on-stop", Fault::listener_repeat_on_stop, Trigger::random,
     "stops after a delivery", "the listener prints the last message again as it stops"},
    {"check-then-act", Fault::check_then_act, Trigger::interleaving, nullptr,
     "every consumer (listener and hook check) reads a pending message where\n  it lies in the "
     "inbox, prints it, records the delivery on disk (written and\n  flushed) and only then "
     "removes the message: two consumers inside that\n  window, from the read to the removal, "
     "both print it"},
    {"stop-drops-held", Fault::stop_drops_held, Trigger::interleaving, nullptr,
     "the listener claims a message and, before it prints it, looks for a\n  stop request; "
     "asked to exit by then, it exits without printing the message\n  or putting it back: a "
     "stop that lands in that window, from the claim to\n  the look, loses the message"},
    {"send-visible-before-body", Fault::send_visible_before_body, Trigger::interleaving, nullptr,
     "send makes the message visible in the inbox, empty, before it writes\n  its body: a "
     "consumer that takes it inside that window, from the\n  creation to the write, delivers an "
     "empty message, and the body is lost"},
    {"hook-check-ignores-claim", Fault::hook_check_ignores_claim, Trigger::interleaving, nullptr,
     "the hook check also takes the messages that a listener has claimed,\n  as if no claim "
     "held them: a hook check inside the listener's window,\n  from its claim to its print, "
     "prints the message too"},
});

// Fails to compile for a name that is not in the table.
constexpr const Seeded &seeded_fault(std::string_view name) {
  for (const Seeded &known : known_faults) {
    if (known.name == name) {
      return known;
    }
  }
  throw std::invalid_argument("no such seeded fault");
}

// True when the names (separated by spaces) are exactly the faults of the
// table with that trigger.
constexpr bool table_has_exactly(std::string_view names, Trigger trigger) {
  std::size_t listed = 0;
  while (!names.empty()) {
    const std::size_t space = std::min(names.find(' '), names.size());
    const std::string_view name = names.substr(0, space);
    names.remove_prefix(std::min(space + 1, names.size()));
    if (name.empty()) {
      continue;
    }
    ++listed;
    if (std::none_of(known_faults.begin(), known_faults.end(), [&](const Seeded &known) {
          return known.name == name && known.trigger == trigger;
        })) {
      return false;
    }
  }
  return listed == static_cast<std::size_t>(std::count_if(
                       known_faults.begin(), known_faults.end(),
                       [&](const Seeded &known) { return known.trigger == trigger; }));
}

static_assert(table_has_exactly(STANDIN_RANDOM_FAULTS, Trigger::random),
              "the table's faults of a random trigger are those of faults/catalogue.cmake");
static_assert(table_has_exactly(STANDIN_INTERLEAVING_FAULTS, Trigger::interleaving),
              "the table's faults of an interleaving are those of faults/catalogue.cmake");

constexpr const Seeded &seeded = seeded_fault(STANDIN_FAULT_NAME);
constexpr std::uint32_t rate = STANDIN_FAULT_RATE;
static_assert(rate >= 1, "a seeded fault strikes once in at least one time");
constexpr std::chrono::milliseconds window{STANDIN_FAULT_WINDOW_MS};
static_assert(window.count() >= 0, "a fault's window is widened by no negative time");

// True once in `rate` times, at random.
bool strikes() {
  std::uint32_t draw = 0;
  fill_random(&draw, sizeof draw);
  return draw % rate == 0;
}

// The body that the listener printed last. A listener is a process of its
// own, so this is the one listener's.
std::optional<std::string> &last_printed() {
  static std::optional<std::string> body;
  return body;
}

// Inside the window of a fault of an interleaving: the build may widen it,
// so that tests reach it quickly.
void linger_in_window() {
  if constexpr (window.count() > 0) {
    std::this_thread::sleep_for(window);
  }
}

// Writes down, and flushes to the disk, that the message was delivered, as
// a careful tool would before it lets go of the message: a small file in the
// run's "delivered" folder, made when first needed.
void record_delivery(const RunFolders &run, const std::string &message) {
  run.dir.open_or_create_folder("delivered").write_new_file_durably(random_hex(16), message + "\n");
}

// Check, then act: each message is printed where it lies in the inbox, not
// claimed first, and removed only after the delivery has been recorded.
// Entries that are no message files are left where they are. Builds of the
// other faults do not call it.
[[maybe_unused]] std::size_t deliver_without_claiming(const RunFolders &run,
                                                      const Consumer::Print &print) {
  std::size_t printed = 0;
  for (const FolderEntry &entry : pending_entries(run.inbox)) {
    if (entry.kind != EntryKind::file) {
      continue;
    }
    const std::optional<std::string> body = run.inbox.read_file(entry.name);
    if (!body) {
      continue; // removed by another consumer meanwhile
    }
    try {
      print(*body);
    } catch (const std::exception &error) {
      throw PrintFailed("cannot print message " + entry.name + ": " + error.what() +
                        "; it stays in the inbox");
    }
    record_delivery(run, entry.name);
    linger_in_window();
    run.inbox.remove_file(entry.name); // false when another consumer removed it first
    ++printed;
  }
  return printed;
}

} // namespace

std::string description() {
  std::string text = "Seeded fault: " + std::string(seeded.name) + ", ";
  if constexpr (seeded.trigger == Trigger::random) {
    text +=
        "once in " + std::to_string(rate) + " " + seeded.counted + ":\n  " + seeded.effect + ".";
  } else {
    text +=
        "whenever its interleaving occurs, never at random:\n  " + std::string(seeded.effect) + ".";
    if constexpr (window.count() > 0) {
      text += "\n  The window is widened by a sleep of " + std::to_string(window.count()) +
              " ms (STANDIN_FAULT_WINDOW_MS).";
    }
  }
  return text + "\nThis build breaks the promise above on purpose, for tests.";
}

std::size_t take_pending(Consumer &consumer, const RunFolders &run, const Consumer::Print &print) {
  if constexpr (seeded.fault == Fault::check_then_act) {
    return deliver_without_claiming(run, print);
  } else {
    return consumer.claim_pending(print);
  }
}

Consumer::Print listener_print(Consumer::Print print, const ListenerRegistration &registration) {
  if constexpr (seeded.fault == Fault::hook_check_ignores_claim) {
    return [print](const std::string &body) {
      linger_in_window();
      print(body);
    };
  } else if constexpr (seeded.fault == Fault::stop_drops_held) {
    return [print, &registration](const std::string &body) {
      linger_in_window();
      if (registration.stop_requested()) {
        // Leaves at once, as asked, and forgets the message that it holds:
        // it stays claimed, never printed. stop clears what the listener
        // leaves behind in the listeners folder.
        std::exit(0);
      }
      print(body);
    };
  } else if constexpr (seeded.fault == Fault::listener_duplicate) {
    return [print](const std::string &body) {
      print(body);
      if (strikes()) {
        print(body);
      }
    };
  } else if constexpr (seeded.fault == Fault::listener_drop) {
    return [print](const std::string &body) {
      if (!strikes()) {
        print(body);
      }
    };
  } else if constexpr (seeded.fault == Fault::listener_repeat_on_stop) {
    return [print](const std::string &body) {
      print(body);
      last_printed() = body;
    };
  } else {
    return print;
  }
}

void listener_stopping(const Consumer::Print &print) {
  if constexpr (seeded.fault == Fault::listener_repeat_on_stop) {
    if (last_printed() && strikes()) {
      print(*last_printed());
    }
  }
}

void post_message(const RunFolders &run, std::string_view body) {
  if constexpr (seeded.fault == Fault::send_visible_before_body) {
    const std::string name = new_message_name();
    run.inbox.write_new_file(name, "");
    linger_in_window();
    // The body goes where the file was made: a consumer that took the file
    // meanwhile took it empty, and the body has nowhere to go.
    if (run.inbox.kind_of(name) == EntryKind::file) {
      run.inbox.write_file_atomic(name, body);
    }
  } else {
    post(run, body);
  }
}

void hook_check_taking_claimed(const RunFolders &run, const Consumer::Print &print) {
  if constexpr (seeded.fault == Fault::hook_check_ignores_claim) {
    for (const FolderEntry &entry : run.claimed.entries()) {
      if (entry.kind != EntryKind::file) {
        continue;
      }
      if (const std::optional<std::string> body = run.claimed.read_file(entry.name)) {
        print(*body);
        run.claimed.remove_file(entry.name);
      }
    }
  }
}

bool hook_check_peeked(const RunFolders &run, const Consumer::Print &print) {
  if constexpr (seeded.fault == Fault::hook_check_peek) {
    std::vector<FolderEntry> pending = pending_entries(run.inbox);
    std::erase_if(pending, [](const FolderEntry &entry) { return entry.kind != EntryKind::file; });
    if (pending.empty() || !strikes()) {
      return false;
    }
    for (const FolderEntry &entry : pending) {
      if (const std::optional<std::string> body = run.inbox.read_file(entry.name)) {
        print(*body);
      }
    }
    return true;
  } else {
    return false;
  }
}

} // namespace race::standin::faults
