// Linux-specific code only: the child subreaper, the process tree that the
// kernel shows in /proc, stop signals that freeze the tree before it is
// killed, and pidfds, which name one process for good.
#include "descendants_internal.hpp"
#include "platform_posix.hpp"

#include <race/case/descendants.hpp>
#include <race/support/fs.hpp>
#include <race/support/system_error.hpp>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace race::detail {

namespace {

// One process for good: its id, and the time it started (in clock ticks
// after the boot), which no later process with the same id shares.
struct ProcessIdentity {
  pid_t id = 0;
  unsigned long long start = 0;
  friend bool operator==(const ProcessIdentity &, const ProcessIdentity &) = default;
  friend bool operator<(const ProcessIdentity &left, const ProcessIdentity &right) {
    return std::pair(left.id, left.start) < std::pair(right.id, right.start);
  }
};

} // namespace

class GivenProcesses {
public:
  // The children that the program had when the reaper was made, and every
  // descendant of theirs seen since, so that these stay spared once
  // orphaned.
  std::set<ProcessIdentity> processes;
};

namespace {

using Clock = std::chrono::steady_clock;

const std::string ran_out_of_time = "still running when the time for the clean-up was up";

struct ProcessStatus {
  ProcessIdentity identity;
  pid_t parent = 0;
};

// A process's status line in /proc: "id (name) state parent ...", with the
// start time in its 22nd field. The name may hold anything, ')' and blanks
// included, so the fields are read after its last ')'.
std::optional<ProcessStatus> status_of(pid_t process) {
  std::string line;
  try {
    line = read_file("/proc/" + std::to_string(process) + "/stat");
  } catch (const std::system_error &) {
    return std::nullopt; // gone
  }
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(line.substr(name_end + 1));
  std::string skipped;
  ProcessStatus status;
  status.identity.id = process;
  fields >> skipped >> status.parent; // the state, then the parent
  for (int field = 5; field < 22; ++field) {
    fields >> skipped;
  }
  if (!(fields >> status.identity.start)) {
    return std::nullopt;
  }
  return status;
}

// Every process that /proc shows now.
std::vector<ProcessStatus> all_processes() {
  std::vector<ProcessStatus> processes;
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().native();
    pid_t process = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), process);
    if (error != std::errc() || end != name.data() + name.size()) {
      continue;
    }
    if (auto status = status_of(process)) {
      processes.push_back(*status);
    }
  }
  return processes;
}

// The program's descendants as /proc shows them now, but for the given
// processes and theirs. What a given process started joins the given ones.
std::vector<ProcessIdentity> descendants(GivenProcesses &given) {
  const std::vector<ProcessStatus> processes = all_processes();
  std::multimap<pid_t, const ProcessStatus *> children;
  for (const ProcessStatus &process : processes) {
    children.emplace(process.parent, &process);
  }
  std::vector<ProcessIdentity> found;
  // Each id is walked once: ids reused while /proc was read cannot make
  // the walk go round in a circle.
  std::set<pid_t> walked{::getpid()};
  std::vector<std::pair<pid_t, bool>> to_walk{{::getpid(), false}}; // with: spared?
  while (!to_walk.empty()) {
    const auto [parent, parent_spared] = to_walk.back();
    to_walk.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto child = first; child != last; ++child) {
      const ProcessIdentity &identity = child->second->identity;
      if (!walked.insert(identity.id).second) {
        continue;
      }
      const bool spared = parent_spared || given.processes.contains(identity);
      if (spared) {
        given.processes.insert(identity);
      } else {
        found.push_back(identity);
      }
      to_walk.emplace_back(identity.id, spared);
    }
  }
  return found;
}

// A pidfd for the process, taken first and checked second: when the id
// still names a process with the same start time after the pidfd was
// taken, the pidfd is that process's. An empty descriptor when the process
// is gone.
UniqueFd open_process(const ProcessIdentity &process) {
  UniqueFd handle = pidfd_open(process.id);
  if (!handle) {
    if (errno == ESRCH) {
      return UniqueFd();
    }
    throw system_error_from(errno);
  }
  const auto status = status_of(process.id);
  if (!status || status->identity != process) {
    return UniqueFd();
  }
  return handle;
}

// A process that has ended takes no signal, which is no failure.
void send_signal(const UniqueFd &process, int signal) {
  if (::syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0) != 0 && errno != ESRCH) {
    throw system_error_from(errno);
  }
}

// Blocks until the process has ended (its pidfd turns readable) or the
// deadline has passed.
bool wait_until_ended(const UniqueFd &process, Clock::time_point deadline) {
  return poll_until_readable(process.get(), deadline);
}

