// A vesk with one seeded fault, STANDIN_FAULT_NAME, striking at random once
// in STANDIN_FAULT_RATE times (both set by the build).
#include "seeded_fault.hpp"

#include <race/fs.hpp>
#include <race/os.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace race::standin::faults {
namespace {

enum class Fault { listener_duplicate, listener_drop, hook_check_peek, listener_repeat_on_stop };

struct Seeded {
  std::string_view name;
  Fault fault;
  // For --help: "once in <rate> <counted>:", then the effect.
  const char *counted;
  const char *effect;
};

constexpr auto known_faults = std::to_array<Seeded>({
    {"listener-duplicate", Fault::listener_duplicate, "deliveries",
     "the listener prints the message twice"},
    {"listener-drop", Fault::listener_drop, "deliveries",
     "the listener claims the message and never prints it"},
    {"hook-check-peek", Fault::hook_check_peek, "hook checks that find messages pending",
     "the hook check prints them without claiming them,\n  and they stay pending for the next "
     "consumer"},
    {"listener-repeat-on-stop", Fault::listener_repeat_on_stop, "stops after a delivery",
     "the listener prints the last message again as it stops"},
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

constexpr const Seeded &seeded = seeded_fault(STANDIN_FAULT_NAME);
constexpr std::uint32_t rate = STANDIN_FAULT_RATE;
static_assert(rate >= 1, "a seeded fault strikes once in at least one time");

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

} // namespace

std::string description() {
  return "Seeded fault: " + std::string(seeded.name) + ", once in " + std::to_string(rate) + " " +
         seeded.counted + ":\n  " + seeded.effect +
         ".\nThis build breaks the promise above on purpose, for tests.";
}

Consumer::Print listener_print(Consumer::Print print) {
  if constexpr (seeded.fault == Fault::listener_duplicate) {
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

bool hook_check_peeked(const RunFolders &run, const Consumer::Print &print) {
  if constexpr (seeded.fault == Fault::hook_check_peek) {
    std::vector<std::string> pending;
    for (const FolderEntry &entry : run.inbox.entries()) {
      if (entry.kind == EntryKind::file) {
        pending.push_back(entry.name);
      }
    }
    if (pending.empty() || !strikes()) {
      return false;
    }
    std::sort(pending.begin(), pending.end());
    for (const std::string &name : pending) {
      if (const std::optional<std::string> body = run.inbox.read_file(name)) {
        print(*body);
      }
    }
    return true;
  } else {
    return false;
  }
}

} // namespace race::standin::faults
