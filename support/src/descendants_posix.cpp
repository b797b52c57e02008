// Linux-specific code only: the child subreaper, the parents that the
// kernel shows in /proc, and pidfds, which name one process for good.
#include "descendants_internal.hpp"
#include "platform_posix.hpp"

#include <race/descendants.hpp>
#include <race/fs.hpp>
#include <race/system_error.hpp>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace race::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The parent of a process, from its status line in /proc: "id (name) state
// parent ...". The name may hold anything, ')' and blanks included, so the
// fields are read after its last ')'.
std::optional<pid_t> parent_of(pid_t process) {
  std::string status;
  try {
    status = read_file("/proc/" + std::to_string(process) + "/stat");
  } catch (const std::system_error &) {
    return std::nullopt; // gone
  }
  const auto name_end = status.rfind(')');
  if (name_end == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(status.substr(name_end + 1));
  std::string state;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) {
    return std::nullopt;
  }
  return parent;
}

// The processes whose parent is this program, as /proc shows them now.
std::vector<pid_t> children_of_this_program() {
  const pid_t self = ::getpid();
  std::vector<pid_t> children;
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().native();
    pid_t process = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), process);
    if (error == std::errc() && end == name.data() + name.size() && parent_of(process) == self) {
      children.push_back(process);
    }
  }
  return children;
}

// A pidfd for the process, taken first and checked second: when the id
// names a child of this program after the pidfd was taken, the pidfd is that
// child's. (Had the process it named ended meanwhile, the pidfd names the
// ended process, and signals through it reach nobody.) An empty descriptor
// when the process is gone or is not this program's child.
UniqueFd open_own_child(pid_t process) {
  UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, process, 0)));
  if (!handle) {
    if (errno == ESRCH) {
      return UniqueFd();
    }
    throw system_error_from(errno);
  }
  if (parent_of(process) != ::getpid()) {
    return UniqueFd();
  }
  return handle;
}

// Blocks until the process has ended (its pidfd turns readable) or the
// deadline has passed.
bool wait_until_ended(const UniqueFd &child, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd watched{child.get(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready > 0) {
      return true;
    }
    if (ready == 0) {
      return false;
    }
    if (errno != EINTR) {
      throw system_error_from(errno);
    }
  }
}

// Kills one child and waits for its end; with reap, reaps it too. Returns
// why it could not be ended, if it could not.
std::optional<std::string> end_child(pid_t process, bool reap, Clock::time_point deadline) {
  try {
    const UniqueFd child = open_own_child(process);
    if (!child) {
      return std::nullopt;
    }
    if (::syscall(SYS_pidfd_send_signal, child.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
      return describe_system_error(errno);
    }
    if (!wait_until_ended(child, deadline)) {
      return "still running when the time for the clean-up was up";
    }
    if (reap) {
      siginfo_t status{};
      while (::waitid(P_PIDFD, static_cast<id_t>(child.get()), &status, WEXITED) != 0) {
        if (errno != EINTR) {
          return describe_system_error(errno);
        }
      }
    }
    return std::nullopt;
  } catch (const std::system_error &error) {
    return error.what();
  }
}

} // namespace

void adopt_orphaned_descendants() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    throw system_error_from(errno);
  }
}

std::vector<UnendedProcess> end_child_processes(bool reap, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::map<pid_t, std::string> unended;
  // Without reaping, an ended child stays listed (until the program ends).
  std::set<pid_t> ended;
  // Once the time is up, what is found is still killed, once; what turns up
  // after that is only reported.
  for (bool time_was_up = false;;) {
    std::vector<pid_t> children = children_of_this_program();
    std::erase_if(children, [&](pid_t process) {
      return unended.contains(process) || ended.contains(process);
    });
    if (children.empty()) {
      break;
    }
    if (time_was_up) {
      for (const pid_t process : children) {
        unended.emplace(process, "still running when the time for the clean-up was up");
      }
      break;
    }
    time_was_up = Clock::now() >= deadline;
    for (const pid_t process : children) {
      if (auto reason = end_child(process, reap, deadline)) {
        unended.emplace(process, std::move(*reason));
      } else if (!reap) {
        ended.insert(process);
      }
    }
  }
  std::vector<UnendedProcess> report;
  report.reserve(unended.size());
  for (auto &[process, reason] : unended) {
    report.push_back({static_cast<std::uint32_t>(process), std::move(reason)});
  }
  return report;
}

} // namespace race::detail