// Reaps the ended process if it is the program's child; false for one that
// is not (its parent had not ended).
bool reap_if_own(const UniqueFd &process) {
  siginfo_t status{};
  while (::waitid(P_PIDFD, static_cast<id_t>(process.get()), &status, WEXITED) != 0) {
    if (errno == ECHILD) {
      return false;
    }
    if (errno != EINTR) {
      throw system_error_from(errno);
    }
  }
  return true;
}

// One sweep over the program's descendants that ends them, in rounds: freeze,
// kill, wait, reap, and look again.
class DescendantSweep {
public:
  DescendantSweep(GivenProcesses &given, bool reap, std::chrono::milliseconds limit)
      : given_(given), reap_(reap), deadline_(Clock::now() + limit) {}

  std::vector<UnendedProcess> run() {
    // Once the time is up, what is found is still ended, once; what turns
    // up after that is only reported.
    for (bool time_was_up = false;;) {
      std::vector<ProcessIdentity> found = look();
      if (found.empty()) {
        break;
      }
      if (time_was_up) {
        for (const ProcessIdentity &process : found) {
          unended_.emplace(process.id, ran_out_of_time);
        }
        break;
      }
      time_was_up = Clock::now() >= deadline_;
      end(freeze(std::move(found)));
    }
    std::vector<UnendedProcess> report;
    report.reserve(unended_.size());
    for (auto &[process, reason] : unended_) {
      report.push_back({static_cast<std::uint32_t>(process), std::move(reason)});
    }
    return report;
  }

private:
  // The descendants still to end.
  std::vector<ProcessIdentity> look() {
    std::vector<ProcessIdentity> found = descendants(given_);
    std::erase_if(found, [&](const ProcessIdentity &process) {
      return ended_.contains(process) || unended_.contains(process.id);
    });
    return found;
  }

  // Stops what was found, then looks again for what they started before
  // they stopped, until a look finds nothing new: frozen, no process can
  // take the place of one that is killed.
  std::map<ProcessIdentity, UniqueFd> freeze(std::vector<ProcessIdentity> found) {
    std::map<ProcessIdentity, UniqueFd> frozen;
    while (!found.empty()) {
      for (const ProcessIdentity &process : found) {
        try {
          if (UniqueFd handle = open_process(process)) {
            send_signal(handle, SIGSTOP);
            frozen.emplace(process, std::move(handle));
          }
        } catch (const std::system_error &error) {
          unended_.emplace(process.id, error.what());
        }
      }
      if (Clock::now() >= deadline_) {
        break;
      }
      found = look();
      std::erase_if(found,
                    [&](const ProcessIdentity &process) { return frozen.contains(process); });
    }
    return frozen;
  }

  // Kills them all, then waits for each to end and, with reaping, reaps it.
  void end(std::map<ProcessIdentity, UniqueFd> frozen) {
    for (auto it = frozen.begin(); it != frozen.end();) {
      try {
        send_signal(it->second, SIGKILL);
        ++it;
      } catch (const std::system_error &error) {
        unended_.emplace(it->first.id, error.what());
        it = frozen.erase(it);
      }
    }
    // Waited for all before any is reaped: by then each ended process
    // whose parent ended too has been handed over to the program.
    for (auto it = frozen.begin(); it != frozen.end();) {
      try {
        if (wait_until_ended(it->second, deadline_)) {
          ++it;
          continue;
        }
        unended_.emplace(it->first.id, ran_out_of_time);
      } catch (const std::system_error &error) {
        unended_.emplace(it->first.id, error.what());
      }
      it = frozen.erase(it);
    }
    for (auto &[process, handle] : frozen) {
      try {
        if (!reap_ || !reap_if_own(handle)) {
          ended_.insert(process);
        }
      } catch (const std::system_error &error) {
        unended_.emplace(process.id, error.what());
      }
    }
  }

  GivenProcesses &given_;
  bool reap_;
  Clock::time_point deadline_;
  std::map<pid_t, std::string> unended_;
  // Ended, but still listed: without reaping, or when it is not the
  // program's child.
  std::set<ProcessIdentity> ended_;
};

} // namespace

std::shared_ptr<GivenProcesses> adopt_orphaned_descendants() {
  auto given = std::make_shared<GivenProcesses>();
  for (const ProcessIdentity &process : descendants(*given)) {
    given->processes.insert(process);
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    throw system_error_from(errno);
  }
  return given;
}

std::vector<UnendedProcess> end_descendants(GivenProcesses &given, bool reap,
                                            std::chrono::milliseconds limit) {
  return DescendantSweep(given, reap, limit).run();
}

} // namespace race::detail
