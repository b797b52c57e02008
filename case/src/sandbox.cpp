// The sandbox home: made for one case, removed however the case ends.
#include <race/case/sandbox.hpp>
#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/stdio.hpp>
#include <race/support/text.hpp>

#include <algorithm>
#include <exception>
#include <mutex>

namespace race {
namespace {

// Removes the folder and says on standard error what stayed, and why.
void remove_and_report(const std::filesystem::path &folder) noexcept {
  const RemovalReport report = remove_tree(folder);
  try {
    for (const LeftBehind &entry : report.listed) {
      write_stderr("left behind: " + race::quoted(path_to_utf8(entry.path)) + ": " + entry.reason +
                   "\n");
    }
    if (report.unlisted > 0) {
      write_stderr("left behind: " + std::to_string(report.unlisted) + " more entries\n");
    }
  } catch (const std::exception &) {
    // Standard error is gone, or memory: nothing more can be said.
  }
}

} // namespace

std::string format_run_name(std::string_view prefix, std::uint32_t process_id,
                            std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  std::uint64_t nanoseconds = 0;
  if (since_epoch.count() > 0) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto part = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    nanoseconds = static_cast<std::uint64_t>(seconds.count()) * 1'000'000'000U +
                  static_cast<std::uint64_t>(part.count());
  }
  std::string name(prefix);
  name += '_';
  name += std::to_string(process_id);
  name += '_';
  name += std::to_string(nanoseconds);
  return name;
}

std::string unique_run_name(std::string_view prefix) {
  return format_run_name(prefix, current_process_id(), std::chrono::system_clock::now());
}

// The removal, done once by whoever comes first: the owner's release or an
// interruption's clean-up. The other waits until it is done.
struct SandboxHome::Removal {
  explicit Removal(std::filesystem::path folder) : path(std::move(folder)) {}

  void run() noexcept {
    const std::lock_guard lock(mutex);
    if (!done) {
      remove_and_report(path);
      done = true;
    }
  }

  const std::filesystem::path path;
  std::mutex mutex;
  bool done = false;
};

SandboxHome::SandboxHome(std::filesystem::path path)
    : removal_(std::make_shared<Removal>(std::move(path))),
      removal_on_interrupt_(
          std::make_unique<InterruptCleanup>([removal = removal_] { removal->run(); })) {}

SandboxHome::~SandboxHome() {
  // Removed while the clean-up is still armed: an interruption meanwhile
  // waits for the removal instead of ending the program half way through it.
  if (removal_) {
    removal_->run();
  }
  removal_on_interrupt_.reset();
}

const std::filesystem::path &SandboxHome::path() const noexcept { return removal_->path; }

std::string agent_settings_text(std::string_view tool_exe) {
  std::string slashed(tool_exe);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return R"({"env":{"VESK":")" + slashed + R"(","LIVE":")" + slashed + R"( live"},"hooks":{}})";
}

SandboxHome make_sandbox_home(std::string_view tool_exe) {
  const StartSection section;
  SandboxHome home(create_private_temp_dir());
  const auto agent_folder = home.path() / ".claude";
  fs::create_directories(agent_folder);
  write_file(agent_folder / "settings.json", agent_settings_text(tool_exe));
  write_file(agent_folder / "LIVE_AGENT_IDS.json", live_agent_ids_text);
  return home;
}

} // namespace race
