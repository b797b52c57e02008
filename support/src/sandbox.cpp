/*
 * Makes a private temporary home for a tool run, fills it with an agent's settings and id files,
 * and removes it again afterwards. Removal has two routes, the destructor and a cleanup registered
 * for interrupts, and both end in the same function, which reports leftovers instead of throwing.
 * The run names built here are plain text from a prefix, a process id and a time; they touch no
 * folder.
 */
#include <race/fs.hpp>
#include <race/os.hpp>
#include <race/sandbox.hpp>
#include <race/stdio.hpp>
#include <race/text.hpp>

#include <algorithm>
#include <exception>

namespace race {
namespace {

// Removes the folder and says on standard error what stayed, and why.
void remove_and_report(const std::filesystem::path &folder) noexcept {
  const RemovalReport report = remove_tree(folder);
  // An exception leaving this noexcept function would end the program, so failures while composing
  // or writing the report stop here.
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
  // A clock at or before the epoch gives 0, since a negative count would wrap to a huge unsigned
  // number. Otherwise prefix "run", process 42 and 1.5 s after the epoch give "run_42_1500000000".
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

SandboxHome::SandboxHome(std::filesystem::path path)
    : path_(std::move(path)), removal_on_interrupt_(std::make_unique<InterruptCleanup>(
                                  [folder = path_] { remove_and_report(folder); })) {}

SandboxHome::~SandboxHome() {
  // The interrupt cleanup is dropped before the destructor does the removal itself.
  removal_on_interrupt_.reset();
  if (!path_.empty()) {
    remove_and_report(path_);
  }
}

std::string agent_settings_text(std::string_view tool_exe) {
  std::string slashed(tool_exe);
  // A backslash starts an escape inside a JSON string: C:\bin\t.exe goes in as C:/bin/t.exe.
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return R"({"env":{"VESK":")" + slashed + R"(","LIVE":")" + slashed + R"( live"},"hooks":{}})";
}

SandboxHome make_sandbox_home(std::string_view tool_exe) {
  // The folder gets its owner before anything is written into it, so a throw from the steps below
  // still removes it.
  SandboxHome home(create_private_temp_dir());
  const auto agent_folder = home.path() / ".claude";
  fs::create_directories(agent_folder);
  write_file(agent_folder / "settings.json", agent_settings_text(tool_exe));
  write_file(agent_folder / "LIVE_AGENT_IDS.json", live_agent_ids_text);
  return home;
}

} // namespace race
