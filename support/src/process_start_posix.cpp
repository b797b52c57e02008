// Starting a child on POSIX: posix_spawn (no shell, no search of PATH), each
// child normally the leader of a process group of its own, with only the
// pipe ends meant for it.
#include "platform_posix.hpp"
#include "process_internal.hpp"
#include "process_posix.hpp"

#include <race/support/process.hpp>
#include <race/support/stdio.hpp>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace race {

using detail::UniqueFd;

namespace {

// Writing to a child that has gone must fail with EPIPE rather than kill
// the program. Children get the default disposition back (see
// SpawnAttributes).
void ignore_sigpipe_once() {
  static const bool ignored = [] {
    ignore_broken_pipe_signal();
    return true;
  }();
  (void)ignored;
}

void check_spawn_call(int result) {
  if (result != 0) {
    throw system_error_from(result);
  }
}

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The program's environment with the command's settings applied in order.
std::vector<std::string> child_environment(const Command &command) {
  std::vector<std::string> entries;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  for (const auto &setting : command.env) {
    std::erase_if(entries, [&setting](const std::string &entry) {
      return variable_name(entry) == setting.first;
    });
    entries.push_back(setting.first + "=" + setting.second);
  }
  return entries;
}

// A NULL-terminated array of pointers into the strings, as exec wants it.
std::vector<char *> c_string_array(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto &text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

class SpawnFileActions {
public:
  SpawnFileActions() { check_spawn_call(::posix_spawn_file_actions_init(&actions_)); }
  SpawnFileActions(const SpawnFileActions &) = delete;
  SpawnFileActions &operator=(const SpawnFileActions &) = delete;
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }

  void dup_onto(int fd, int target) {
    check_spawn_call(::posix_spawn_file_actions_adddup2(&actions_, fd, target));
  }
  void open_null_device(int target, int flags) {
    check_spawn_call(::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0));
  }
  const posix_spawn_file_actions_t *get() const { return &actions_; }

private:
  posix_spawn_file_actions_t actions_{};
};

// Every signal at its default disposition (ignoring SIGPIPE is the
// program's business, not the child's), none blocked, and usually a process
// group of its own.
class SpawnAttributes {
public:
  explicit SpawnAttributes(bool new_process_group) {
    check_spawn_call(::posix_spawnattr_init(&attributes_));
    sigset_t all_signals;
    sigset_t no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    check_spawn_call(::posix_spawnattr_setpgroup(&attributes_, 0));
    check_spawn_call(::posix_spawnattr_setsigdefault(&attributes_, &all_signals));
    check_spawn_call(::posix_spawnattr_setsigmask(&attributes_, &no_signals));
    const int group_flag = new_process_group ? POSIX_SPAWN_SETPGROUP : 0;
    // posix_spawnattr_setflags takes a short; every POSIX_SPAWN_* flag fits.
    const auto flags =
        static_cast<short>(group_flag | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    check_spawn_call(::posix_spawnattr_setflags(&attributes_, flags));
  }
  SpawnAttributes(const SpawnAttributes &) = delete;
  SpawnAttributes &operator=(const SpawnAttributes &) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }

  const posix_spawnattr_t *get() const { return &attributes_; }

private:
  posix_spawnattr_t attributes_{};
};

// The streams of a child about to start: what the child gets, and the
// program's ends of the pipes. The child's pipe ends close when this goes,
// whether the start succeeded or not.
class StreamPlan {
public:
  // The program's end of the new pipe, if the mode asks for one.
  std::shared_ptr<detail::PipeState> connect(Stdio mode, int target, SpawnFileActions &actions) {
    const bool child_reads = target == STDIN_FILENO;
    switch (mode) {
    case Stdio::inherit:
      return nullptr;
    case Stdio::null:
      actions.open_null_device(target, child_reads ? O_RDONLY : O_WRONLY);
      return nullptr;
    case Stdio::pipe:
      break;
    }
    detail::PipeEnds ends = detail::make_pipe();
    UniqueFd &child_end = child_reads ? ends.read : ends.write;
    actions.dup_onto(child_end.get(), target);
    child_ends_.push_back(std::move(child_end));
    return child_reads ? detail::program_write_end(std::move(ends.write))
                       : detail::program_read_end(std::move(ends.read));
  }

private:
  std::vector<UniqueFd> child_ends_;
};

} // namespace

Child Child::start(const Command &command) {
  ignore_sigpipe_once();
  if (!detail::command_is_valid(command)) {
    throw system_error_from(EINVAL);
  }

  std::vector<std::string> argv_strings{command.program};
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_strings = child_environment(command);
  const std::vector<char *> argv = c_string_array(argv_strings);
  const std::vector<char *> envp = c_string_array(env_strings);

  auto state = std::make_unique<detail::ChildState>();
  state->system = std::make_shared<detail::SystemChild>();
  SpawnFileActions actions;
  SpawnAttributes attributes(command.new_process_group);
  state->system->leads_group = command.new_process_group;
  {
    StreamPlan streams;
    state->adopt_pipes(streams.connect(command.stdin_mode, STDIN_FILENO, actions),
                       streams.connect(command.stdout_mode, STDOUT_FILENO, actions),
                       streams.connect(command.stderr_mode, STDERR_FILENO, actions));
    check_spawn_call(::posix_spawn(&state->system->pid, command.program.c_str(), actions.get(),
                                   attributes.get(), argv.data(), envp.data()));
  }
  state->system->exit_watch = detail::pidfd_open(state->system->pid);
  state->id = static_cast<std::uint32_t>(state->system->pid);
  return Child(std::move(state));
}

} // namespace race
